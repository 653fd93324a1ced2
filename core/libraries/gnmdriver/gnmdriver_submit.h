#pragma once
// Command-buffer submission: the game's draw and constant command buffers reach the command
// processor, paced by the frame's submit-done and the retire wait, with the frame-start default
// state in front and the flip placeholder of a submit-and-flip rewritten for VideoOut.
#include <cstdint>
#include <mutex>
#include <span>

namespace Libraries::GnmDriver {

inline constexpr int32_t kSubmitErrorInvalidArgument = static_cast<int32_t>(0x80D11000);

// Arrays of `count` entries in guest memory; the CCB arrays may be null. 0 or 0x80D11000.
int32_t sceGnmSubmitCommandBuffers(uint32_t count, const uint64_t* dcbGpuAddrs,
                                   const uint32_t* dcbSizesInBytes, const uint64_t* ccbGpuAddrs,
                                   const uint32_t* ccbSizesInBytes);
int32_t sceGnmSubmitCommandBuffersForWorkload(uint64_t workload, uint32_t count,
                                              const uint64_t* dcbGpuAddrs,
                                              const uint32_t* dcbSizesInBytes,
                                              const uint64_t* ccbGpuAddrs,
                                              const uint32_t* ccbSizesInBytes);
// As the plain submit, the last DCB ending with the 64-dword flip placeholder; VideoOut's code
// when it refuses the flip.
int32_t sceGnmSubmitAndFlipCommandBuffers(uint32_t count, const uint64_t* dcbGpuAddrs,
                                          const uint32_t* dcbSizesInBytes,
                                          const uint64_t* ccbGpuAddrs,
                                          const uint32_t* ccbSizesInBytes, uint32_t videoOutHandle,
                                          uint32_t displayBufferIndex, uint32_t flipMode,
                                          int64_t flipArg);
int32_t sceGnmSubmitAndFlipCommandBuffersForWorkload(
    uint64_t workload, uint32_t count, const uint64_t* dcbGpuAddrs,
    const uint32_t* dcbSizesInBytes, const uint64_t* ccbGpuAddrs, const uint32_t* ccbSizesInBytes,
    uint32_t videoOutHandle, uint32_t displayBufferIndex, uint32_t flipMode, int64_t flipArg);
// Closes the frame: arms the retire wait and lets the command processor flush. Always 0.
int32_t sceGnmSubmitDone();
// 1 while no retire is pending, else 0.
int32_t sceGnmAreSubmitsAllowed();
// 3 for a null pointer; stream below 16: writes 1, returns 0; else writes 0, returns 1.
int32_t sceGnmBeginWorkload(uint32_t stream, uint64_t* workload);

// Which flip placeholder the game's library wrote (its first body dword).
enum class FlipPlaceholderKind : uint32_t {
    FlipOnly = 0x68750777,
    FlipWithLabel = 0x68750778,
    FlipWithInterrupt = 0x68750780,
    FlipWithInterruptLabel = 0x68750781,
};
inline constexpr uint32_t kFlipPlaceholderHeader = 0xC03E1000;
inline constexpr uint32_t kFlipPlaceholderDwords = 64;
// The first body dword of the NOP the patch leaves behind; the interpreter raises GfxFlip there.
inline constexpr uint32_t PatchedFlipMarker = 0x68750776;

// Rewrites the placeholder in the last 64 dwords of `dcb` after VideoOut accepted the flip;
// returns 0, or VideoOut's code with the buffer untouched. A missing placeholder, a misaligned
// label, buffer index 0xFFFFFFFF or a failed label query stop the process.
int32_t PatchFlipRequest(std::span<uint32_t> dcb, uint32_t videoOutHandle,
                         uint32_t displayBufferIndex, uint32_t flipMode, int64_t flipArg);

// Waits while a retire is pending; called with submission_mutex held.
void WaitWorkRetired();

// Module state of the submissions.
extern std::mutex submission_mutex;
// The frame-start state went out since the last sceGnmSubmitDone; only touched under the mutex.
extern bool default_state_sent;

// Called with every span pair just before it is handed to the command processor (tests).
using SubmitObserver = void (*)(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb);
void SetSubmitObserverForTesting(SubmitObserver observer);
// Forgets the frame's state and the cached DUSKREND_WORK_RETIRED switch (tests).
void ResetSubmissionStateForTesting();

} // namespace Libraries::GnmDriver
