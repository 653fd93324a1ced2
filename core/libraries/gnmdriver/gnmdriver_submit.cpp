// The submission exports: argument checks before any lock, the retire wait, the frame-start
// state, the flip placeholder patch, and the hand-off of span pairs to the command processor.
#include "core/libraries/gnmdriver/gnmdriver_submit.h"

#include <atomic>
#include <cstdlib>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/default_state_packets.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit_checks.h"
#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "runtime/game/game_patches.h"
#include "runtime/hle/gpu_neo_mode.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

// Each submitting export and sceGnmSubmitDone hold this from the retire wait to their return, so
// one call's span pairs are never interleaved with another's, and a submitter that waits also
// holds back those behind it.
std::mutex submission_mutex;
bool default_state_sent = false;

namespace {

constexpr const char* kSubmitLogClass = "Lib.GnmDriver";
// The label query must return exactly this; any other answer, 0 included, fails the assertion in
// PatchFlipRequest.
constexpr uint32_t kLabelQueryAnswer = 16;

std::atomic<SubmitObserver> g_submit_observer{nullptr};

// A range that is only partly mapped comes back shorter than `bytes` and is refused as a whole.
bool GuestRangeMapped(uint64_t address, uint64_t bytes) {
    return clamp_to_mapped(address, bytes) == bytes;
}

// DUSKREND_WORK_RETIRED, read on the first sceGnmSubmitDone: on unless it starts with '0'.
std::once_flag g_work_retired_once;
bool g_work_retired_wait = true;

bool WorkRetiredWait() {
    std::call_once(g_work_retired_once, [] {
        const char* value = std::getenv("DUSKREND_WORK_RETIRED");
        g_work_retired_wait = value == nullptr || value[0] != '0';
    });
    return g_work_retired_wait;
}

// The boundaries are exclusive above: 0x01FFFFFF takes the base table, 0x03FFFFFF the 200 pair,
// and 0x04000000 and later the 350 pair. An unknown version, 0, falls into the first case, where
// Neo mode plays no part.
std::span<const uint32_t> FrameStartTable() {
    const uint32_t sdk = game_sdk_version;
    if (sdk < 0x02000000) {
        return FrameStartDefaultHwState;
    }
    const bool neo = duskrend_gpu_neo_mode();
    if (sdk < 0x04000000) {
        return neo ? std::span<const uint32_t>(FrameStartDefaultHwState200Neo)
                   : std::span<const uint32_t>(FrameStartDefaultHwState200);
    }
    return neo ? std::span<const uint32_t>(FrameStartDefaultHwState350Neo)
               : std::span<const uint32_t>(FrameStartDefaultHwState350);
}

void SubmitPair(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb) {
    // Loaded once into a local, so the pointer tested is the pointer called even if a test clears
    // the observer in between.
    if (const SubmitObserver observer = g_submit_observer.load(std::memory_order_acquire)) {
        observer(dcb, ccb);
    }
    command_processor->SubmitGraphics(dcb, ccb);
}

const uint32_t* GuestWords(uint64_t address) {
    return reinterpret_cast<const uint32_t*>(address);
}

// Called with submission_mutex held, after the checks.
void GnmSubmitToProcessor(const SubmitArrays& a) {
    // The table goes out as a pair of its own with an empty CCB, ahead of the game's first buffer
    // of the frame; later submissions skip it until sceGnmSubmitDone clears the flag. A plain
    // submit with a count of 0 passes the checks, so it can still send the table.
    if (!default_state_sent) {
        SubmitPair(FrameStartTable(), {});
        default_state_sent = true;
    }
    for (uint32_t i = 0; i < a.count; ++i) {
        // Sizes are in bytes and spans in dwords, rounded down: 10 bytes give 2 dwords. The spans
        // point straight into guest memory; nothing is copied here.
        const std::span<const uint32_t> dcb{GuestWords(a.dcb_addrs[i]), a.dcb_sizes[i] / 4};
        std::span<const uint32_t> ccb;
        if (a.ccb_addrs != nullptr) {
            // CCB addresses without sizes are accepted by the checks and give an empty span.
            const uint32_t words = a.ccb_sizes != nullptr ? a.ccb_sizes[i] / 4 : 0;
            ccb = {GuestWords(a.ccb_addrs[i]), words};
        }
        SubmitPair(dcb, ccb);
    }
}

} // namespace

void WaitWorkRetired() {
    std::unique_lock lock{retire_mutex};
    // The predicate is tested under the mutex before sleeping, so this returns at once when
    // nothing is pending, and a clear made under the same mutex cannot slip between the test and
    // the sleep.
    retire_condition.wait(lock, [] { return !retire_pending.load(std::memory_order_acquire); });
}

int32_t PatchFlipRequest(std::span<uint32_t> dcb, uint32_t videoOutHandle,
                         uint32_t displayBufferIndex, uint32_t flipMode, int64_t flipArg) {
    ASSERT_MSG(dcb.size() >= kFlipPlaceholderDwords, "Can't find `prepareFlip` packet");
    // The placeholder is found by position alone: in a DCB of 100 dwords it must start at dword
    // 36.
    uint32_t* const p = dcb.data() + dcb.size() - kFlipPlaceholderDwords;
    ASSERT_MSG(p[0] == kFlipPlaceholderHeader, "Can't find `prepareFlip` packet");
    const uint32_t kind = p[1];
    const uint32_t label_low = p[2];
    // Only this kind has its label alignment asserted; the rewrite masks the low two bits for the
    // interrupt-with-label kind instead.
    ASSERT_MSG(kind != static_cast<uint32_t>(FlipPlaceholderKind::FlipWithLabel) ||
                   (label_low & 3) == 0,
               "Invalid flip packet");
    ASSERT_MSG(displayBufferIndex != 0xFFFFFFFF, "Invalid VO buffer index");

    if (const int32_t result =
            VideoOutSubmitEopFlip(videoOutHandle, displayBufferIndex, flipMode, flipArg);
        result != 0) {
        LOG_ERROR(kSubmitLogClass, "Flip request failed");
        return result;
    }
    uint64_t label_array = 0;
    ASSERT_MSG(VideoOutGetBufferLabelAddress(videoOutHandle, &label_array) == kLabelQueryAnswer,
               "sceVideoOutGetBufferLabelAddress call failed");
    // Labels are 8 bytes apart, so buffer index 3 has its label 24 bytes past the array's start.
    // The index is widened first so that the product cannot wrap at 32 bits.
    const uint64_t label = (label_array + uint64_t{displayBufferIndex} * 8) & ~uint64_t{3};

    RewriteFlipPlaceholder(p, label);
    return 0;
}

int32_t sceGnmSubmitCommandBuffers(uint32_t count, const uint64_t* dcbGpuAddrs,
                                   const uint32_t* dcbSizesInBytes, const uint64_t* ccbGpuAddrs,
                                   const uint32_t* ccbSizesInBytes) {
    // The workload id is ignored by the callee, so 0 stands for none.
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcbGpuAddrs, dcbSizesInBytes,
                                                 ccbGpuAddrs, ccbSizesInBytes);
}

int32_t sceGnmSubmitCommandBuffersForWorkload(uint64_t, uint32_t count,
                                              const uint64_t* dcbGpuAddrs,
                                              const uint32_t* dcbSizesInBytes,
                                              const uint64_t* ccbGpuAddrs,
                                              const uint32_t* ccbSizesInBytes) {
    LOG_DEBUG(kSubmitLogClass, "called");
    const SubmitArrays arrays{count, dcbGpuAddrs, dcbSizesInBytes, ccbGpuAddrs, ccbSizesInBytes};
    // A refused call returns from here even while a retire is pending, and leaves the frame's
    // default state unsent.
    if (const auto error = CheckSubmitArrays(arrays, GuestRangeMapped)) {
        LOG_ERROR(kSubmitLogClass, "{}", *error);
        return kSubmitErrorInvalidArgument;
    }
    std::scoped_lock lock{submission_mutex};
    // The wait happens with submission_mutex held, so whatever clears `retire_pending` must not
    // need that mutex, or both sides would block for good.
    WaitWorkRetired();
    GnmSubmitToProcessor(arrays);
    return 0;
}

int32_t sceGnmSubmitAndFlipCommandBuffers(uint32_t count, const uint64_t* dcbGpuAddrs,
                                          const uint32_t* dcbSizesInBytes,
                                          const uint64_t* ccbGpuAddrs,
                                          const uint32_t* ccbSizesInBytes, uint32_t videoOutHandle,
                                          uint32_t displayBufferIndex, uint32_t flipMode,
                                          int64_t flipArg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(
        0, count, dcbGpuAddrs, dcbSizesInBytes, ccbGpuAddrs, ccbSizesInBytes, videoOutHandle,
        displayBufferIndex, flipMode, flipArg);
}

int32_t sceGnmSubmitAndFlipCommandBuffersForWorkload(
    uint64_t, uint32_t count, const uint64_t* dcbGpuAddrs, const uint32_t* dcbSizesInBytes,
    const uint64_t* ccbGpuAddrs, const uint32_t* ccbSizesInBytes, uint32_t videoOutHandle,
    uint32_t displayBufferIndex, uint32_t flipMode, int64_t flipArg) {
    LOG_DEBUG(kSubmitLogClass, "called [buf = {}]", displayBufferIndex);
    // Runs on each call, before the checks and outside submission_mutex, so a submission that is
    // refused below has still triggered it.
    game_patches_on_flip();
    const SubmitArrays arrays{count, dcbGpuAddrs, dcbSizesInBytes, ccbGpuAddrs, ccbSizesInBytes};
    if (const auto error = CheckSubmitAndFlipArrays(arrays, GuestRangeMapped)) {
        LOG_ERROR(kSubmitLogClass, "{}", *error);
        return kSubmitErrorInvalidArgument;
    }
    std::scoped_lock lock{submission_mutex};
    WaitWorkRetired();
    // Cannot wrap: the checks have refused a count of 0, and have made sure the last DCB holds at
    // least the 64 dwords of the placeholder.
    const uint32_t last = count - 1;
    const std::span<uint32_t> last_dcb{reinterpret_cast<uint32_t*>(dcbGpuAddrs[last]),
                                       dcbSizesInBytes[last] / 4};
    // The patch must come before the hand-off, since the command processor may read the buffer as
    // soon as it has it. When VideoOut refuses, none of this call's buffers are submitted.
    if (const int32_t result =
            PatchFlipRequest(last_dcb, videoOutHandle, displayBufferIndex, flipMode, flipArg);
        result != 0) {
        return result;
    }
    GnmSubmitToProcessor(arrays);
    return 0;
}

int32_t sceGnmSubmitDone() {
    LOG_DEBUG(kSubmitLogClass, "called");
    std::scoped_lock lock{submission_mutex};
    WaitWorkRetired();
    const AmdGpu::Liverpool& processor = *command_processor;
    const bool queued = processor.queued_submissions.load(std::memory_order_acquire) != 0;
    const bool busy = processor.idle.load(std::memory_order_acquire) == 0;
    // Queued work always arms the wait; work that is merely still running does so only with the
    // switch on. With nothing queued and the processor idle the flag stays clear, so the next
    // submit does not wait. The switch is consulted only when the queue is empty and the processor
    // busy.
    if (queued || (busy && WorkRetiredWait())) {
        // Stored before NotifySubmitDone: if the notification led to an idle report first, a later
        // store would set the flag again after its clear and leave submitters waiting.
        retire_pending.store(true, std::memory_order_release);
    }
    command_processor->NotifySubmitDone();
    // The next submission opens a new frame and sends the frame-start table again.
    default_state_sent = false;
    return 0;
}

int32_t sceGnmAreSubmitsAllowed() {
    LOG_TRACE(kSubmitLogClass, "called");
    return retire_pending.load(std::memory_order_acquire) ? 0 : 1;
}

int32_t sceGnmBeginWorkload(uint32_t stream, uint64_t* workload) {
    if (workload == nullptr) {
        return 3;
    }
    // The id 1 is one that sceGnmEndWorkload accepts, being non-zero with its top four bits clear;
    // the 0 written for a refused stream makes it return 2.
    const bool accepted = stream < 16;
    *workload = accepted ? 1 : 0;
    return accepted ? 0 : 1;
}

void SetSubmitObserverForTesting(SubmitObserver observer) {
    g_submit_observer.store(observer, std::memory_order_release);
}

// Blocks while a submitter sits in the retire wait, because that thread holds submission_mutex.
void ResetSubmissionStateForTesting() {
    std::scoped_lock lock{submission_mutex};
    default_state_sent = false;
    retire_pending.store(false, std::memory_order_release);
    const char* value = std::getenv("DUSKREND_WORK_RETIRED");
    // A once_flag cannot be rearmed, so the variable is read again here and the cached value
    // overwritten directly.
    g_work_retired_wait = value == nullptr || value[0] != '0';
}

} // namespace Libraries::GnmDriver
