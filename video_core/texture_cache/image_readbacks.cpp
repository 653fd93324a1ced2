/*
 * Carries finished GPU image copies back to guest memory later, so that a download need not stop
 * the GPU at once. Admit puts a copy at the back of the queue with the tick that will complete it
 * and watches its guest pages. Resolve looks for a watched copy in a guest range and, if there is
 * one, has WaitStep wait for its tick on the GPU thread. Retire then takes completed entries off
 * the front, writes back those still active and frees their staging memory. Resolve, WaitStep,
 * Cancel and FinishAll share the queue under mutex, while has_pending and generation are atomics
 * that can be read without it.
 */
#include "video_core/texture_cache/image_readbacks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <vulkan/vulkan_to_string.hpp>

#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

constexpr uint64_t kReadbackPage = 4096;
constexpr uint64_t kProfilePeriodNs = 5'000'000'000;
constexpr double kMiBDivisor = 1048576.0;

// Looks at the first character alone, so "10" counts as set too, while an unset variable or an
// empty string does not.
bool FirstIsOne(const char* value) {
    return value != nullptr && value[0] == '1';
}

// End of [addr, addr + size), cut at the top of the address space.
uint64_t RangeEnd(uint64_t addr, uint64_t size) {
    // The bitwise complement of addr is the distance to the highest address, so the sum cannot
    // wrap: with addr 0xFFFFFFFFFFFFF000 and size 0x2000 it adds 0xFFF.
    return addr + std::min(size, ~addr);
}

// Ranges are half open, so ranges that merely touch do not overlap, and an empty query matches
// nothing.
bool ExactOverlap(const PendingReadback& entry, uint64_t addr, uint64_t size) {
    return size != 0 && entry.guest_address < RangeEnd(addr, size) &&
           addr < RangeEnd(entry.guest_address, entry.size);
}

// Caches the page-rounded range that PageOverlap tests. A copy at 0x1234 of 0x1000 bytes ends at
// 0x2234 and gets pages 0x1000 to 0x3000.
void WidenToPages(PendingReadback& entry) {
    entry.page_begin = entry.guest_address & ~(kReadbackPage - 1);
    const uint64_t end = RangeEnd(entry.guest_address, entry.size);
    // Rounding up an end inside the last page would wrap to 0, so such an end becomes the highest
    // address instead.
    entry.page_end = end > ~(kReadbackPage - 1) ? ~uint64_t{0}
                                                : (end + kReadbackPage - 1) & ~(kReadbackPage - 1);
}

bool PageOverlap(const PendingReadback& entry, uint64_t addr, uint64_t size) {
    return size != 0 && entry.page_begin < RangeEnd(addr, size) && addr < entry.page_end;
}

// A source outside the known range is counted under index 0 rather than indexing past
// source_stats.
size_t SourceIndex(ReadbackSource source) {
    const auto index = static_cast<size_t>(source);
    return index < kReadbackSourceCount ? index : 0;
}

} // namespace

ReadbackSettings ReadbackSettingsFromEnv() {
    // The two diagnostic switches are read once per process, while the readback modes below are
    // read again on every call.
    static const bool perf_diag = FirstIsOne(std::getenv("DUSKREND_PERF_DIAG"));
    static const bool frame_stats = FirstIsOne(std::getenv("DUSKREND_FRAME_STATS"));
    ReadbackSettings settings;
    settings.deferred = FirstIsOne(std::getenv("DUSKREND_DEFERRED_READBACK"));
    // Stale mode is a variant of deferred readback and stays off without it.
    settings.stale = settings.deferred && FirstIsOne(std::getenv("DUSKREND_STALE_READBACK"));
    settings.perf_diag = perf_diag;
    settings.frame_stats = frame_stats;
    return settings;
}

std::string ReadbackStartLine(const ReadbackSettings& settings) {
    // The limits in this text are literals, not taken from kReadbackQueueLimit and
    // kReadbackBytesLimit, so a change to those constants has to be repeated here.
    return fmt::format("GPU: deferred image readback {} (64 copies, 64 MiB pending limit){}\n",
                       settings.deferred ? "enabled" : "disabled",
                       settings.stale ? "; CPU reads use the previous frame's copy" : "");
}

std::string FormatValueName(uint32_t format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

// One total for the whole process, shared by all instances; WaitStep adds to it when frame_stats
// is on.
std::atomic<uint64_t>& ImageReadbacks::WaitNanoseconds() {
    static std::atomic<uint64_t> ns{0};
    return ns;
}

ImageReadbacks::ImageReadbacks(ReadbackDevice& device_, PageManager* page_manager_,
                               ReadbackSettings settings_)
    : device(device_), page_manager(page_manager_), settings(settings_) {
    // Starts the profile clock now, so the first report comes a full period after construction.
    last_profile_ns = device.NowNs();
}

// Decides whether a request is matched by bytes or by whole pages. Byte matching is for image
// uploads and frees in stale mode, and a bit in the runtime mask can turn it off.
bool ImageReadbacks::IsExact(ReadbackSource source) const {
    return settings.stale &&
           (source == ReadbackSource::BufferForImage || source == ReadbackSource::ImageRefresh ||
            source == ReadbackSource::ImageFree) &&
           !(gpu_disabled_optimizations_mask() & kNoExactReadbacks);
}

// Searches from the newest entry, so that a wait on the result's tick also covers older copies of
// the same range queued ahead of it. Canceled and unwatched entries are passed over. The pointer
// is good only until the queue changes.
const PendingReadback* ImageReadbacks::FindLast(uint64_t addr, uint64_t size, bool exact) const {
    if (size == 0) {
        return nullptr;
    }
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->active && it->watched &&
            (exact ? ExactOverlap(*it, addr, size) : PageOverlap(*it, addr, size))) {
            return &*it;
        }
    }
    return nullptr;
}

// Undoes the watch that Admit placed, so the range and the second template argument must match the
// ones used there. A copy of zero bytes never had its pages watched, hence the early return.
void ImageReadbacks::Unwatch(PendingReadback& entry) {
    entry.watched = false;
    if (page_manager == nullptr || entry.size == 0) {
        return;
    }
    if (settings.stale) {
        page_manager->UpdatePageWatchers<false, true>(entry.guest_address, entry.size);
    } else {
        page_manager->UpdatePageWatchers<false, false>(entry.guest_address, entry.size);
    }
}

bool ImageReadbacks::Resolve(uint64_t addr, uint64_t size, bool on_gpu_thread,
                             ReadbackSource source) {
    // This lock-free test keeps the common case cheap; the acquire load pairs with the release
    // stores in Admit and Retire.
    if (!settings.deferred || !has_pending.load(std::memory_order_acquire)) {
        return false;
    }
    // Worked out once and handed to WaitStep, so both searches use the same rule even if the
    // runtime mask changes in between.
    const bool exact = IsExact(source);
    std::unique_lock lock{mutex};
    // A CPU write that shares a page with a small copy but none of its bytes need not wait. For a
    // copy at 0x1000 of 0x100 bytes, a write at 0x1800 lifts the watch and goes on. The entry
    // stays active, so Retire still writes its bytes back later.
    if (source == ReadbackSource::CpuWrite && settings.stale) {
        for (PendingReadback& entry : queue) {
            if (entry.active && entry.watched && entry.size <= kReadbackByteRuleLimit &&
                PageOverlap(entry, addr, size) && !ExactOverlap(entry, addr, size)) {
                Unwatch(entry);
                ++counters.byte_rule;
            }
        }
    }
    if (FindLast(addr, size, exact) != nullptr) {
        // WaitStep takes the mutex itself, possibly on another thread, so it must be released
        // first.
        lock.unlock();
        if (on_gpu_thread) {
            WaitStep(addr, size, source, exact);
        } else {
            // The lambda captures locals by reference, so this relies on the call returning only
            // after the step has run.
            device.RunOnGpuThread([&] { WaitStep(addr, size, source, exact); });
        }
        return true;
    }
    // Counts requests that page matching would have made wait but byte matching let through.
    if (exact && FindLast(addr, size, false) != nullptr) {
        ++counters.exact_skips;
    }
    return false;
}

void ImageReadbacks::WaitStep(uint64_t addr, uint64_t size, ReadbackSource source, bool exact) {
    std::scoped_lock lock{mutex};
    if (settings.perf_diag &&
        (source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead)) {
        for (ImageStats& slot : image_stats) {
            // Widened to 64 bits before multiplying, so large images do not overflow; 1920 x 1080
            // at 32 bits gives 8294400 bytes.
            const uint64_t bytes = uint64_t{slot.width} * slot.height * slot.bits / 8;
            if (slot.copies != 0 && slot.address < RangeEnd(addr, size) &&
                addr < RangeEnd(slot.address, bytes) && size != 0) {
                ++slot.cpu_accesses;
            }
        }
    }
    const uint64_t start_ns = settings.frame_stats ? device.NowNs() : 0;
    bool really_waited = false;
    uint64_t waited_ns = 0;
    // Searches again because the mutex was free since Resolve looked, and another thread may have
    // retired or canceled the entry.
    if (const PendingReadback* entry = FindLast(addr, size, exact)) {
        // Copied out because Retire may pop the entry this pointer refers to.
        const uint64_t tick = entry->tick;
        ++counters.waits;
        // The known tick may lag behind the GPU, so it is refreshed before the request is counted
        // as a real wait.
        if (device.KnownGpuTick() < tick) {
            device.RefreshGpuTick();
            really_waited = device.KnownGpuTick() < tick;
        }
        const uint64_t wait_start = settings.perf_diag ? device.NowNs() : 0;
        device.WaitTick(tick, std::source_location::current());
        if (settings.perf_diag) {
            waited_ns = device.NowNs() - wait_start;
        }
        Retire();
    }
    if (settings.perf_diag) {
        SourceStats& stats = source_stats[SourceIndex(source)];
        stats.hits.fetch_add(1, std::memory_order_relaxed);
        stats.bytes.fetch_add(size, std::memory_order_relaxed);
        if (really_waited) {
            stats.waits.fetch_add(1, std::memory_order_relaxed);
            stats.wait_ns.fetch_add(waited_ns, std::memory_order_relaxed);
            // Raises the maximum without a lock: a failed exchange reloads longest, and the loop
            // ends once the stored value is at least waited_ns.
            uint64_t longest = stats.max_wait_ns.load(std::memory_order_relaxed);
            while (longest < waited_ns &&
                   !stats.max_wait_ns.compare_exchange_weak(longest, waited_ns,
                                                            std::memory_order_relaxed)) {
            }
        }
    }
    if (settings.frame_stats) {
        WaitNanoseconds().fetch_add(device.NowNs() - start_ns, std::memory_order_relaxed);
    }
}

bool ImageReadbacks::IsPending(uint64_t addr, uint64_t size) {
    // Stale mode reports nothing pending here, even while copies are queued.
    if (!settings.deferred || settings.stale || !has_pending.load(std::memory_order_acquire)) {
        return false;
    }
    std::scoped_lock lock{mutex};
    return FindLast(addr, size, false) != nullptr;
}

// Grows by one with each copy Admit queues, so an unchanged value means no new copy was queued. It
// stays 0 when deferral is off or stale mode is on.
uint64_t ImageReadbacks::Generation() const {
    if (!settings.deferred || settings.stale) {
        return 0;
    }
    return generation.load(std::memory_order_acquire);
}

// Drops the write-back of overlapping copies but leaves them queued: their staging memory and
// share of pending_bytes are held until Retire sees their tick pass, since the GPU may still be
// writing there.
void ImageReadbacks::Cancel(uint64_t addr, uint64_t size, bool exact) {
    if (!settings.deferred) {
        return;
    }
    std::scoped_lock lock{mutex};
    for (PendingReadback& entry : queue) {
        if (!entry.active ||
            !(exact ? ExactOverlap(entry, addr, size) : PageOverlap(entry, addr, size))) {
            continue;
        }
        if (entry.watched) {
            Unwatch(entry);
        }
        entry.active = false;
        ++counters.canceled;
    }
}

// Works strictly from the front and stops at the first unfinished entry, so copies reach guest
// memory in queue order and a newer one wins where they overlap. It takes no lock; WaitStep and
// FinishAll hold the mutex around it.
bool ImageReadbacks::Retire() {
    while (!queue.empty()) {
        PendingReadback& entry = queue.front();
        if (device.KnownGpuTick() < entry.tick) {
            device.RefreshGpuTick();
            if (device.KnownGpuTick() < entry.tick) {
                break;
            }
        }
        if (entry.active) {
            // The bytes go in through the host view before the pages open again.
            device.WriteBack(entry.guest_address, entry.staging, entry.size);
            if (entry.watched) {
                Unwatch(entry);
            }
            ++counters.completed;
        }
        // Canceled entries come through here too, so their staging memory and bytes are given back
        // as well.
        device.FreeStaging(entry.staging);
        pending_bytes -= entry.size;
        queue.pop_front();
    }
    const bool pending = pending_bytes != 0;
    has_pending.store(pending, std::memory_order_release);
    return pending;
}

// Drains the queue ahead of a copy that would not fit. Testing size against the limit first keeps
// the subtraction from wrapping. Were the limit 64 MiB, 5 MiB more would fit with 59 MiB pending
// but force a drain with 60.
void ImageReadbacks::MakeRoom(uint64_t size) {
    if (queue.size() >= kReadbackQueueLimit || size > kReadbackBytesLimit ||
        pending_bytes > kReadbackBytesLimit - size) {
        ++counters.waits;
        device.Finish(std::source_location::current());
        Retire();
    }
}

// The synchronous path for a copy that cannot be queued: no watch is placed and no counter
// changes.
void ImageReadbacks::CompleteNow(const ImageDownload& download) {
    device.Finish(std::source_location::current());
    device.WriteBack(download.guest_address, download.staging, download.size);
    device.FreeStaging(download.staging);
}

// Takes over the download's staging memory, which is freed either by CompleteNow or by Retire. It
// changes the queue without locking, so the caller must hold the mutex.
void ImageReadbacks::Admit(const ImageDownload& download, const ReadbackImageFacts& facts) {
    const uint64_t size = download.size;
    if (size > kReadbackBytesLimit || queue.size() >= kReadbackQueueLimit ||
        pending_bytes > kReadbackBytesLimit - size) {
        CompleteNow(download);
        return;
    }
    if (page_manager != nullptr && size != 0) {
        if (settings.stale) {
            page_manager->UpdatePageWatchers<true, true>(download.guest_address, size);
        } else {
            page_manager->UpdatePageWatchers<true, false>(download.guest_address, size);
        }
    }
    if (settings.perf_diag) {
        // An image keeps the slot with its address; otherwise it takes the first free one, marked
        // by address 0. When the table is full the image goes uncounted.
        ImageStats* slot = nullptr;
        for (ImageStats& s : image_stats) {
            if (s.address == facts.address) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            for (ImageStats& s : image_stats) {
                if (s.address == 0) {
                    slot = &s;
                    break;
                }
            }
        }
        if (slot != nullptr) {
            slot->address = facts.address;
            slot->width = facts.width;
            slot->height = facts.height;
            slot->bits = facts.bits;
            slot->format = facts.format;
            ++slot->copies;
        }
    }
    // The entry is due once the GPU reaches the current tick, so the copy must belong to work
    // completed by that tick. It starts both active and watched.
    PendingReadback& entry = queue.emplace_back(PendingReadback{
        download.guest_address, size, device.CurrentTick(), download.staging, true, true});
    WidenToPages(entry);
    pending_bytes += size;
    has_pending.store(true, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_acq_rel);
    ++counters.queued;
    counters.peak = std::max(counters.peak, pending_bytes);
}

void ImageReadbacks::MaybePrintProfile() {
    if (!settings.perf_diag || device.NowNs() - last_profile_ns < kProfilePeriodNs) {
        return;
    }
    const std::string lines = TakeProfile();
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
}

// Builds the report and starts a new period by clearing what it has reported, so calling it also
// postpones the next MaybePrintProfile output.
std::string ImageReadbacks::TakeProfile() {
    std::string out = fmt::format(
        "Readback profile: queued {}, completed {}, demand/budget waits {}, canceled {}, "
        "pending {:.2f} MiB, peak {:.2f} MiB\n",
        counters.queued, counters.completed, counters.waits, counters.canceled,
        static_cast<double>(pending_bytes) / kMiBDivisor,
        static_cast<double>(counters.peak) / kMiBDivisor);
    counters.queued = counters.completed = counters.waits = counters.canceled = 0;
    // The peak restarts from what is still pending, not from zero, because those bytes carry over
    // into the new period.
    counters.peak = pending_bytes;
    for (size_t i = 0; i < kReadbackSourceCount; ++i) {
        SourceStats& stats = source_stats[i];
        if (stats.hits.load(std::memory_order_relaxed) != 0) {
            out += fmt::format(
                "Readback source {}: hits {}, waits {}, wait {:.3f} ms, max {:.3f} ms, "
                "{:.2f} MiB\n",
                ReadbackSourceName(static_cast<ReadbackSource>(i)), stats.hits.load(),
                stats.waits.load(), static_cast<double>(stats.wait_ns.load()) / 1e6,
                static_cast<double>(stats.max_wait_ns.load()) / 1e6,
                static_cast<double>(stats.bytes.load()) / kMiBDivisor);
        }
        stats.hits = 0;
        stats.waits = 0;
        stats.wait_ns = 0;
        stats.max_wait_ns = 0;
        stats.bytes = 0;
    }
    if (settings.stale) {
        out += fmt::format("Readback byte rule: {} CPU writes went on without waiting\n",
                           counters.byte_rule);
        out += fmt::format(
            "Readback exact waits: {} image uploads/frees skipped a copy on a shared page\n",
            counters.exact_skips);
        counters.byte_rule = counters.exact_skips = 0;
    }
    // Sorts a copy by number of copies, with ties left in slot order. Unused slots have no copies
    // and fall to the end, which lets the loop stop at the first zero.
    std::array<ImageStats, kReadbackImageSlots> sorted = image_stats;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ImageStats& a, const ImageStats& b) { return a.copies > b.copies; });
    for (size_t i = 0; i < 4 && sorted[i].copies != 0; ++i) {
        const ImageStats& s = sorted[i];
        out += fmt::format("Readback image {:#x}: {}x{}, {} bits, {}, {} copies, {} CPU accesses "
                           "while pending\n",
                           s.address, s.width, s.height, s.bits, FormatValueName(s.format),
                           s.copies, s.cpu_accesses);
    }
    image_stats = {};
    last_profile_ns = device.NowNs();
    return out;
}

// Completes the queued copies rather than dropping them as Cancel does. Holding the mutex
// throughout keeps Resolve from searching the queue until the bytes are written.
void ImageReadbacks::FinishAll() {
    if (!settings.deferred) {
        return;
    }
    std::scoped_lock lock{mutex};
    device.Finish(std::source_location::current());
    Retire();
}

// Returns a snapshot by value, so the caller can read it after the lock is gone.
ImageReadbacks::Counters ImageReadbacks::GetCounters() {
    std::scoped_lock lock{mutex};
    return counters;
}

uint64_t ImageReadbacks::PendingBytes() {
    std::scoped_lock lock{mutex};
    return pending_bytes;
}

size_t ImageReadbacks::QueueSize() {
    std::scoped_lock lock{mutex};
    return queue.size();
}

} // namespace VideoCore
