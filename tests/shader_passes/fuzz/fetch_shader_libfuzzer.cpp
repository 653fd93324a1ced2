// Coverage-guided fuzz target for the fetch-shader parse: random bytes, or a generated fetch
// shader (scalar loads, buffer and typed loads, offset additions, waits) with bytes flipped or
// cut short, placed anywhere in a small guest memory whose end may cut it off. The parse and the
// V# lookups must refuse what they cannot read with a message, never read past mapped bytes
// (the stand-in memory traps) and never stop; a cached parse must equal a fresh one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "tests/shader_passes/fuzz/fuzz_guest_memory.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"

namespace {

using Shader::Test::ByteSource;

constexpr uint64_t kGuestBase = 0x7000000000ull;

void Put(std::vector<uint8_t>& bytes, uint32_t word) {
    for (uint32_t i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
}

// A fetch shader of the usual pattern, every field drawn from the input.
std::vector<uint8_t> GenerateFetchShader(ByteSource& in) {
    std::vector<uint8_t> code;
    const uint32_t count = in.Below(40);
    for (uint32_t i = 0; i < count; ++i) {
        switch (in.Below(6)) {
        case 0: // s_load_dwordx4 / x8
            Put(code, 0xC0800100u | (in.Below(8) << 22) | (in.Below(128) << 15) |
                          (in.Below(64) << 9) | in.Below(256));
            break;
        case 1: // buffer_load_format_*
            Put(code, 0xE0002000u | (in.Below(8) << 18) | in.Below(4096));
            Put(code, in.Below(256) | (in.Below(256) << 8) | (in.Below(32) << 16) | 0x80000000u);
            break;
        case 2: // tbuffer_load_format_*
            Put(code, 0xE8002000u | (in.Below(8) << 16) | (in.Below(16) << 19) |
                          (in.Below(8) << 23) | in.Below(4096));
            Put(code, in.Below(256) | (in.Below(256) << 8) | (in.Below(32) << 16) | 0x80000000u);
            break;
        case 3: // v_add_i32 vN, vcc, src, vN
            Put(code, 0x4A000000u | (in.Below(8) * 0x20200u) | in.Below(512));
            break;
        case 4:
            Put(code, 0xBF8C0F70u); // s_waitcnt
            break;
        default:
            Put(code, in.Word());
            break;
        }
    }
    if (in.Below(8) != 0) {
        Put(code, 0xBE802000u); // s_setpc_b64
    }
    const uint32_t flips = in.Below(4);
    for (uint32_t i = 0; i < flips && !code.empty(); ++i) {
        const uint32_t at = in.Below(static_cast<uint32_t>(code.size()));
        code[at] ^= static_cast<uint8_t>(1u << in.Below(8));
    }
    if (in.Below(4) == 0 && !code.empty()) {
        code.resize(in.Below(static_cast<uint32_t>(code.size())));
    }
    return code;
}

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fetch shader fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in{data, size};
    std::vector<uint8_t> code;
    if (in.Below(2) == 0) {
        size_t rest = 0;
        const uint8_t* raw = in.Rest(&rest);
        code.assign(raw, raw + rest);
    } else {
        code = GenerateFetchShader(in);
    }
    // Guest memory: some bytes before the code, the code, and some after (or none: cut off).
    const uint32_t before = in.Below(64) * 4;
    const uint32_t after = in.Below(3) == 0 ? 0 : in.Below(256);
    std::vector<uint8_t> memory(before, 0);
    memory.insert(memory.end(), code.begin(), code.end());
    memory.resize(memory.size() + after, 0xBF);
    Shader::Test::SetFuzzGuestMemory(kGuestBase, memory);
    Shader::Test::SetFuzzDisabledOptimizations(in.Below(2) == 0 ? 2 : 0);

    std::array<uint32_t, 16> user_data;
    for (uint32_t& word : user_data) {
        word = in.Word();
    }
    const uint32_t reg = in.Below(18); // 15 and up: no room for the address pair
    const uint64_t address = in.Below(8) == 0 ? kGuestBase + in.Below(1 << 14)
                                              : kGuestBase + before;
    if (reg < 15) {
        user_data[reg] = static_cast<uint32_t>(address);
        user_data[reg + 1] = static_cast<uint32_t>(address >> 32);
    }
    // The V# table somewhere in (or past) the memory.
    const uint32_t table_reg = in.Below(16) & ~1u;
    if (table_reg != reg && table_reg + 1 != reg) {
        const uint64_t table = kGuestBase + in.Below(static_cast<uint32_t>(memory.size() + 64));
        user_data[table_reg] = static_cast<uint32_t>(table);
        user_data[table_reg + 1] = static_cast<uint32_t>(table >> 32);
    }
    Shader::Info info;
    info.has_fetch_shader = true;
    info.fetch_shader_register = reg;
    info.user_data = user_data;

    const std::optional<Shader::ParsedFetchShader> first = Shader::ParseFetchShader(info);
    const std::optional<Shader::ParsedFetchShader> again = Shader::ParseFetchShader(info);
    Check(first == again, "a cached parse differs from the first");
    if (first) {
        Check(first->size != 0 && first->size % 4 == 0 &&
                  first->size <= Shader::kMaxFetchShaderBytes,
              "size out of range");
        Check(first->attributes.size() <= 32, "more than 32 attributes");
        for (const Shader::FetchAttribute& attribute : first->attributes) {
            Check(attribute.num_elements >= 1 && attribute.num_elements <= 4, "element count");
            Check(attribute.sgpr_base <= Shader::kFetchSharpInUserData, "SGPR base");
            Shader::GetSharp(attribute, info);
        }
        Shader::FetchShaderSnapshot snapshot;
        Shader::FetchShaderSnapshot::Capture(snapshot, info);
        Check(snapshot.parse == first, "the snapshot's parse differs");
        // A changed byte inside the code: the cache must not answer with the old parse.
        const uint64_t at = address + in.Below(first->size);
        if (at >= kGuestBase && at - kGuestBase < memory.size()) {
            Shader::Test::PokeFuzzGuestMemory(at, static_cast<uint8_t>(in.Byte()));
            const std::optional<Shader::ParsedFetchShader> cached = Shader::ParseFetchShader(info);
            Shader::ClearFetchShaderCache();
            Check(cached == Shader::ParseFetchShader(info), "a stale cached parse");
        }
    }
    return 0;
}
