/*
 * Runs a table of heap layouts through ComputeUsableMemory and compares the byte total and the
 * list of counted heap indices. Each row is copied into the Vulkan memory and budget structures,
 * and the budget pointer is null unless the row sets with_budget. A failing row is named in the
 * message and the loop goes on.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_usable_memory.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Heap {
    uint64_t size;
    bool device_local;
    uint64_t budget = 0;
    uint64_t usage = 0;
};

struct MemoryCase {
    const char* name;
    std::vector<Heap> heaps;
    bool integrated;
    bool with_budget;
    uint64_t usable;
    std::vector<uint64_t> counted;
};

TEST(UsableMemory, Formula) {
    // Discrete rows lose an eighth, at most 1 GiB: 4 GiB gives 3.5, while 12.25 GiB gives 11.25.
    // With a budget of 6 GiB the result is 5.25, and the 1 GiB of usage is not taken off.
    // Integrated rows lose 8 GiB but keep at least the device-local size: 10 + 6 - 8 = 8 is raised
    // to 10.
    const std::vector<MemoryCase> cases{
        {"discrete 8 GiB and a host heap", {{8 * kGiB, true}, {32 * kGiB, false}}, false, false,
         7 * kGiB, {0}},
        {"discrete 4 GiB keeps back an eighth", {{4 * kGiB, true}}, false, false,
         3 * kGiB + 512 * kMiB, {0}},
        {"discrete heaps add up", {{256 * kMiB, true}, {16 * kGiB, false}, {12 * kGiB, true}},
         false, false, 12 * kGiB + 256 * kMiB - kGiB, {0, 2}},
        {"discrete with budget uses budgets",
         {{8 * kGiB, true, 6 * kGiB, 1 * kGiB}, {32 * kGiB, false, 30 * kGiB, 0}}, false, true,
         6 * kGiB - 6 * kGiB / 8, {0}},
        {"integrated 16 GiB: at least the carve-out", {{2 * kGiB, true}, {14 * kGiB, false}},
         true, false, 8 * kGiB, {0, 1}},
        {"integrated, carve-out larger than what is left", {{10 * kGiB, true}, {6 * kGiB, false}},
         true, false, 10 * kGiB, {0, 1}},
        {"integrated with budget below 8 GiB", {{1 * kGiB, true, 2 * kGiB, kGiB / 2},
                                               {15 * kGiB, false, 4 * kGiB, kGiB / 2}},
         true, true, 1 * kGiB, {0, 1}},
        {"integrated large shared memory", {{512 * kMiB, true}, {31 * kGiB + 512 * kMiB, false}},
         true, false, 24 * kGiB, {0, 1}},
        {"no device-local heap", {{16 * kGiB, false}}, false, false, 0, {}},
    };
    for (const MemoryCase& c : cases) {
        vk::PhysicalDeviceMemoryProperties memory{};
        vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        memory.memoryHeapCount = static_cast<uint32_t>(c.heaps.size());
        // The heap's position in the row is its Vulkan heap index, which is what counted lists.
        for (size_t i = 0; i < c.heaps.size(); ++i) {
            memory.memoryHeaps[i].size = c.heaps[i].size;
            if (c.heaps[i].device_local) {
                memory.memoryHeaps[i].flags = vk::MemoryHeapFlagBits::eDeviceLocal;
            }
            budget.heapBudget[i] = c.heaps[i].budget;
            budget.heapUsage[i] = c.heaps[i].usage;
        }
        const Vulkan::UsableMemory usable =
            Vulkan::ComputeUsableMemory(memory, c.with_budget ? &budget : nullptr, c.integrated);
        EXPECT_EQ(usable.bytes, c.usable) << c.name;
        EXPECT_EQ(usable.counted_heaps, c.counted) << c.name;
    }
}

} // namespace
