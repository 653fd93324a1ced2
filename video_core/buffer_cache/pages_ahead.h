#pragma once
// Host pages of a mapped ring made resident ahead of its write head, a chunk at a time: one
// madvise(MADV_POPULATE_WRITE) costs far less than the page faults of the head meeting each
// page on its own. Where the host refuses (an older kernel, memory that is no plain shared or
// private mapping) nothing is done, and the head faults its pages in as before.
#include <cstdint>

namespace VideoCore {

class PagesAhead {
public:
    PagesAhead() = default;
    // `base` is the mapping's start; `chunk` (whole pages; 0 switches it off) the bytes made
    // resident at a time.
    void Reset(uint8_t* base, uint64_t size, uint64_t chunk);
    // The head writes below `end`: the pages up to a chunk past it are made resident.
    void Reach(uint64_t end) {
        if (chunk != 0 && end + chunk > populated && populated < size) {
            Grow(end);
        }
    }
    // Bytes from the start made resident so far.
    uint64_t Populated() const { return populated; }
    // Calls that populated pages, and whether the host still takes them.
    uint64_t Calls() const { return calls; }
    bool Working() const { return chunk != 0; }

private:
    void Grow(uint64_t end);

    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t chunk = 0;
    uint64_t populated = 0;
    uint64_t calls = 0;
};

} // namespace VideoCore
