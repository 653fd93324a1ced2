// Random Add/Overlaps/Clear sequences checked against a bitmap per handle and kind,
// with the tracker's own structure checked after every change.
#include <bitset>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/range_tracker_checker.h"
#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"

namespace {

using namespace range_tracker_test;
using Kind = RangeTracker::Kind;

constexpr uint64_t kSpace = 512; // bytes per handle the model covers

// The bucket a handle's ranges would share with other handles in a hashed tree.
uint32_t Bucket(uint64_t handle) {
    const uint32_t h = static_cast<uint32_t>(handle) * 93887u;
    return (h ^ (h >> 16)) & 31;
}

// A few handles: two pairs that land in one bucket, one on its own, and one
// that differs from it only above bit 31 (same bucket, orders after it unsigned).
std::vector<uint64_t> PickHandles() {
    std::vector<uint64_t> handles{1, 0xFFFF'FFFF'0000'0001ull};
    std::map<uint32_t, uint64_t> seen;
    for (uint64_t h = 2; handles.size() < 6; ++h) {
        const auto [it, fresh] = seen.emplace(Bucket(h), h);
        if (!fresh) {
            handles.push_back(it->second);
            handles.push_back(h);
            seen.erase(it);
        }
    }
    return handles;
}

// The bytes a handle's stored ranges of one kind cover.
std::bitset<kSpace> StoredBits(const RangeTracker& tracker, uint64_t handle, Kind kind) {
    std::bitset<kSpace> bits;
    for (const RangeTracker::Range& r : StoredRanges(tracker, kind)) {
        for (uint64_t b = r.first; r.handle == handle && b <= r.last && b < kSpace; ++b) {
            bits.set(b);
        }
    }
    return bits;
}

TEST(RangeTrackerModel, AgreesWithBitmapReference) {
    const std::vector<uint64_t> handles = PickHandles();
    ASSERT_EQ(Bucket(handles[0]), Bucket(handles[1]));
    ASSERT_EQ(Bucket(handles[2]), Bucket(handles[3]));
    ASSERT_EQ(Bucket(handles[4]), Bucket(handles[5]));
    for (const uint64_t handle : handles) {
        ASSERT_EQ(RangeTracker::TreeOf(handle, Kind::Read), Bucket(handle) + 1);
        ASSERT_EQ(RangeTracker::TreeOf(handle, Kind::Write), Bucket(handle) + 33);
    }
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
                ASSERT_EQ(CheckStructure(tracker), "") << "after step " << step;
                ASSERT_EQ(StoredBits(tracker, handle, kind), bits) << "after step " << step;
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
                ASSERT_EQ(tracker.Occupied() | tracker.Deep(), 0u);
                ASSERT_EQ(CheckStructure(tracker), "") << "after clearing at step " << step;
            }
        }
    }
}

} // namespace
