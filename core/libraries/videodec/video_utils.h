#pragma once
// The NV12 frame-buffer layout the game expects, and the copy of a decoded picture into it.
#include <cstdint>

struct AVFrame;

namespace Libraries::Videodec {

struct Nv12Layout {
    uint32_t pitch;     // width rounded up to 64
    uint32_t rows;      // height rounded up to 16
    uint64_t chroma_offset;
    uint64_t total_size;
};

Nv12Layout Nv12LayoutFor(uint32_t width, uint32_t height);

// Copies an NV12 picture into `target`; rows past the picture's height repeat its last row.
// A target smaller than the layout stops the process: callers check the size first.
void CopyNV12Data(uint8_t* target, uint64_t target_size, const AVFrame& picture);

} // namespace Libraries::Videodec
