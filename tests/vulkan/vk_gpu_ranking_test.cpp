/*
 * Checks the automatic GPU choice and the device type names without a Vulkan device, using
 * property records filled in by hand. The cases pin the ranking: reaching Vulkan 1.3 comes first,
 * then the device type, then the size of the largest device-local heap, with enumeration order
 * settling exact ties. Each list is ranked forwards and, ties aside, backwards as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_gpu_ranking.h"

namespace {

using Vulkan::GpuRankingRecord;
using Type = vk::PhysicalDeviceType;

constexpr uint32_t k12 = VK_API_VERSION_1_2;
constexpr uint32_t k13 = VK_API_VERSION_1_3;
// 64 bits wide, so that products such as 64 * kGiB (2^36) do not overflow.
constexpr uint64_t kGiB = 1ull << 30;

struct Gpu {
    uint32_t api_version;
    Type type;
    std::vector<std::pair<uint64_t, bool>> heaps; // size, device-local
};

// Fills in only the properties the cases vary and leaves the rest zero. The index travels inside
// the record, so the choice can be checked by original position even after the list is reordered.
GpuRankingRecord MakeRecord(size_t index, const Gpu& gpu) {
    GpuRankingRecord record{index, {}, {}};
    record.properties.properties.apiVersion = gpu.api_version;
    record.properties.properties.deviceType = gpu.type;
    record.memory_properties.memoryHeapCount = static_cast<uint32_t>(gpu.heaps.size());
    // memoryHeaps is a fixed array of VK_MAX_MEMORY_HEAPS (16) entries, so a case must not list
    // more heaps than that.
    for (size_t i = 0; i < gpu.heaps.size(); ++i) {
        record.memory_properties.memoryHeaps[i].size = gpu.heaps[i].first;
        if (gpu.heaps[i].second) {
            record.memory_properties.memoryHeaps[i].flags = vk::MemoryHeapFlagBits::eDeviceLocal;
        }
    }
    return record;
}

struct RankCase {
    const char* name;
    std::vector<Gpu> gpus;
    size_t chosen;
};

TEST(GpuRanking, AutomaticChoice) {
    // In the encoded version the patch takes the low 12 bits, so 1.2 with patch 0xFFF is exactly
    // one less than 1.3.0: the closest value that must still rank below it.
    const std::vector<RankCase> cases{
        {"one GPU", {{k13, Type::eCpu, {}}}, 0},
        {"discrete after integrated",
         {{k13, Type::eIntegratedGpu, {{4 * kGiB, true}}}, {k13, Type::eDiscreteGpu, {{2 * kGiB, true}}}},
         1},
        {"only the integrated GPU reaches 1.3",
         {{k13, Type::eIntegratedGpu, {{1 * kGiB, true}}}, {k12, Type::eDiscreteGpu, {{16 * kGiB, true}}}},
         0},
        {"integrated before CPU", {{k13, Type::eCpu, {{64 * kGiB, true}}}, {k13, Type::eIntegratedGpu, {}}}, 1},
        {"virtual GPU before CPU", {{k13, Type::eCpu, {}}, {k13, Type::eVirtualGpu, {}}}, 1},
        {"larger device-local heap",
         {{k13, Type::eDiscreteGpu, {{8 * kGiB, true}}}, {k13, Type::eDiscreteGpu, {{16 * kGiB, true}}}},
         1},
        {"host heaps do not count",
         {{k13, Type::eDiscreteGpu, {{4 * kGiB, true}, {64 * kGiB, false}}},
          {k13, Type::eDiscreteGpu, {{8 * kGiB, true}}}},
         1},
        {"largest of several device-local heaps",
         {{k13, Type::eDiscreteGpu, {{8 * kGiB, true}}},
          {k13, Type::eDiscreteGpu, {{256 << 20, true}, {12 * kGiB, true}}}},
         1},
        {"identical GPUs keep enumeration order",
         {{k13, Type::eDiscreteGpu, {{8 * kGiB, true}}}, {k13, Type::eDiscreteGpu, {{8 * kGiB, true}}},
          {k13, Type::eDiscreteGpu, {{8 * kGiB, true}}}},
         0},
        {"1.3 outranks a discrete GPU below it",
         {{k12, Type::eDiscreteGpu, {}}, {k13, Type::eCpu, {}}}, 1},
        {"version encoded just below 1.3 is not 1.3",
         {{VK_MAKE_API_VERSION(0, 1, 2, 0xFFF), Type::eDiscreteGpu, {}}, {k13, Type::eOther, {}}}, 1},
        {"none reaches 1.3: best of the rest",
         {{k12, Type::eCpu, {}}, {k12, Type::eIntegratedGpu, {}}, {k12, Type::eDiscreteGpu, {}}}, 2},
    };
    for (const RankCase& c : cases) {
        std::vector<GpuRankingRecord> records;
        for (size_t i = 0; i < c.gpus.size(); ++i) {
            records.push_back(MakeRecord(i, c.gpus[i]));
        }
        EXPECT_EQ(Vulkan::ChooseGpuByRank(records), c.chosen) << c.name;
        // The same choice whatever order the GPUs were enumerated in, except for exact ties.
        std::vector<GpuRankingRecord> reversed(records.rbegin(), records.rend());
        // The tie case is recognised by the word "identical" in its name, so renaming it needs a
        // change here too. Reversed, its records carry indexes 2, 1, 0, and keeping the first
        // would give 2 instead of the expected 0.
        if (std::string(c.name).find("identical") == std::string::npos) {
            EXPECT_EQ(Vulkan::ChooseGpuByRank(reversed), c.chosen) << c.name << " (reversed)";
        }
    }
}

// A value outside the enumeration is shown in hexadecimal: 0x2a gives "invalid ( 2a )".
TEST(GpuRanking, DeviceTypeNames) {
    const std::vector<std::pair<Type, std::string>> cases{
        {Type::eOther, "Other"},           {Type::eIntegratedGpu, "IntegratedGpu"},
        {Type::eDiscreteGpu, "DiscreteGpu"}, {Type::eVirtualGpu, "VirtualGpu"},
        {Type::eCpu, "Cpu"},               {static_cast<Type>(0x2a), "invalid ( 2a )"},
    };
    for (const auto& [type, name] : cases) {
        EXPECT_EQ(Vulkan::DeviceTypeName(type), name);
    }
}

} // namespace
