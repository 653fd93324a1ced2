#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"

// The permissions column of /proc/self/maps for the mapping holding address
// ("rw-s", "---p", ...), empty when nothing is mapped there.
inline std::string host_perms_at(uint64_t address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    std::string perms;
    while (maps && std::fgets(line, sizeof(line), maps)) {
        unsigned long long lo = 0;
        unsigned long long hi = 0;
        char p[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, p) == 3 && lo <= address &&
            address < hi) {
            perms = p;
            break;
        }
    }
    if (maps) {
        std::fclose(maps);
    }
    return perms;
}

// The table logic over a 256 MiB range the host picked, so these tests do not depend
// on the fixed PS4 addresses being free.
class GuestRangeTest : public ::testing::Test {
protected:
    static constexpr uint64_t kRangeSize = 256 * kMiB;

    // Fixtures that need more room than kRangeSize (flexible budget) say so here.
    virtual uint64_t range_size() const { return kRangeSize; }

    void SetUp() override {
        const uint64_t size = range_size();
        void* probe = mmap(nullptr, size + kMiB, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        munmap(probe, size + kMiB);
        base_ = (reinterpret_cast<uint64_t>(probe) + kMiB - 1) & ~(kMiB - 1);
        end_ = base_ + size;
        unsetenv("DUSKREND_DMEM_MB");
        guest_memory_reset_for_test(base_, end_);
    }

    void TearDown() override {
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    // Direct-memory map at a section offset; returns the error and the placed address.
    uint32_t map(uint64_t* address, uint64_t size, uint32_t flags, uint64_t offset,
                 uint32_t protection = kProtCpuRead | kProtCpuWrite,
                 RegionKind kind = RegionKind::Direct, uint64_t alignment = 0) {
        GuestMemoryExclusive lock;
        return map_guest_range(address, size, protection, flags, alignment, kind, 0, offset);
    }

    uint64_t map_fixed(uint64_t address, uint64_t size, uint64_t offset,
                       uint32_t protection = kProtCpuRead | kProtCpuWrite) {
        uint64_t placed = address;
        EXPECT_EQ(map(&placed, size, kMapFixed, offset, protection), 0u);
        return placed;
    }

    uint32_t unmap(uint64_t address, uint64_t size) {
        GuestMemoryExclusive lock;
        return unmap_guest_range(address, size);
    }

    static uint8_t* host(uint64_t section_offset) {
        return host_view_base() + section_offset;
    }

    static uint8_t* guest(uint64_t address) {
        return reinterpret_cast<uint8_t*>(address);
    }

    uint64_t base_ = 0;
    uint64_t end_ = 0;
};
