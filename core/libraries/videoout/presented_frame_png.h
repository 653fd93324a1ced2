#pragma once
// The PNG of each flipped display buffer when DUSKREND_CAPTURE_PNG names a file (see
// FrameCapture::PresentedFramePngPath): read from guest memory when the flip is prepared, after
// the frame's GPU work has written it back.
#include <cstdint>

namespace Libraries::VideoOut {

struct BufferAttribute;

// Nothing when the switch is unset; a tiled, unmapped or unknown-format buffer is reported
// once for each of the three kinds.
void WritePresentedFramePng(const BufferAttribute& attribute, uint64_t address);

} // namespace Libraries::VideoOut
