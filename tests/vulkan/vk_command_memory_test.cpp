#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_command_memory.h"

namespace {

using Vulkan::CommandMemory;

bool AlignedTo(const void* block, size_t alignment) {
    return reinterpret_cast<uintptr_t>(block) % alignment == 0;
}

struct Request {
    size_t size;
    size_t alignment;
};

TEST(CommandMemory, BlocksAreAlignedAndKeepTheirBytes) {
    // Small, at the class edges, past the largest class, and over-aligned.
    const Request requests[] = {{1, 1},     {8, 8},      {15, 16},    {16, 16},  {17, 4},
                                {4095, 16}, {4096, 16},  {4097, 16},  {40, 64},  {300, 256},
                                {1, 4096},  {70000, 16}, {20, 16},    {20, 16},  {0, 16}};
    CommandMemory memory;
    std::vector<uint8_t*> blocks;
    for (size_t i = 0; i < std::size(requests); ++i) {
        auto* block = static_cast<uint8_t*>(memory.Allocate(requests[i].size, requests[i].alignment));
        ASSERT_NE(block, nullptr) << i;
        EXPECT_TRUE(AlignedTo(block, std::max<size_t>(requests[i].alignment, 16))) << i;
        std::memset(block, static_cast<int>(i + 1), requests[i].size);
        blocks.push_back(block);
    }
    // A block that overlapped another would have lost bytes to a later fill.
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t b = 0; b < requests[i].size; ++b) {
            ASSERT_EQ(blocks[i][b], i + 1) << "block " << i << " byte " << b;
        }
    }
    for (uint8_t* block : blocks) {
        memory.Free(block);
    }
    memory.Free(nullptr);
    const CommandMemory::Usage usage = memory.GetUsage();
    EXPECT_EQ(usage.small_blocks, 0u);
    EXPECT_EQ(usage.large_blocks, 0u);
}

TEST(CommandMemory, ReallocateKeepsTheSmallerSizesBytes) {
    const struct {
        size_t from, to, alignment;
    } cases[] = {
        {24, 40, 16},     // small to a larger class
        {40, 24, 16},     // small to a smaller class
        {100, 8000, 16},  // small to large
        {8000, 100, 16},  // large to small
        {5000, 9000, 16}, // large to large
        {48, 96, 64},     // over-aligned
    };
    for (const auto& c : cases) {
        CommandMemory memory;
        auto* block = static_cast<uint8_t*>(memory.Allocate(c.from, c.alignment));
        ASSERT_NE(block, nullptr);
        for (size_t b = 0; b < c.from; ++b) {
            block[b] = static_cast<uint8_t>(b * 7 + 3);
        }
        auto* moved = static_cast<uint8_t*>(memory.Reallocate(block, c.to, c.alignment));
        ASSERT_NE(moved, nullptr) << c.from << " -> " << c.to;
        EXPECT_TRUE(AlignedTo(moved, c.alignment));
        for (size_t b = 0; b < std::min(c.from, c.to); ++b) {
            ASSERT_EQ(moved[b], static_cast<uint8_t>(b * 7 + 3)) << c.from << " -> " << c.to << " byte " << b;
        }
        std::memset(moved, 0, c.to);
        memory.Free(moved);
        const CommandMemory::Usage usage = memory.GetUsage();
        EXPECT_EQ(usage.small_blocks + usage.large_blocks, 0u) << c.from << " -> " << c.to;
    }
}

TEST(CommandMemory, ReallocateOfNothingAllocatesAndToZeroFrees) {
    CommandMemory memory;
    void* block = memory.Reallocate(nullptr, 32, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory.GetUsage().small_blocks, 1u);
    EXPECT_EQ(memory.Reallocate(block, 0, 16), nullptr);
    EXPECT_EQ(memory.GetUsage().small_blocks, 0u);
}

TEST(CommandMemory, RecordingAgainReusesTheMemoryOfTheLast) {
    // A driver's commands: many small blocks of mixed sizes, all freed when the buffer is reset.
    CommandMemory memory;
    size_t held_after_first = 0;
    for (int recording = 0; recording < 5; ++recording) {
        std::vector<void*> commands;
        for (size_t i = 0; i < 20000; ++i) {
            commands.push_back(memory.Allocate(16 + (i * 37) % 300, 8));
            ASSERT_NE(commands.back(), nullptr);
        }
        EXPECT_EQ(memory.GetUsage().small_blocks, commands.size());
        for (void* command : commands) {
            memory.Free(command);
        }
        const size_t held = memory.GetUsage().slab_bytes;
        if (recording == 0) {
            held_after_first = held;
        }
        EXPECT_EQ(held, held_after_first) << "recording " << recording << " took new memory";
    }
    EXPECT_EQ(memory.GetUsage().small_blocks, 0u);
}

// A command buffer's own object is cut first, into a fresh slab. Recordings then come and go
// beside it: one-block recordings until the slab runs out at a recording's start, then recordings
// that need two slabs. The object's slab must be cut again after the object each time, never
// left pinned by it while another slab is taken.
TEST(CommandMemory, RecordingsBesideABlockCutFirstCutItsSlabAgain) {
    constexpr size_t kBlock = CommandMemory::kLargestSmall;
    CommandMemory memory;
    auto* object = static_cast<uint8_t*>(memory.Allocate(256, 8));
    ASSERT_NE(object, nullptr);
    std::memset(object, 0x5a, 256);
    const auto record = [&](int blocks, int recording) {
        std::vector<void*> commands;
        for (int i = 0; i < blocks; ++i) {
            commands.push_back(memory.Allocate(kBlock, 8));
            ASSERT_NE(commands.back(), nullptr);
            std::memset(commands.back(), recording, kBlock);
        }
        for (void* command : commands) {
            memory.Free(command);
        }
    };
    // More one-block recordings than a slab holds blocks.
    const int small = static_cast<int>(CommandMemory::kSlabBytes / kBlock) + 4;
    for (int recording = 0; recording < small; ++recording) {
        record(1, recording);
        ASSERT_EQ(memory.GetUsage().slab_bytes, CommandMemory::kSlabBytes)
            << "recording " << recording;
    }
    for (int recording = 0; recording < 4; ++recording) {
        record(static_cast<int>(CommandMemory::kSlabBytes / kBlock) + 4, recording);
        ASSERT_EQ(memory.GetUsage().slab_bytes, 2 * CommandMemory::kSlabBytes)
            << "large recording " << recording;
    }
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(object[b], 0x5a);
    }
    memory.Free(object);
    EXPECT_EQ(memory.GetUsage().small_blocks, 0u);
}

// Blocks kept past a reset (the command buffer's own objects, a buffer still recording) must
// neither be cut over by later recordings nor make the memory grow recording after recording.
TEST(CommandMemory, LongLivedBlocksKeepTheirBytesAndDoNotGrowTheMemory) {
    const struct {
        const char* name;
        size_t kept_every;  // of a recording's commands, every this many outlives the reset
        int kept_for;       // recordings a kept block lives (0: those of the first, to the end)
    } cases[] = {
        {"the first recording's last block for good", 20000, 0},
        {"blocks over many slabs for good", 2500, 0},
        {"blocks that live two recordings", 3000, 2},
        {"each recording's last block into the next", 20000, 1},
    };
    for (const auto& c : cases) {
        struct Kept {
            uint8_t* block;
            size_t size;
            uint8_t fill;
            int freed_after;
        };
        CommandMemory memory;
        std::vector<Kept> kept;
        size_t held_after_first = 0;
        size_t most_kept = 0;
        for (int recording = 0; recording < 40; ++recording) {
            std::vector<void*> commands;
            for (size_t i = 0; i < 20000; ++i) {
                const size_t size = 16 + (i * 37) % 300;
                auto* block = static_cast<uint8_t*>(memory.Allocate(size, 8));
                ASSERT_NE(block, nullptr);
                const auto fill = static_cast<uint8_t>(recording * 31 + i);
                std::memset(block, fill, size);
                if ((i + 1) % c.kept_every == 0 && (c.kept_for != 0 || recording == 0)) {
                    const int freed_after = c.kept_for == 0 ? -1 : recording + c.kept_for;
                    kept.push_back({block, size, fill, freed_after});
                } else {
                    commands.push_back(block);
                }
            }
            most_kept = std::max(most_kept, kept.size());
            for (void* command : commands) {
                memory.Free(command);
            }
            for (auto it = kept.begin(); it != kept.end();) {
                for (size_t b = 0; b < it->size; ++b) {
                    ASSERT_EQ(it->block[b], it->fill) << c.name << ", recording " << recording;
                }
                if (it->freed_after == recording) {
                    memory.Free(it->block);
                    it = kept.erase(it);
                } else {
                    ++it;
                }
            }
            // A live block may pin its slab, but no more than that.
            if (recording == 0) {
                held_after_first = memory.GetUsage().slab_bytes;
            }
            ASSERT_LE(memory.GetUsage().slab_bytes,
                      held_after_first + most_kept * CommandMemory::kSlabBytes)
                << c.name << ", recording " << recording;
        }
        EXPECT_EQ(memory.GetUsage().small_blocks, kept.size()) << c.name;
    }
}

TEST(CommandMemory, CallbacksReachThisMemory) {
    CommandMemory memory;
    const VkAllocationCallbacks& callbacks = memory.Callbacks();
    void* block = callbacks.pfnAllocation(callbacks.pUserData, 64, 16, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory.GetUsage().small_blocks, 1u);
    block = callbacks.pfnReallocation(callbacks.pUserData, block, 9000, 16, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory.GetUsage().large_blocks, 1u);
    callbacks.pfnFree(callbacks.pUserData, block);
    EXPECT_EQ(memory.GetUsage().large_blocks, 0u);
}

} // namespace
