// Random Add/Overlaps/Clear sequences checked against a bitmap per handle and kind.
#include <bitset>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_range_tracker.h"

namespace {

using Vulkan::RangeTracker;
using Kind = RangeTracker::Kind;

constexpr uint64_t kSpace = 512; // bytes per handle the model covers

// The bucket a handle's ranges would share with other handles in a hashed tree.
uint32_t Bucket(uint64_t handle) {
    const uint32_t h = static_cast<uint32_t>(handle) * 93887u;
    return (h ^ (h >> 16)) & 31;
}

// A few handles: two pairs that land in one bucket, and one on its own.
std::vector<uint64_t> PickHandles() {
    std::vector<uint64_t> handles{1};
    std::map<uint32_t, uint64_t> seen;
    for (uint64_t h = 2; handles.size() < 5; ++h) {
        const auto [it, fresh] = seen.emplace(Bucket(h), h);
        if (!fresh) {
            handles.push_back(it->second);
            handles.push_back(h);
            seen.erase(it);
        }
    }
    return handles;
}

TEST(RangeTrackerModel, AgreesWithBitmapReference) {
    const std::vector<uint64_t> handles = PickHandles();
    ASSERT_EQ(Bucket(handles[1]), Bucket(handles[2]));
    ASSERT_EQ(Bucket(handles[3]), Bucket(handles[4]));
    std::random_device device;
    for (int run = 0; run < 40; ++run) {
        const uint32_t seed = run < 20 ? static_cast<uint32_t>(run) : device();
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        RangeTracker tracker;
        std::map<std::pair<uint64_t, Kind>, std::bitset<kSpace>> model;
        for (int step = 0; step < 2000; ++step) {
            const uint64_t handle = handles[rng() % handles.size()];
            const Kind kind = rng() % 2 ? Kind::Write : Kind::Read;
            // Mostly short ranges so that merges, touches and gaps all happen.
            const uint64_t first = rng() % kSpace;
            const uint64_t length = rng() % 4 == 0 ? rng() % kSpace : rng() % 24;
            const uint64_t last = std::min<uint64_t>(kSpace - 1, first + length);
            const uint32_t op = rng() % 100;
            auto& bits = model[{handle, kind}];
            if (op < 45) {
                tracker.Add({handle, first, last}, kind);
                for (uint64_t b = first; b <= last; ++b) {
                    bits.set(b);
                }
            } else if (op < 99) {
                bool expected = false;
                for (uint64_t b = first; b <= last && !expected; ++b) {
                    expected = bits.test(b);
                }
                ASSERT_EQ(tracker.Overlaps({handle, first, last}, kind), expected)
                    << "step " << step << " handle " << handle << " ["
                    << first << ", " << last << "] kind " << static_cast<int>(kind);
            } else {
                tracker.Clear();
                model.clear();
            }
        }
    }
}

} // namespace
