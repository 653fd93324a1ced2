#pragma once
// Stand-ins for what the VideoOut driver needs of neighbours that are not built yet (the frame
// capture and the per-flip statistics) or not attached (a driver made without the command
// processor, in tests). Each says so once in the GPU log when first reached.
#include <cstdint>

#include "common/unique_function.h"

namespace Libraries::VideoOut {

// The command processor's SendCommand for a driver without one: runs the command on one queue
// thread, in order.
void PendingSendCommand(Common::UniqueFunction<void> command);
// The frame capture's set of display buffers and its per-flip trigger.
void PendingFrameCaptureRegisterDisplayBuffer(uint64_t address);
void PendingFrameCapturePollTrigger(uint64_t address);
// The frame statistics' per-flip entry.
void PendingFrameStatsOnFlip();

} // namespace Libraries::VideoOut
