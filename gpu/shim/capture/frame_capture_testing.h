#pragma once
// Test hooks of the frame capture, apart from frame_capture.h so that the hook sites do not see
// them.
#include <vector>

#include "gpu/shim/capture/frame_capture.h"

namespace FrameCapture {

// Back to a fresh process: Idle, no passes or pending lists, the trigger variable unread, the
// file counter 0. The display-buffer registry is kept unless clear_registry.
void ResetForTesting(bool clear_registry = false);
const std::vector<Pass>& PassesForTesting();
size_t PendingTexturesForTesting();
size_t PendingBufferTextsForTesting();
uint32_t FileCounterForTesting();

} // namespace FrameCapture
