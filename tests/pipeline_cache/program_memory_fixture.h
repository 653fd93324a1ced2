#pragma once
// A guest arena in the runtime's guest memory, with everything around it unmapped, and the
// binary-information record programs carry behind their code.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <span>

#include <gtest/gtest.h>

#include "runtime/kernel/memory/memory_natives.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace PipelineCacheTest {

// "OrbShdr", a byte, the word holding the code length in bits 10-31, a word, the 64-bit hash.
inline void WriteBinaryInfo(uint32_t* at, uint32_t length_words, uint64_t hash) {
    std::memcpy(at, "OrbShdr", 7);
    reinterpret_cast<uint8_t*>(at)[7] = 7;
    at[2] = length_words << 10 | 0x3FF;
    at[3] = 0;
    std::memcpy(at + 4, &hash, sizeof(hash));
}

// The guest range and its arena, for fixtures that cannot derive from the range test.
class GuestArena : public GuestRangeTest {
public:
    static constexpr uint64_t kArenaSize = 0x20000; // 128 KiB

    void Map() {
        GuestRangeTest::SetUp();
        MapArena();
    }
    // Registers hold program addresses of 40 bits: the range is placed below 1 TiB.
    void MapBelow40Bits() {
        GuestRangeTest::SetUp();
        const uint64_t size = range_size();
        for (uint64_t hint = uint64_t{0x40} << 30; hint < (uint64_t{1} << 40);
             hint += uint64_t{0x40} << 30) {
            void* at = mmap(reinterpret_cast<void*>(hint), size + kMiB, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                            -1, 0);
            if (at == MAP_FAILED) {
                continue;
            }
            munmap(at, size + kMiB);
            if (reinterpret_cast<uint64_t>(at) != hint) {
                continue;
            }
            base_ = hint;
            end_ = base_ + size;
            guest_memory_reset_for_test(base_, end_);
            MapArena();
            return;
        }
        FAIL() << "no free range below 1 TiB";
    }
    void MapArena() {
        reset_direct_memory_for_test();
        arena_ = base_ + kMiB;
        map_fixed(arena_, kArenaSize, 0);
        std::memset(Arena(0), 0, kArenaSize);
    }
    void Unmap() {
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }

    uint32_t* Arena(uint64_t offset) const { return reinterpret_cast<uint32_t*>(arena_ + offset); }
    uint64_t At(uint64_t offset) const { return arena_ + offset; }

    // Places the code at `offset` with its record right behind it.
    std::span<const uint32_t> PlaceProgram(uint64_t offset, std::span<const uint32_t> code,
                                           uint64_t hash) {
        std::memcpy(Arena(offset), code.data(), code.size_bytes());
        WriteBinaryInfo(Arena(offset + code.size_bytes()), static_cast<uint32_t>(code.size()),
                        hash);
        return {Arena(offset), code.size()};
    }

    void TestBody() override {}

private:
    uint64_t arena_ = 0;
};

class ProgramMemoryTest : public GuestArena {
protected:
    void SetUp() override {
        Map();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { Unmap(); }
};

} // namespace PipelineCacheTest
