// The fault manager's host side: the download slot's list becomes joined page ranges, at most
// 1023 of them per pass, and the dispatch covers one invocation per fault-buffer word.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/fault_manager.h"

namespace {

using VideoCore::FaultManager;

std::vector<uint8_t> FaultSlot(uint32_t counter, const std::vector<uint64_t>& pages, uint32_t bits) {
    std::vector<uint8_t> slot(FaultManager::kSlotSize, 0);
    std::memcpy(slot.data(), &counter, 4);
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint64_t address = pages[i] << bits;
        std::memcpy(slot.data() + 8 * (i + 1), &address, 8);
    }
    return slot;
}

TEST(FaultManagerParse, SlotsBecomeJoinedRanges) {
    constexpr uint32_t kBits = 14;
    constexpr uint64_t kPage = 1ull << kBits;
    // Pages 5, 6 and 9: two ranges, so two lookups.
    auto ranges = FaultManager::ParseSlot(FaultSlot(3, {9, 5, 6}, kBits).data(), kPage);
    ASSERT_EQ(ranges.iterative_size(), 2u);
    EXPECT_EQ(ranges.begin()->lower(), 5 * kPage);
    EXPECT_EQ(ranges.begin()->upper(), 7 * kPage);
    EXPECT_EQ(std::next(ranges.begin())->lower(), 9 * kPage);
    EXPECT_EQ(std::next(ranges.begin())->upper(), 10 * kPage);
    // An empty pass adds nothing.
    EXPECT_TRUE(FaultManager::ParseSlot(FaultSlot(0, {}, kBits).data(), kPage).empty());
    // 1500 faults counted, 1023 stored: the 1023 are parsed.
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < 1023; ++i) {
        pages.push_back(2 * i); // never touching: one range each
    }
    ranges = FaultManager::ParseSlot(FaultSlot(1500, pages, kBits).data(), kPage);
    EXPECT_EQ(ranges.iterative_size(), 1023u);
}

TEST(FaultManagerParse, DispatchGroups) {
    EXPECT_EQ(FaultManager::DispatchGroups(1ull << 24), 8192u);
    EXPECT_EQ(FaultManager::DispatchGroups(2048), 1u);
    EXPECT_EQ(FaultManager::DispatchGroups(1ull << 26), 32768u);
}

} // namespace
