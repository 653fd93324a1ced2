#pragma once
// Finding rewrite sites in code and writing the rewrite table ("RGISA1").
#include <cstdint>
#include <vector>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace IsaTools {

struct CodeRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Every instruction of the rewrite's kinds in the code ranges (a linear sweep), with the method
// each can be patched with: a jump for sites of five bytes or more; for four-byte sites a jump
// that also carries the following instruction when that one can run anywhere and is no branch
// target, else a breakpoint; the half-precision conversions and operands the emulation cannot
// address (segment overrides, 32-bit addresses) are marked not emulable. Sorted by offset.
std::vector<IsaSiteRecord> ScanForIsaSites(const std::vector<uint8_t>& image,
                                           const std::vector<CodeRange>& code);

// The table file for `image`: header with the image's size and SHA-256, then the records.
std::vector<uint8_t> WriteIsaTable(const std::vector<uint8_t>& image,
                                   const std::vector<IsaSiteRecord>& sites, uint32_t header_word);

} // namespace IsaTools
