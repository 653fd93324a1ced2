#pragma once
// The parts of submission that read the game's bytes, free of locks and of the command
// processor: the checks of the command-buffer arrays and the rewrite of a flip placeholder.
#include <cstdint>
#include <optional>
#include <string>

namespace Libraries::GnmDriver {

// The four guest arrays of one submission, `count` entries each; the CCB arrays may be null.
struct SubmitArrays {
    uint32_t count;
    const uint64_t* dcb_addrs;
    const uint32_t* dcb_sizes;
    const uint64_t* ccb_addrs;
    const uint32_t* ccb_sizes;
};

// Whether all `bytes` (non-zero) from `address` lie in mapped guest memory.
using MappedQuery = bool (*)(uint64_t address, uint64_t bytes);

// The message of the first refused argument of a plain submission, or none.
std::optional<std::string> CheckSubmitArrays(const SubmitArrays& arrays, MappedQuery mapped);
// As above for a submit-and-flip, which also needs a last DCB that holds the placeholder.
std::optional<std::string> CheckSubmitAndFlipArrays(const SubmitArrays& arrays,
                                                    MappedQuery mapped);

// Rewrites the 64 dwords of a placeholder at `p` for the kind in its dword 1: the display
// buffer's label write to `label`, the flip marker NOP and the kind's own label or event.
void RewriteFlipPlaceholder(uint32_t* p, uint64_t label);

} // namespace Libraries::GnmDriver
