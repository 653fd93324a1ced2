#pragma once
// Runs command buffers through the graphics ring interpreter, its constant engine and the compute
// ring interpreter over a guest arena the harness maps below 1 TiB (the runtime's guest memory is
// replaced by the arena here). The GPU log and stops are caught: a stop must be one the
// interpreters are meant to make, and it ends only the run.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
// The same with a constant command buffer beside the DCB, run by the constant engine.
RunResult RunGraphicsWithCcb(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb,
                             bool with_rasterizer);
// Maps a compute ring of `ring_dwords` (a power of two) whose read pointer lies in the arena and
// runs `pieces` in order as its doorbells' pieces, so that a packet cut by a piece's end is
// carried into the next; each piece should be a buffer of its own, outside the arena.
RunResult RunComputePieces(const std::vector<std::span<const uint32_t>>& pieces,
                           uint32_t ring_dwords, bool with_rasterizer);
// Where the compute ring's read pointer lies.
inline constexpr uint64_t kReadPointer = kArenaBase + kArenaSize - 16;

} // namespace GraphicsRingFuzz
