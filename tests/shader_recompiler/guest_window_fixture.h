#pragma once
// A window of the runtime's guest memory below 2^40 (where 40-bit V# addresses reach), mapped
// readable and writable, with the guest range around it unmapped: the recompiler's guest-memory
// queries see exactly the window.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/runtime_memory/guest_memory_fixture.h"

namespace ShaderRecompilerTest {

class GuestWindow : public GuestRangeTest {
protected:
    static constexpr uint64_t kWindowSize = 0x10000;

    uint64_t range_size() const override {
        return 16 * kMiB;
    }
    void SetUp() override {
        GuestRangeTest::SetUp();
        const uint64_t size = range_size();
        for (uint64_t hint = uint64_t{0x50} << 30; hint < (uint64_t{1} << 40);
             hint += uint64_t{0x40} << 30) {
            void* at = mmap(reinterpret_cast<void*>(hint), size, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1,
                            0);
            if (at == MAP_FAILED) {
                continue;
            }
            munmap(at, size);
            if (reinterpret_cast<uint64_t>(at) != hint) {
                continue;
            }
            base_ = hint;
            end_ = base_ + size;
            guest_memory_reset_for_test(base_, end_);
            map_fixed(base_, kWindowSize, 0);
            std::memset(guest(base_), 0, kWindowSize);
            return;
        }
        FAIL() << "no free guest range below 2^40";
    }
    void TearDown() override {
        unmap(base_, kWindowSize);
        GuestRangeTest::TearDown();
    }
};

} // namespace ShaderRecompilerTest
