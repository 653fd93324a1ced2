// The submission exports: argument checks before any lock, the retire wait, the frame-start
// state, the flip placeholder patch, and the hand-off of span pairs to the command processor.
#include "core/libraries/gnmdriver/gnmdriver_submit.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/default_state_packets.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/pending_videoout_flip.h"
#include "runtime/game/game_patches.h"
#include "runtime/hle/gpu_neo_mode.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

std::mutex submission_mutex;
bool default_state_sent = false;

namespace {

constexpr const char* kSubmitLogClass = "Lib.GnmDriver";
// 2^20 - 1 dwords is the largest command buffer.
constexpr uint32_t kMaxCommandBufferBytes = 0x3FFFFD;
constexpr uint32_t kLabelQueryAnswer = 16;

std::atomic<SubmitObserver> g_submit_observer{nullptr};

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

struct SubmitArrays {
    uint32_t count;
    const uint64_t* dcb_addrs;
    const uint32_t* dcb_sizes;
    const uint64_t* ccb_addrs;
    const uint32_t* ccb_sizes;
};

bool SpanIsMapped(uint64_t address, uint32_t size_bytes) {
    const uint64_t bytes = size_bytes & ~3u; // a trailing partial dword is never read
    return bytes == 0 || (address != 0 && clamp_to_mapped(address, bytes) == bytes);
}

// The per-index checks both exports share; the message of the first failure.
std::optional<std::string> CheckEntries(const SubmitArrays& a) {
    for (uint32_t i = 0; i < a.count; ++i) {
        const uint32_t dcb_size = a.dcb_sizes[i];
        if (dcb_size == 0) {
            return fmt::format("Submitting a null DCB {}", i);
        }
        if (dcb_size >= kMaxCommandBufferBytes) {
            return fmt::format("dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               dcb_size);
        }
        if (a.ccb_sizes != nullptr && a.ccb_sizes[i] >= kMaxCommandBufferBytes) {
            return fmt::format("ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                               a.ccb_sizes[i]);
        }
        // An unmapped buffer would only fault later, on the command-processor thread.
        if (!SpanIsMapped(a.dcb_addrs[i], dcb_size)) {
            return fmt::format("dcbGpuAddrs[{}] ({:#x}) is not in mapped memory", i,
                               a.dcb_addrs[i]);
        }
        if (a.ccb_sizes != nullptr && !SpanIsMapped(a.ccb_addrs[i], a.ccb_sizes[i])) {
            return fmt::format("ccbGpuAddrs[{}] ({:#x}) is not in mapped memory", i,
                               a.ccb_addrs[i]);
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckSubmit(const SubmitArrays& a) {
    if (a.dcb_addrs == nullptr || a.dcb_sizes == nullptr) {
        return std::string("dcbGpuAddrs and dcbSizesInBytes must not be NULL");
    }
    // Without its addresses a CCB size would make the constant engine read a null span.
    if (a.ccb_sizes != nullptr && a.ccb_addrs == nullptr) {
        return std::string("ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
    }
    return CheckEntries(a);
}

std::optional<std::string> CheckSubmitAndFlip(const SubmitArrays& a) {
    if (a.dcb_addrs == nullptr) {
        return std::string("dcbGpuAddrs must not be NULL");
    }
    if (a.dcb_sizes == nullptr) {
        return std::string("dcbSizesInBytes must not be NULL");
    }
    if (a.ccb_sizes != nullptr && a.ccb_addrs == nullptr) {
        return std::string("ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
    }
    if (auto error = CheckEntries(a)) {
        return error;
    }
    // No placeholder to patch: refused before any lock, nothing written before the buffer.
    if (a.count == 0) {
        return std::string("Submitting a flip without a DCB");
    }
    const uint32_t last_size = a.dcb_sizes[a.count - 1];
    if (last_size / 4 < kFlipPlaceholderDwords) {
        return fmt::format("dcbSizesInBytes[{}] ({}) cannot hold the flip placeholder",
                           a.count - 1, last_size);
    }
    return std::nullopt;
}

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
    if (const SubmitObserver observer = g_submit_observer.load(std::memory_order_acquire)) {
        observer(dcb, ccb);
    }
    command_processor->SubmitGraphics(dcb, ccb);
}

const uint32_t* GuestWords(uint64_t address) {
    return reinterpret_cast<const uint32_t*>(address);
}

// Called with submission_mutex held.
void WaitWorkRetired() {
    std::unique_lock lock{retire_mutex};
    retire_condition.wait(lock, [] { return !retire_pending.load(std::memory_order_acquire); });
}

// Called with submission_mutex held, after the checks.
void GnmSubmitToProcessor(const SubmitArrays& a) {
    if (!default_state_sent) {
        SubmitPair(FrameStartTable(), {});
        default_state_sent = true;
    }
    for (uint32_t i = 0; i < a.count; ++i) {
        const std::span<const uint32_t> dcb{GuestWords(a.dcb_addrs[i]), a.dcb_sizes[i] / 4};
        std::span<const uint32_t> ccb;
        if (a.ccb_addrs != nullptr) {
            const uint32_t words = a.ccb_sizes != nullptr ? a.ccb_sizes[i] / 4 : 0;
            ccb = {GuestWords(a.ccb_addrs[i]), words};
        }
        SubmitPair(dcb, ccb);
    }
}

constexpr uint32_t kWriteDataHeader = 0xC0033700; // IT_WRITE_DATA, 4 body dwords
constexpr uint32_t kWriteDataToMemory = 0x500;
constexpr uint32_t kEventWriteEopHeader = 0xC0044700; // IT_EVENT_WRITE_EOP, 5 body dwords

constexpr uint32_t FlipNopHeader(uint32_t body_dwords) {
    return 0xC0001000 | (body_dwords - 1) << 16;
}

} // namespace

int32_t PatchFlipRequest(std::span<uint32_t> dcb, uint32_t videoOutHandle,
                         uint32_t displayBufferIndex, uint32_t flipMode, int64_t flipArg) {
    ASSERT_MSG(dcb.size() >= kFlipPlaceholderDwords, "Can't find `prepareFlip` packet");
    uint32_t* const p = dcb.data() + dcb.size() - kFlipPlaceholderDwords;
    ASSERT_MSG(p[0] == kFlipPlaceholderHeader, "Can't find `prepareFlip` packet");
    const uint32_t kind = p[1];
    const uint32_t a = p[2];
    const uint32_t b = p[3];
    const uint32_t c = p[4];
    const uint32_t d = p[5];
    const uint32_t e = p[6];
    ASSERT_MSG(kind != static_cast<uint32_t>(FlipPlaceholderKind::FlipWithLabel) || (a & 3) == 0,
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
    const uint64_t label = (label_array + uint64_t{displayBufferIndex} * 8) & ~uint64_t{3};

    p[0] = kWriteDataHeader;
    p[1] = kWriteDataToMemory;
    p[2] = static_cast<uint32_t>(label);
    p[3] = static_cast<uint32_t>(label >> 32);
    p[4] = 1;
    switch (static_cast<FlipPlaceholderKind>(kind)) {
    case FlipPlaceholderKind::FlipOnly:
        p[5] = FlipNopHeader(58);
        p[6] = PatchedFlipMarker;
        break;
    case FlipPlaceholderKind::FlipWithLabel:
        p[5] = FlipNopHeader(53);
        p[6] = PatchedFlipMarker;
        p[59] = kWriteDataHeader;
        p[60] = kWriteDataToMemory;
        p[61] = a & ~3u;
        p[62] = b;
        p[63] = c;
        break;
    case FlipPlaceholderKind::FlipWithInterrupt:
    case FlipPlaceholderKind::FlipWithInterruptLabel: {
        const bool with_label = kind ==
                                static_cast<uint32_t>(FlipPlaceholderKind::FlipWithInterruptLabel);
        p[5] = FlipNopHeader(52);
        p[6] = PatchedFlipMarker;
        p[58] = kEventWriteEopHeader;
        p[59] = kWriteDataToMemory + (d & 0x3F) + ((e & 0x3F) << 12);
        p[60] = with_label ? a & ~3u : 0;
        p[61] = with_label ? (b & 0xFFFF) | 0x22000000 : 0x01000000;
        p[62] = with_label ? c : 0;
        p[63] = 0;
        break;
    }
    default:
        // An unknown kind keeps its body: only the label write is rewritten.
        break;
    }
    return 0;
}

int32_t sceGnmSubmitCommandBuffers(uint32_t count, const uint64_t* dcbGpuAddrs,
                                   const uint32_t* dcbSizesInBytes, const uint64_t* ccbGpuAddrs,
                                   const uint32_t* ccbSizesInBytes) {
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
    if (const auto error = CheckSubmit(arrays)) {
        LOG_ERROR(kSubmitLogClass, "{}", *error);
        return kSubmitErrorInvalidArgument;
    }
    std::scoped_lock lock{submission_mutex};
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
    game_patches_on_flip();
    const SubmitArrays arrays{count, dcbGpuAddrs, dcbSizesInBytes, ccbGpuAddrs, ccbSizesInBytes};
    if (const auto error = CheckSubmitAndFlip(arrays)) {
        LOG_ERROR(kSubmitLogClass, "{}", *error);
        return kSubmitErrorInvalidArgument;
    }
    std::scoped_lock lock{submission_mutex};
    WaitWorkRetired();
    const uint32_t last = count - 1;
    const std::span<uint32_t> last_dcb{reinterpret_cast<uint32_t*>(dcbGpuAddrs[last]),
                                       dcbSizesInBytes[last] / 4};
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
    if (queued || (busy && WorkRetiredWait())) {
        retire_pending.store(true, std::memory_order_release);
    }
    command_processor->NotifySubmitDone();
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
    const bool accepted = stream < 16;
    *workload = accepted ? 1 : 0;
    return accepted ? 0 : 1;
}

void SetSubmitObserverForTesting(SubmitObserver observer) {
    g_submit_observer.store(observer, std::memory_order_release);
}

void ResetSubmissionStateForTesting() {
    std::scoped_lock lock{submission_mutex};
    default_state_sent = false;
    retire_pending.store(false, std::memory_order_release);
    const char* value = std::getenv("DUSKREND_WORK_RETIRED");
    g_work_retired_wait = value == nullptr || value[0] != '0';
}

} // namespace Libraries::GnmDriver
