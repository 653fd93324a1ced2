#include "video_core/page_manager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/assert.h"
#include "video_core/page_manager_rasterizer.h"

namespace VideoCore {

namespace {

constexpr uint64_t kRegionMask = (1ull << kTrackedRegionBits) - 1;

std::atomic<uint64_t> last_gpu_fault{0};
std::atomic<uint64_t> gpu_thread_faults{0};
std::atomic<uint64_t> read_faults{0};
std::atomic<uint64_t> write_fault_ns{0};
std::atomic<uint64_t> read_fault_ns{0};
std::atomic<uint64_t> protection_faults{0};

// Read once, by the first page manager made: the fault callback runs in a signal handler.
bool FrameStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}
std::atomic<PageManager*> fault_receiver{nullptr};
// Raised by every protection change of any page manager; tells a stale fault from one that is
// not ours (see OnAccessFault).
std::atomic<uint64_t> protect_generation{0};

// The last fault this thread retried because the counts already allowed its access.
struct OpenFault {
    uint64_t page;
    uint64_t generation;
};
thread_local OpenFault t_open_fault{~0ull, 0};

// Game descriptors can carry any address: refuse one without a table slot before indexing.
void CheckTracked(const PageManager::Impl& impl, uint64_t address, uint64_t size) {
    const TrackedRange& range = impl.Range();
    ASSERT_MSG(impl.Covers(address, size),
               "Tracked range {:#x} + {:#x} lies outside the page table's guest range "
               "{:#x} - {:#x}",
               address, size, range.base, range.base + range.size);
}

template <bool add, bool write>
bool ApplyChange(PageState& state) {
    uint8_t& count = write ? state.write_watchers : state.read_watchers;
    if constexpr (add) {
        // An 8-bit count that wrapped would silently unprotect a watched page.
        ASSERT_MSG(count != UINT8_MAX, "Too many {} watchers on one page",
                   write ? "write" : "read");
        return ++count == 1;
    } else {
        return state.AddDelta(write) == 0;
    }
}

// Gathers pages whose protection changed into runs; pages of the same protection in between
// are swept in so that one call covers them.
struct RunBuilder {
    PageManager::Impl& impl;
    int current;
    uint64_t run_start = 0, run_bytes = 0, potential = 0;

    void Flush() {
        if (run_bytes > 0) {
            protect_generation.fetch_add(1, std::memory_order_relaxed);
            impl.Protect(run_start << kTrackedPageBits, run_bytes, current);
            run_bytes = 0;
            potential = 0;
        }
    }
    void Step(uint64_t page, int now, bool crossed) {
        if (now != current) {
            Flush();
            current = now;
        } else if (run_bytes > 0) {
            potential += 4096;
        }
        if (crossed) {
            if (run_bytes == 0) {
                run_start = page;
                potential = 4096;
            }
            run_bytes = potential;
        }
    }
};

} // namespace

uint8_t PageState::AddDelta(bool write) {
    uint8_t& count = write ? write_watchers : read_watchers;
    ASSERT_MSG(count != 0, "Not enough watchers");
    return --count;
}

void PageManager::Impl::FreeDeleter::operator()(PageState* p) const {
    std::free(p);
}

PageManager::Impl::Impl(TrackedRange range_)
    : range(range_), first_page(range.base >> kTrackedPageBits),
      first_region(range.base >> kTrackedRegionBits) {
    ASSERT_MSG(range.size != 0 && ((range.base | range.size) & kRegionMask) == 0 &&
                   range.base + range.size > range.base,
               "Page table range {:#x} + {:#x} is not whole 4 MiB regions", range.base,
               range.size);
    // calloc hands large blocks straight from fresh zero mappings: pages are touched on use only.
    page_states.reset(
        static_cast<PageState*>(std::calloc(range.size >> kTrackedPageBits, sizeof(PageState))));
    if (!page_states) {
        throw std::bad_alloc();
    }
    region_locks = std::make_unique<SpinLock[]>(range.size >> kTrackedRegionBits);
}

PageManager::Impl::~Impl() = default;

PageManager::PageManager(PageManagerRasterizer* rasterizer_, std::unique_ptr<Impl> impl_)
    : rasterizer(rasterizer_), impl(std::move(impl_)) {
    FrameStatsOn();
}

PageManager::~PageManager() {
    PageManager* self = this;
    fault_receiver.compare_exchange_strong(self, nullptr);
}

bool PageManager::ReceiveProcessFaults() {
    PageManager* none = nullptr;
    return fault_receiver.compare_exchange_strong(none, this) || none == this;
}

bool PageManager::OnProcessFault(uint64_t fault_address, bool is_write,
                                 uint64_t instruction_pointer) {
    PageManager* receiver = fault_receiver.load(std::memory_order_acquire);
    return receiver != nullptr &&
           receiver->OnAccessFault(fault_address, is_write, instruction_pointer);
}

uint64_t PageManager::TakeLastGpuFault() {
    return last_gpu_fault.exchange(0, std::memory_order_relaxed);
}

PageManager::FaultStatistics PageManager::ReadFaultStatistics() {
    return {gpu_thread_faults.load(std::memory_order_relaxed),
            read_faults.load(std::memory_order_relaxed),
            write_fault_ns.load(std::memory_order_relaxed),
            read_fault_ns.load(std::memory_order_relaxed),
            protection_faults.load(std::memory_order_relaxed)};
}

void PageManager::LockRegions(uint64_t first, uint64_t end) {
    // All or nothing: wait for one lock, try the rest, and on a busy one let go of all and
    // wait for that one, so that no thread waits while holding a lock.
    uint64_t wait_for = first;
    for (;;) {
        impl->RegionLock(wait_for).lock();
        uint64_t busy = end;
        for (uint64_t r = first; r < end; ++r) {
            if (r != wait_for && !impl->RegionLock(r).try_lock()) {
                busy = r;
                break;
            }
        }
        if (busy == end) {
            return;
        }
        for (uint64_t r = first; r < busy; ++r) {
            if (r != wait_for) {
                impl->RegionLock(r).unlock();
            }
        }
        impl->RegionLock(wait_for).unlock();
        wait_for = busy;
    }
}

void PageManager::UnlockRegions(uint64_t first, uint64_t end) {
    for (uint64_t r = first; r < end; ++r) {
        impl->RegionLock(r).unlock();
    }
}

template <bool add, bool write>
void PageManager::UpdatePageWatchers(uint64_t address, uint64_t size) {
    CheckTracked(*impl, address, size);
    if (size == 0) {
        // Touches no page; an aligned empty range would also name no region to lock.
        return;
    }
    const uint64_t first_page = address >> kTrackedPageBits;
    const uint64_t end_page = (address + size + 4095) >> kTrackedPageBits;
    const uint64_t first_region = address >> kTrackedRegionBits;
    const uint64_t end_region = (end_page + kPagesPerRegion - 1) / kPagesPerRegion;
    LockRegions(first_region, end_region);
    struct Unlock {
        PageManager* self;
        uint64_t first, end;
        ~Unlock() { self->UnlockRegions(first, end); }
    } unlock{this, first_region, end_region};

    RunBuilder run{*impl, impl->State(first_page).Protection()};
    if (rasterizer && !rasterizer->IsMapped(first_page << kTrackedPageBits,
                                            (end_page - first_page) << kTrackedPageBits)) {
        LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    first_page << kTrackedPageBits, end_page << kTrackedPageBits);
    }
    for (uint64_t p = first_page; p < end_page; ++p) {
        PageState& state = impl->State(p);
        const bool crossed = ApplyChange<add, write>(state);
        run.Step(p, state.Protection(), crossed);
    }
    run.Flush();
}

template <bool add, bool write>
void PageManager::UpdatePageWatchersForRegion(uint64_t base, const PageBits& mask) {
    CheckTracked(*impl, base, kPagesPerRegion << kTrackedPageBits);
    const PageRun first_run = mask.FirstSetRange();
    if (first_run.first == PageBits::kPages) {
        return;
    }
    const uint64_t first = first_run.first;
    const uint64_t last = mask.LastSetRange().end - 1;
    if (first_run.end == last + 1) {
        UpdatePageWatchers<add, write>(base + (first << kTrackedPageBits),
                                       (last + 1 - first) << kTrackedPageBits);
        return;
    }
    ASSERT((base & kRegionMask) == 0);
    std::lock_guard guard(impl->RegionLock(base >> kTrackedRegionBits));
    const uint64_t base_page = base >> kTrackedPageBits;
    RunBuilder run{*impl, impl->State(base_page + first).Protection()};
    for (uint64_t i = first; i <= last; ++i) {
        PageState& state = impl->State(base_page + i);
        const bool marked = mask.test(i);
        const bool crossed = marked && ApplyChange<add, write>(state);
        run.Step(base_page + i, state.Protection(), crossed);
    }
    run.Flush();
}

bool PageManager::OnAccessFault(uint64_t fault_address, bool is_write,
                                uint64_t instruction_pointer) {
    const bool gpu_thread = rasterizer->IsGpuThread();
    if (gpu_thread) {
        gpu_thread_faults.fetch_add(1, std::memory_order_relaxed);
    }
    last_gpu_fault.store(instruction_pointer | (is_write ? 1ull << 63 : 0),
                         std::memory_order_relaxed);
    if (!is_write) {
        read_faults.fetch_add(1, std::memory_order_relaxed);
    }
    if (!impl->Covers(fault_address, 1)) {
        return false;
    }
    const uint64_t page = fault_address >> kTrackedPageBits;
    SpinLock& lock = impl->RegionLock(fault_address >> kTrackedRegionBits);
    lock.lock();
    const int protection = impl->State(page).Protection();
    const uint64_t generation = protect_generation.load(std::memory_order_relaxed);
    lock.unlock();
    if (is_write ? protection != 3 : protection == 0) {
        protection_faults.fetch_add(1, std::memory_order_relaxed);
        const auto handle = [&] {
            return is_write ? rasterizer->OnWriteFault(fault_address, gpu_thread)
                            : rasterizer->ReadMemory(fault_address, 8, gpu_thread);
        };
        if (!FrameStatsOn()) {
            return handle();
        }
        // Timed also when the rasterizer's path ends by an exception.
        struct Timer {
            std::atomic<uint64_t>& total;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Timer() {
                total.fetch_add(static_cast<uint64_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()),
                                std::memory_order_relaxed);
            }
        } timer{is_write ? write_fault_ns : read_fault_ns};
        return handle();
    }
    if (!rasterizer->IsMapped(fault_address, 8)) {
        return false;
    }
    // The counts allow this access. Either another thread opened the page after the fault and
    // the retry passes, or the protection is not ours (the game's own read-only page): then the
    // retry faults again with no protection change in between, and the fault goes on to the
    // crash path instead of retrying forever.
    if (t_open_fault.page == page && t_open_fault.generation == generation) {
        t_open_fault = {~0ull, 0};
        return false;
    }
    t_open_fault = {page, generation};
    return true;
}

template void PageManager::UpdatePageWatchers<true, true>(uint64_t, uint64_t);
template void PageManager::UpdatePageWatchers<false, true>(uint64_t, uint64_t);
template void PageManager::UpdatePageWatchers<true, false>(uint64_t, uint64_t);
template void PageManager::UpdatePageWatchers<false, false>(uint64_t, uint64_t);
template void PageManager::UpdatePageWatchersForRegion<true, true>(uint64_t, const PageBits&);
template void PageManager::UpdatePageWatchersForRegion<false, true>(uint64_t, const PageBits&);
template void PageManager::UpdatePageWatchersForRegion<true, false>(uint64_t, const PageBits&);
template void PageManager::UpdatePageWatchersForRegion<false, false>(uint64_t, const PageBits&);

} // namespace VideoCore
