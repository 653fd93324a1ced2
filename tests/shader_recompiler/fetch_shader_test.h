#pragma once
// Fetch shaders in test guest memory: instruction encoders and a fixture that maps 64 KiB.
#include <cstdint>
#include <span>
#include <vector>
#include "runtime/memory/gpu_access.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace Shader::FetchTest {

// s_load_dwordx4 s[sdst:sdst+3], s[base:base+1], offset (dwords)
constexpr uint32_t SLoadX4(uint32_t sdst, uint32_t base, uint32_t offset) {
    return 0xC0800100u | (sdst << 15) | ((base / 2) << 9) | offset;
}
// buffer_load_format_{x..xyzw} (count 1-4) vdata, vaddr, s[4r:4r+3], 0 idxen offset:off
constexpr std::array<uint32_t, 2> BufferLoad(uint32_t count, uint32_t vdata, uint32_t vaddr,
                                             uint32_t r, uint32_t offset = 0) {
    return {0xE0002000u | ((count - 1) << 18) | offset,
            vaddr | (vdata << 8) | (r << 16) | (0x80u << 24)};
}
// tbuffer_load_format_{x..xyzw} with data format dfmt and number format nfmt
constexpr std::array<uint32_t, 2> TBufferLoad(uint32_t count, uint32_t vdata, uint32_t vaddr,
                                              uint32_t r, uint32_t dfmt, uint32_t nfmt,
                                              uint32_t offset = 0) {
    return {0xE8002000u | ((count - 1) << 16) | (dfmt << 19) | (nfmt << 23) | offset,
            vaddr | (vdata << 8) | (r << 16) | (0x80u << 24)};
}
// v_add_i32 vdst, vcc, s[src], vdst
constexpr uint32_t VAddI32(uint32_t vdst, uint32_t sgpr) {
    return 0x4A000000u | (vdst << 17) | (vdst << 9) | sgpr;
}
constexpr uint32_t kWaitVm = 0xBF8C0F70u;  // s_waitcnt vmcnt(0)
constexpr uint32_t kSetPc = 0xBE802000u;   // s_setpc_b64 s[0:1]

// Words built from single words and two-word instructions, in order.
struct Code {
    std::vector<uint32_t> words;
    Code& operator<<(uint32_t w) {
        words.push_back(w);
        return *this;
    }
    Code& operator<<(std::array<uint32_t, 2> w) {
        words.insert(words.end(), w.begin(), w.end());
        return *this;
    }
};

class GuestFetchFixture : public GuestRangeTest {
protected:
    static constexpr uint64_t kMapped = 0x10000;
    void SetUp() override {
        GuestRangeTest::SetUp();
        mapped_ = base_ + kMiB;
        map_fixed(mapped_, kMapped, 0);
    }
    void Put(uint64_t address, std::span<const uint32_t> words) {
        ASSERT_TRUE(write_guest_memory(address, words.data(), words.size_bytes()));
    }
    uint64_t mapped_ = 0;
};

} // namespace Shader::FetchTest
