// A draw-time query of a cached fetch-shader parse (four attributes, 48 bytes of code in mapped
// guest memory) beside memcmp of the same bytes against a saved copy: the byte comparison the
// cache hit must make anyway.
#include <array>
#include <cstring>
#include <vector>
#include <benchmark/benchmark.h>
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace {

using namespace Shader;

constexpr uint64_t kBase = 0x2000000000ull;
constexpr uint64_t kSize = 0x10000;

// s_load_dwordx4 s[8:11] and s[12:15] from s[2:3], four buffer_load_format_xyzw, a wait and
// s_setpc_b64.
constexpr std::array<uint32_t, 12> kFetchCode{
    0xC0840300, 0xC0860304, 0xE00C2000, 0x80020400, 0xE00C2000, 0x80030800,
    0xE00C2010, 0x80020C00, 0xE00C2010, 0x80031000, 0xBF8C0F70, 0xBE802000};

struct GuestFetchShader {
    std::array<uint32_t, 16> user_data{};
    Info info;
    std::array<uint32_t, kFetchCode.size()> saved = kFetchCode;

    GuestFetchShader() {
        guest_memory_reset_for_test(kBase, kBase + 64 * kMiB);
        uint64_t placed = kBase;
        {
            GuestMemoryExclusive lock;
            map_guest_range(&placed, kSize, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                            RegionKind::Direct, 0, 0);
        }
        write_guest_memory(kBase, kFetchCode.data(), sizeof(kFetchCode));
        user_data[0] = static_cast<uint32_t>(kBase);
        user_data[1] = static_cast<uint32_t>(kBase >> 32);
        info.user_data = user_data;
        info.has_fetch_shader = true;
        ClearFetchShaderCache();
    }
    ~GuestFetchShader() {
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }
};

void BM_ParseFetchShaderCacheHit(benchmark::State& state) {
    GuestFetchShader guest;
    if (!ParseFetchShader(guest.info)) {
        state.SkipWithError("the fetch shader does not parse");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseFetchShader(guest.info));
    }
}
BENCHMARK(BM_ParseFetchShaderCacheHit);

void BM_MemcmpFetchShaderBytes(benchmark::State& state) {
    GuestFetchShader guest;
    const void* code = reinterpret_cast<const void*>(kBase);
    for (auto _ : state) {
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(std::memcmp(code, guest.saved.data(), sizeof(guest.saved)));
    }
}
BENCHMARK(BM_MemcmpFetchShaderBytes);

} // namespace
