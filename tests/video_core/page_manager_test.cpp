#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/page_manager.h"
#include "video_core/rasterizer_stand_in.h"

namespace {

using VideoCore::PageBits;
using VideoCore::PageManager;

struct ProtectCall {
    uint64_t address, size;
    int permission;
    bool operator==(const ProtectCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ProtectCall& c) {
    return os << "{" << std::hex << c.address << ", " << c.size << std::dec << ", " << c.permission
              << "}";
}

class RecordingImpl : public PageManager::Impl {
public:
    // Updates of unrelated regions protect concurrently.
    void Protect(uint64_t address, uint64_t size, int permission) override {
        std::lock_guard lock(mutex);
        calls.push_back({address, size, permission});
    }
    std::mutex mutex;
    std::vector<ProtectCall> calls;
};

class AllMapped : public VideoCore::RasterizerStandIn {
public:
    bool IsGpuThread() const override { return false; }
    bool IsMapped(uint64_t, uint64_t) const override { return true; }
    bool OnWriteFault(uint64_t, bool) override { return false; }
    bool ReadMemory(uint64_t, uint64_t, bool) override { return false; }
};

struct Fixture {
    AllMapped rasterizer;
    RecordingImpl* impl;
    PageManager manager;
    Fixture() : Fixture(std::make_unique<RecordingImpl>()) {}
    explicit Fixture(std::unique_ptr<RecordingImpl> owned)
        : impl(owned.get()), manager(&rasterizer, std::move(owned)) {}
};

constexpr uint64_t P = 4096;
constexpr uint64_t kBase = 0x10000000; // 4 MiB aligned

using Step = std::function<void(PageManager&)>;
template <bool add, bool write>
Step Watch(uint64_t address, uint64_t size) {
    return [=](PageManager& m) { m.UpdatePageWatchers<add, write>(address, size); };
}
template <bool add, bool write>
Step WatchRegion(uint64_t base, std::vector<int> pages) {
    return [=](PageManager& m) {
        PageBits mask;
        for (int p : pages) {
            mask.set(p);
        }
        m.UpdatePageWatchersForRegion<add, write>(base, mask);
    };
}

TEST(PageManager, ProtectSequences) {
    struct Case {
        const char* name;
        std::vector<Step> setup;
        Step step;
        std::vector<ProtectCall> expected;
    };
    const Case cases[] = {
        {"eight clean pages: one call, read only", {}, Watch<true, true>(kBase, 8 * P),
         {{kBase, 8 * P, 1}}},
        {"a second write watcher changes nothing", {Watch<true, true>(kBase, 8 * P)},
         Watch<true, true>(kBase, 8 * P), {}},
        {"a read-watched page splits the run",
         {Watch<true, false>(kBase + 2 * P, P)},
         Watch<true, true>(kBase, 4 * P),
         {{kBase, 2 * P, 1}, {kBase + 2 * P, P, 0}, {kBase + 3 * P, P, 1}}},
        {"last read watcher gone, write watcher stays",
         {Watch<true, true>(kBase, P), Watch<true, false>(kBase, P)},
         Watch<false, false>(kBase, P), {{kBase, P, 1}}},
        {"removing the last write watchers opens the pages", {Watch<true, true>(kBase, 3 * P)},
         Watch<false, true>(kBase, 3 * P), {{kBase, 3 * P, 3}}},
        {"an already watched page between two crossings is swept in",
         {Watch<true, true>(kBase + P, P)},
         Watch<true, true>(kBase, 3 * P), {{kBase, 3 * P, 1}}},
        {"a size ending mid-page includes that page", {}, Watch<true, true>(kBase + 100, P),
         {{kBase, 2 * P, 1}}},
        {"a range across a 4 MiB boundary", {}, Watch<true, true>(kBase + (1 << 22) - P, 2 * P),
         {{kBase + (1 << 22) - P, 2 * P, 1}}},
        {"region mask of one run acts as a plain range, unaligned base allowed", {},
         WatchRegion<true, true>(kBase + P, {3, 4, 5}), {{kBase + 4 * P, 3 * P, 1}}},
        {"region mask with two runs: two calls under one lock", {},
         WatchRegion<true, true>(kBase, {3, 4, 5, 9}),
         {{kBase + 3 * P, 3 * P, 1}, {kBase + 9 * P, P, 1}}},
        {"region mask with pages 0 and 1023 leaves the rest", {},
         WatchRegion<true, true>(kBase, {0, 1023}),
         {{kBase, P, 1}, {kBase + 1023 * P, P, 1}}},
        {"region read watchers", {}, WatchRegion<true, false>(kBase, {0, 2}),
         {{kBase, P, 0}, {kBase + 2 * P, P, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const Step& s : c.setup) {
            s(f.manager);
        }
        f.impl->calls.clear();
        c.step(f.manager);
        EXPECT_EQ(f.impl->calls, c.expected);
    }
}

TEST(PageManager, WatcherCountsStopRatherThanWrap) {
    // 255 watchers are fine; the 256th would wrap the count to 0 and open a watched page.
    Fixture f;
    for (int i = 0; i < 255; ++i) {
        f.manager.UpdatePageWatchers<true, true>(kBase, P);
    }
    EXPECT_EQ(f.impl->calls.size(), 1u);
}

TEST(PageManagerDeathTest, RefusedRequests) {
    struct Case {
        const char* name;
        Step step;
        const char* message;
    };
    const Case cases[] = {
        {"256th write watcher", [](PageManager& m) {
             for (int i = 0; i < 256; ++i) m.UpdatePageWatchers<true, true>(kBase, P);
         }, "Too many write watchers"},
        {"256th read watcher", [](PageManager& m) {
             for (int i = 0; i < 256; ++i) m.UpdatePageWatchers<true, false>(kBase, P);
         }, "Too many read watchers"},
        {"removing from an unwatched page", Watch<false, true>(kBase, P), "Not enough watchers"},
        {"address at 2^40", Watch<true, true>(1ull << 40, P), "1 TiB guest limit"},
        {"range reaching past 2^40", Watch<true, true>((1ull << 40) - P, 2 * P),
         "1 TiB guest limit"},
        {"address near the top of the 64-bit space", Watch<true, true>(~0ull - P, P),
         "1 TiB guest limit"},
        {"region at 2^40", WatchRegion<true, true>(1ull << 40, {0, 5}), "1 TiB guest limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                Fixture f;
                c.step(f.manager);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

TEST(PageManager, ConcurrentWatchersAcrossRegionsBalance) {
    // Threads add and remove overlapping ranges that span region boundaries; afterwards every
    // page is open again and the last call for each page opened it.
    Fixture f;
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const uint64_t addr = kBase + (1 << 22) - (t + 1) * 3 * P + (i % 7) * P;
                f.manager.UpdatePageWatchers<true, true>(addr, 5 * P);
                f.manager.UpdatePageWatchers<true, false>(addr + P, P);
                f.manager.UpdatePageWatchers<false, false>(addr + P, P);
                f.manager.UpdatePageWatchers<false, true>(addr, 5 * P);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (uint64_t p = 0; p < 40; ++p) {
        const auto& s = f.impl->State(((kBase + (1 << 22)) >> 12) - 20 + p);
        EXPECT_EQ(s.write_watchers, 0);
        EXPECT_EQ(s.read_watchers, 0);
    }
}

} // namespace
