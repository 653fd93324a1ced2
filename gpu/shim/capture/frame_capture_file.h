#pragma once
// Writing a finished capture to its text file.
#include <cstdint>
#include <vector>

#include "gpu/shim/capture/frame_capture.h"

namespace FrameCapture {

// Writes "frame_<local time>_<number>.txt" into the capture folder and prints where it went, or
// the "cannot write" lines when the file cannot be opened, written or closed.
void WriteCaptureFile(const std::vector<Pass>& passes, uint64_t flip_address, uint32_t dropped,
                      uint32_t number);

} // namespace FrameCapture
