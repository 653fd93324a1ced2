#pragma once
// Runs command buffers through the graphics ring interpreter over a guest arena the harness maps
// below 1 TiB (the runtime's guest memory is replaced by the arena here). The GPU log and stops
// are caught: a stop must be one the interpreter is meant to make, and it ends only the run.
#include <cstddef>
#include <cstdint>
#include <string>

namespace GraphicsRingFuzz {

// The arena: every packet address inside it is mapped, everything else is not.
// Low enough for AddressSanitizer's low memory, which ends at 2 GiB.
inline constexpr uint64_t kArenaBase = 0x50000000ull;
inline constexpr uint64_t kArenaSize = 0x100000;

struct RunResult {
    bool stopped = false;      // ended by one of the interpreter's own stops
    std::string stop_message;  // the stop's message
    size_t error_lines = 0;    // error lines written during the run
};

// Maps the arena (once) and clears it: type-2 fillers in its first 4 KiB, zero after.
void ResetArena();
// Interprets the buffer (which must lie outside the arena), with or without a recording
// rasterizer whose draw pipe holds operations. Aborts on a stop the interpreter must not make.
RunResult RunGraphics(const uint32_t* dcb, size_t dwords, bool with_rasterizer);

} // namespace GraphicsRingFuzz
