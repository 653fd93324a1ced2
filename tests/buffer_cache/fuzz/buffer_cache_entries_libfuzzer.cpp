// libFuzzer target for the buffer cache's entry points as guest descriptors reach them: 40-bit
// bases (and stray 64-bit ones) with 32-bit sizes for lookups, 64-bit sizes for invalidations,
// reads and unmaps. It drives the device-free half of each entry point (range refusal and
// clipping, block and arena-page arithmetic, readback pieces and windows, and the memory
// tracker's page state under the page manager) and checks the tracker's invariants after each
// call. A lookup wider than two arena pages is the one deliberate stop and is not fed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video_core/buffer_cache/buffer_cache_arenas.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"

namespace {

using namespace VideoCore;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxStreamRead = 16384;
constexpr uint64_t kReadbackWindow = 0x80000;
constexpr uint64_t kFaultWindow = 0x40000;

class NoProtect : public PageManager::Impl {
public:
    NoProtect() : Impl(TrackedRange{0, kGuestAddressLimit}) {}
    void Protect(uint64_t, uint64_t, int) override {}
};

class NoRasterizer : public PageManagerRasterizer {
public:
    bool IsGpuThread() const override { return true; }
    bool IsMapped(uint64_t, uint64_t) const override { return false; }
    bool OnWriteFault(uint64_t, bool) override { return false; }
    bool ReadMemory(uint64_t, uint64_t, bool) override { return false; }
};

struct Input {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T Take() {
        T value{};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Every region of the range: a page is watched unless CPU-modified (or kept for a snapshot),
// hot pages are CPU-modified.
void CheckRegions(const MemoryTracker& tracker, uint64_t addr, uint64_t size) {
    size = ClipToGuest(addr, size);
    if (size == 0) {
        return;
    }
    const uint64_t first = addr >> MemoryTracker::kRegionBits;
    const uint64_t last = (addr + size - 1) >> MemoryTracker::kRegionBits;
    for (uint64_t i = first; i <= last && i < first + 4; ++i) {
        if (const RegionTracker* region = tracker.Region(i)) {
            Check(region->Writable() == (region->Cpu() & ~region->KeptWatched()),
                  "writable equals CPU-modified less kept pages");
            Check((region->Hot() & ~region->Cpu()).None(), "hot pages are CPU-modified");
        }
    }
}

// Runs must lie inside the range's pages, page-aligned, ascending.
struct RunCheck {
    uint64_t begin;
    uint64_t end;
    uint64_t last = 0;
    void operator()(uint64_t run, uint64_t run_size) {
        Check(run % kPage == 0 && run_size % kPage == 0 && run_size != 0, "page runs");
        Check(run >= (begin & ~(kPage - 1)) && run + run_size <= ((end + kPage - 1) & ~(kPage - 1)),
              "runs inside the range");
        Check(run >= last, "runs ascend");
        last = run + run_size;
    }
};

struct World {
    World() : manager(&rasterizer, std::make_unique<NoProtect>()), tracker(&manager) {}
    NoRasterizer rasterizer;
    PageManager manager;
    MemoryTracker tracker;
};

void Lookup(World& w, const ArenaGeometry& g, uint64_t addr, uint32_t size, bool written) {
    if (!IsGuestRange(addr, size)) {
        return; // refused with the zero-filled fallback buffer
    }
    if (!written && size <= kMaxStreamRead && (size == 0 || !w.tracker.IsGpuModified(addr, size))) {
        return; // stream path
    }
    if (size == 0) {
        return;
    }
    const BlockSpan span = RequestBlocks(addr, size, g.block_bits);
    Check(span.first <= span.last && (span.last >> (40 - g.block_bits)) == 0, "blocks in space");
    if ((span.last >> g.blocks_per_arena_bits) - (span.first >> g.blocks_per_arena_bits) > 1) {
        return; // stops by design
    }
    const ArenaPages pages = RequestArenaPages(g, span.first, span.last);
    Check(pages.last < g.arena_count, "arena slot in table");
    const bool clean = w.tracker.IsClean(addr, size, written);
    RunCheck runs{addr, addr + size};
    uint64_t taken = 0;
    w.tracker.ForEachUploadRange(addr, size, written, [&](uint64_t run, uint64_t run_size) {
        runs(run, run_size);
        taken += run_size;
    });
    Check(!clean || taken == 0, "a clean range uploads nothing");
    if (written) {
        w.tracker.MarkGpuModified(addr, size);
        Check(w.tracker.IsClean(addr, size, true), "a written range is clean and GPU-modified");
    }
}

void Readback(World& w, const ArenaGeometry& g, uint64_t addr, uint64_t size, bool is_write) {
    for (const ArenaPiece& piece : SplitByArenaPage(g, addr, size)) {
        Check(piece.page < g.arena_count && piece.begin < piece.end, "piece in space");
        const uint64_t arena_begin = uint64_t{piece.page} << g.arena_bits;
        const GuestSpan span = ReadbackSpan(arena_begin, arena_begin + g.arena_size, piece.begin,
                                            piece.end, kReadbackWindow);
        Check(span.begin >= arena_begin && span.end <= arena_begin + g.arena_size &&
                  span.begin <= piece.begin && span.end >= piece.end,
              "readback span inside the arena and over the piece");
        RunCheck runs{span.begin, span.end};
        w.tracker.ForEachDownloadRange(span.begin, span.end - span.begin,
                                       [&](uint64_t run, uint64_t run_size) { runs(run, run_size); });
        w.tracker.ClearGpuModified(span.begin, span.end - span.begin);
    }
    if (is_write) {
        w.tracker.MarkCpuModified(addr, ClipToGuest(addr, size));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World(); // one 1 TiB page table for the whole run
    World& w = *world;
    Input in{data, size};
    const uint8_t shape = in.Take<uint8_t>();
    const uint64_t limits[] = {1ull << 30, 4ull << 30, 6ull << 30, 8ull << 30};
    const ArenaGeometry g =
        ChooseArenaGeometry(limits[shape & 3], (shape & 4) ? 0x10000 : 0x1000);
    while (in.size >= 8) {
        const uint8_t op = in.Take<uint8_t>();
        // Descriptor bases are 40 bits; now and then a stray full word.
        uint64_t addr = in.Take<uint64_t>();
        if ((op & 0x80) == 0) {
            addr &= kGuestAddressLimit - 1;
        }
        const uint32_t size32 = in.Take<uint32_t>();
        const uint64_t size64 = uint64_t{size32} << ((op >> 3) & 15);
        switch (op & 7) {
        case 0:
        case 1:
            Lookup(w, g, addr, size32, op & 1);
            break;
        case 2: {
            // InvalidateMemory: mark, or read back first when GPU data lies under the range.
            const uint64_t clipped = ClipToGuest(addr, size64);
            if (clipped != 0 && w.tracker.InvalidateOrFindGpuData(addr, clipped, true)) {
                Readback(w, g, addr, clipped, true);
            }
            break;
        }
        case 3:
            // ApplyFaultWindow.
            if (addr < kGuestAddressLimit) {
                w.tracker.MarkFaultWindow(addr - addr % kFaultWindow, kFaultWindow);
            }
            break;
        case 4:
            // A partial-write snapshot keeps its page watched.
            if (addr < kGuestAddressLimit && (addr & (kPage - 1)) + (size32 & 0xFFF) <= kPage) {
                w.tracker.MarkCpuModifiedWatched(addr, size32 & 0xFFF);
            }
            break;
        case 5:
            Readback(w, g, addr, size64, false);
            break;
        case 6: {
            const uint64_t clipped = ClipToGuest(addr, size64);
            const bool gpu = w.tracker.IsGpuModified(addr, clipped);
            Check(!(gpu && w.tracker.IsClean(addr, clipped, false) && clipped == 0),
                  "empty ranges hold nothing");
            break;
        }
        default:
            if (size64 == 0) {
                w.tracker.MarkCpuModifiedExceptGpu();
            } else {
                w.tracker.MarkCpuModified(addr, ClipToGuest(addr, size64));
            }
            break;
        }
        CheckRegions(w.tracker, addr, size64 == 0 ? 1 : size64);
    }
    return 0;
}
