// Random operation sequences over game-style ranges (any byte address and size in a 16 MiB
// window, crossing region boundaries) checked against a naive page-by-page model: callbacks,
// query answers, page bits, watcher counts and the host protection the page manager set.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"

namespace {

using VideoCore::MemoryTracker;
using VideoCore::PageManager;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegionPages = 1024;
constexpr uint64_t kRegions = 4;
constexpr uint64_t kPages = kRegions * kRegionPages;
// Places the window at 0x123 << 22 = 0x48C00000, away from region 0, so mixing up absolute and
// window-relative indices shows up.
constexpr uint64_t kFirstRegion = 0x123;
constexpr uint64_t kLo = kFirstRegion << 22;
constexpr uint64_t kHi = kLo + kPages * kPage;

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Records the permission last set on each page, indexed from the start of the window.
class ProtectionMirror : public PageManager::Impl {
public:
    void Protect(uint64_t address, uint64_t size, int permission) override {
        std::lock_guard lock(mutex);
        // A call that leaves the window or covers part of a page is dropped, which keeps the index
        // in range. CheckAgainst then fails on the flag.
        if (address < kLo || address + size > kHi || size % kPage != 0) {
            stray = true;
            return;
        }
        for (uint64_t p = (address - kLo) / kPage; p < (address + size - kLo) / kPage; ++p) {
            protection[p] = permission;
        }
    }
    std::mutex mutex;
    bool stray = false;
    std::vector<int> protection = std::vector<int>(kPages, 3);
};

// Fills the manager's rasterizer slot with fixed answers. The test calls the tracker directly and
// raises no access faults.
class Dummy : public VideoCore::PageManagerRasterizer {
public:
    bool IsGpuThread() const override { return true; }
    bool IsMapped(uint64_t, uint64_t) const override { return true; }
    bool OnWriteFault(uint64_t, bool) override { return false; }
    bool ReadMemory(uint64_t, uint64_t, bool) override { return false; }
};

// The reference the tracker is compared with: two bits per page and a created flag per region.
// Bits of a region not yet created stay clear and carry no meaning. Read watches exist only when
// readback_mode is 2.
struct Model {
    int readback_mode;
    bool created[kRegions] = {};
    std::bitset<kPages> cpu, gpu;

    // Pages [first, end) of the window that a byte range touches.
    static std::pair<uint64_t, uint64_t> Pages(uint64_t addr, uint64_t size) {
        // The rounding below would give a page to an empty range at an unaligned address: offset 1
        // with size 0 would yield [0, 1).
        if (size == 0) {
            return {0, 0};
        }
        // The end is rounded up. Two bytes at offset 4095 give first 0 and end (4095 + 2 + 4095) /
        // 4096 = 2, so both pages count.
        return {(addr - kLo) / kPage, (addr + size - kLo + kPage - 1) / kPage};
    }
    void Create(uint64_t region) {
        // The CPU bits are set only on first creation; doing it again would undo the uploads that
        // cleared them.
        if (!created[region]) {
            created[region] = true;
            for (uint64_t p = region * kRegionPages; p < (region + 1) * kRegionPages; ++p) {
                cpu.set(p);
            }
        }
    }
    template <typename F>
    void ForPages(uint64_t addr, uint64_t size, bool create, F&& f) {
        // Visits pages in ascending order. Without `create`, pages of regions not yet created are
        // skipped, which models the tracker calls that leave such regions alone.
        const auto [first, end] = Pages(addr, size);
        for (uint64_t p = first; p < end; ++p) {
            if (create) {
                Create(p / kRegionPages);
            }
            if (created[p / kRegionPages]) {
                f(p);
            }
        }
    }
    // Runs of pages for which `take` holds, split at region boundaries.
    template <typename F>
    Runs Collect(uint64_t addr, uint64_t size, bool create, F&& take) {
        Runs runs;
        // A value no page number reaches, so the first page taken opens a new run.
        uint64_t last_end = ~0ull;
        ForPages(addr, size, create, [&](uint64_t p) {
            if (!take(p)) {
                return;
            }
            // A run grows only by the page directly after it, and never across a region start:
            // with pages 1023 and 1024 both taken, two runs result.
            if (last_end == p && p % kRegionPages != 0) {
                runs.back().second += kPage;
            } else {
                runs.emplace_back(kLo + p * kPage, kPage);
            }
            last_end = p + 1;
        });
        return runs;
    }
    // The read watch is looked at first, because a GPU-modified page in mode 2 has no access at
    // all, even if the CPU bit is set as well.
    int Protection(uint64_t p) const {
        const bool watched = created[p / kRegionPages];
        if (watched && readback_mode == 2 && gpu.test(p)) {
            return 0;
        }
        return watched && !cpu.test(p) ? 1 : 3;
    }
};

// Compares the whole window, not just the range last used, so a side effect on other pages is
// caught too. A failed ASSERT leaves only this function, so the caller has to look for it.
void CheckAgainst(const Model& model, MemoryTracker& tracker, ProtectionMirror& mirror) {
    ASSERT_FALSE(mirror.stray);
    for (uint64_t r = 0; r < kRegions; ++r) {
        const VideoCore::RegionTracker* region = tracker.Region(kFirstRegion + r);
        ASSERT_EQ(region != nullptr, model.created[r]) << "region " << r;
        if (!region) {
            continue;
        }
        EXPECT_EQ(region->Writable(), region->Cpu());
        // The readable bits are compared only in mode 2, the mode in which GPU writes set read
        // watches.
        if (model.readback_mode == 2) {
            EXPECT_EQ(region->Readable(), ~region->Gpu());
        }
        for (uint64_t i = 0; i < kRegionPages; ++i) {
            const uint64_t p = r * kRegionPages + i;
            ASSERT_EQ(region->Cpu().test(i), model.cpu.test(p)) << "page " << p;
            ASSERT_EQ(region->Gpu().test(i), model.gpu.test(p)) << "page " << p;
        }
    }
    for (uint64_t p = 0; p < kPages; ++p) {
        // State takes the absolute page number, while the mirror and the model count from the
        // window's start.
        const VideoCore::PageState& state = mirror.State(kLo / kPage + p);
        const bool watched = model.created[p / kRegionPages];
        ASSERT_EQ(state.write_watchers, watched && !model.cpu.test(p) ? 1 : 0) << "page " << p;
        ASSERT_EQ(state.read_watchers,
                  watched && model.readback_mode == 2 && model.gpu.test(p) ? 1 : 0)
            << "page " << p;
        ASSERT_EQ(mirror.protection[p], model.Protection(p)) << "page " << p;
    }
}

TEST(MemoryTrackerModel, AgreesWithPageModel) {
    std::random_device device;
    for (int run = 0; run < 24; ++run) {
        // Runs 0 to 15 repeat the same sequences every time; the last 8 draw new seeds. The trace
        // prints the seed, so a failing sequence can be run again.
        const uint32_t seed = run < 16 ? static_cast<uint32_t>(run) : device();
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937_64 rng(seed);
        Dummy rasterizer;
        auto owned = std::make_unique<ProtectionMirror>();
        ProtectionMirror& mirror = *owned;
        PageManager manager(&rasterizer, std::move(owned));
        // Odd seeds use readback mode 2, even seeds mode 1.
        Model model{seed % 2 ? 2 : 1};
        MemoryTracker tracker(&manager, {false, model.readback_mode});

        for (int step = 0; step < 400; ++step) {
            // Mostly short unaligned ranges; some span regions; a few are empty.
            const uint64_t addr = kLo + rng() % (kHi - kLo);
            // One range in 16 is empty, eleven are up to 64 pages long, and four may reach just
            // under 6 MiB, which is more than a region.
            const uint32_t shape = rng() % 16;
            uint64_t size = shape == 0  ? 0
                            : shape < 12 ? 1 + rng() % (64 * kPage)
                                         : rng() % (6 << 20);
            // Cuts the range at the window's end, since the model has no pages past it.
            size = std::min(size, kHi - addr);
            const uint32_t op = rng() % 100;
            SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " range "
                                              << std::hex << addr << " + " << size);
            Runs runs;
            auto record = [&](uint64_t a, uint64_t s) { runs.emplace_back(a, s); };
            if (op < 20) {
                tracker.MarkCpuModified(addr, size);
                // A CPU write does not create regions: one not yet created already counts as
                // CPU-modified.
                model.ForPages(addr, size, false, [&](uint64_t p) { model.cpu.set(p); });
            } else if (op < 30) {
                tracker.MarkFaultWindow(addr, size);
                model.ForPages(addr, size, false, [&](uint64_t p) {
                    // GPU-modified pages are passed over, so a fault window never marks a page
                    // whose newest bytes are the GPU's.
                    if (!model.gpu.test(p)) {
                        model.cpu.set(p);
                    }
                });
            } else if (op < 40) {
                tracker.ClearGpuModified(addr, size);
                model.ForPages(addr, size, false, [&](uint64_t p) { model.gpu.reset(p); });
            } else if (op < 70) {
                const bool gpu_write = op >= 55;
                tracker.ForEachUploadRange(addr, size, gpu_write, record);
                // The expected runs must be collected before the model's CPU bits are cleared on
                // the next line. Collecting also creates the regions, as the upload does.
                const Runs expected =
                    model.Collect(addr, size, true, [&](uint64_t p) { return model.cpu.test(p); });
                model.ForPages(addr, size, false, [&](uint64_t p) { model.cpu.reset(p); });
                ASSERT_EQ(runs, expected);
                if (gpu_write) {
                    // Follows the upload that kept its locks, with the same range.
                    tracker.MarkGpuModified(addr, size);
                    model.ForPages(addr, size, false, [&](uint64_t p) { model.gpu.set(p); });
                }
            } else if (op < 80) {
                tracker.ForEachDownloadRange(addr, size, record);
                // A download creates no region and clears no bit, so the model is left as it is.
                ASSERT_EQ(runs, model.Collect(addr, size, false,
                                              [&](uint64_t p) { return model.gpu.test(p); }));
            } else if (op < 89) {
                bool any = false;
                model.ForPages(addr, size, false, [&](uint64_t p) { any |= model.gpu.test(p); });
                ASSERT_EQ(tracker.IsGpuModified(addr, size), any);
            } else if (op < 98) {
                const bool answer = tracker.IsCpuModified(addr, size);
                // The tracker stops at the first hit; regions past it stay uncreated.
                bool any = false;
                const auto [first, end] = Model::Pages(addr, size);
                // Steps from region to region. From page 1000 to 3000 the pieces are [1000, 1024),
                // [1024, 2048) and [2048, 3000). A region created here starts wholly CPU-modified,
                // so it is a hit and ends the walk.
                for (uint64_t p = first; p < end && !any; p += kRegionPages - p % kRegionPages) {
                    const uint64_t piece_end = std::min(end, p - p % kRegionPages + kRegionPages);
                    model.Create(p / kRegionPages);
                    for (uint64_t q = p; q < piece_end; ++q) {
                        any |= model.cpu.test(q);
                    }
                }
                ASSERT_EQ(answer, any);
            } else {
                tracker.MarkCpuModifiedExceptGpu();
                // Applies to every created region, whatever range was drawn for this step.
                for (uint64_t p = 0; p < kPages; ++p) {
                    if (model.created[p / kRegionPages] && !model.gpu.test(p)) {
                        model.cpu.set(p);
                    }
                }
            }
            CheckAgainst(model, tracker, mirror);
            // A failed ASSERT inside the helper does not end this function. Stopping here keeps
            // later steps from adding failures that only follow from the first.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

} // namespace
