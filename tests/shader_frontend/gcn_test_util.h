#pragma once
// Helpers of the decoder tests: assembler listings, text normalisation and child processes.
#include <cstdint>
#include <string>
#include <vector>

namespace GcnTest {

// One instruction of an llvm-mc or llc listing.
struct ListingLine {
    std::string text;           // the assembler's own text of the instruction
    std::vector<uint32_t> words; // its encoding
    size_t bytes = 0;           // encoding length (fixups count as bytes)
    std::string label;          // label defined right before it, if any
};

// Reads "<text> ; encoding: [0x..,...]" lines. Fixup bytes ("A") read as zero.
std::vector<ListingLine> ReadListing(const std::string& path);

// Canonical text for comparing the decoder's notation with the assembler's: spacing,
// register ranges reduced to their first register, 64-bit vcc/exec named by their low half,
// the e32 suffix dropped, and the assembler's alternative spellings of a few opcodes mapped
// to this decoder's names.
std::string Normalize(const std::string& text);

// Moves a VOP3 instruction of the gfx10 encoding (bits 31:26 = 110101, 10-bit opcode at
// bits 16-25) to the decoder's VOP3 layout (110100, opcode bits 17-25 and tenth bit 16).
// Returns false when the word uses op_sel or clamp, whose bits the two layouts place apart.
bool TranscodeGfx10Vop3(uint32_t* first_word);

struct CommandResult {
    int exit_code = -1;
    std::string output; // stdout and stderr together
};
CommandResult RunCommand(const std::string& command);

} // namespace GcnTest
