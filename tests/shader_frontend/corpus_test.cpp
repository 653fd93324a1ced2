// The decoder against the assembler: every instruction of the corpus listings must decode to
// the assembler's own text, with the assembler's length.
#include <cctype>
#include <regex>
#include <set>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"
#include "tests/shader_frontend/gcn_test_util.h"
#include "tools/gcn_dis/gcn_format.h"

namespace {

using namespace Shader;

std::string CorpusPath(const char* name) {
    return std::string(GCN_CORPUS_DIR) + "/" + name;
}

// With gfx10 set, the first word of each line is rewritten in place before anything decodes it, so
// callers get words in the encoding this decoder reads, while line.text stays as the assembler
// wrote it. A failed rewrite is reported with the line's text and loading goes on.
std::vector<GcnTest::ListingLine> LoadListing(const char* name, bool gfx10) {
    auto lines = GcnTest::ReadListing(CorpusPath(name));
    for (auto& line : lines) {
        // Taking the address of words[0] needs at least one word, so a line without words is
        // passed over.
        if (gfx10 && !line.words.empty()) {
            EXPECT_TRUE(GcnTest::TranscodeGfx10Vop3(&line.words[0])) << line.text;
        }
    }
    return lines;
}

// Decodes every line, compares text and length; returns the opcodes seen.
std::set<GcnOpcode> CheckListing(const char* name, bool gfx10, size_t min_lines) {
    const auto lines = LoadListing(name, gfx10);
    // Without a minimum, an empty listing would pass, since the loop below would check nothing. A
    // min_lines of 0 switches this guard off for a caller that only wants the opcodes.
    EXPECT_GE(lines.size(), min_lines) << "listing " << name << " is missing or short";
    std::set<GcnOpcode> seen;
    GcnDecoder decoder;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        GcnCodeSlice code(line.words);
        const GcnInstruction inst = decoder.decodeInstruction(code);
        // Two separate checks: the length stored in the instruction must equal the listing's byte
        // count, and the slice must have no words left over.
        EXPECT_EQ(inst.length, line.bytes);
        EXPECT_TRUE(code.atEnd());
        EXPECT_EQ(GcnTest::Normalize(Disassembler::FormatInstruction(inst)),
                  GcnTest::Normalize(line.text));
        seen.insert(inst.opcode);
    }
    return seen;
}

TEST(GcnCorpus, BonaireListingDecodesToTheAssemblyText) {
    CheckListing("ci.lst", false, 1000);
}

TEST(GcnCorpus, PackedSdwaDppAnd16BitListingDecodesToTheAssemblyText) {
    CheckListing("gfx10.lst", true, 100);
}

// Special registers in the register fields of SMRD, MUBUF, MTBUF and MIMG print by their names
// (vcc, tma, ttmp[4:7], ...): compared as the assembler prints them, without the folding of
// register ranges and names that the other listings go through.
TEST(GcnCorpus, SpecialRegistersInMemoryFieldsPrintByName) {
    const auto lines = LoadListing("special_registers.lst", false);
    ASSERT_GE(lines.size(), 15u) << "listing special_registers.lst is missing or short";
    static const std::regex kSpace(R"(\s+)");
    // Turns each run of whitespace into one space and trims both ends, so "  a \t b " becomes "a
    // b". Blank text has to return early, because substr would throw when given npos as its start.
    const auto squeeze = [](const std::string& text) {
        const std::string s = std::regex_replace(text, kSpace, " ");
        const size_t first = s.find_first_not_of(' ');
        return first == std::string::npos ? std::string{}
                                          : s.substr(first, s.find_last_not_of(' ') - first + 1);
    };
    GcnDecoder decoder;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        GcnCodeSlice code(line.words);
        const GcnInstruction inst = decoder.decodeInstruction(code);
        EXPECT_EQ(squeeze(Disassembler::FormatInstruction(inst)), squeeze(line.text));
    }
}

// Every opcode with a complete record in its own encoding's table is in the corpus, except
// those the assembler cannot produce in this decoder's encoding.
TEST(GcnCorpus, CoversEveryOpcodeOfEveryEncoding) {
    // The minimum of 0 leaves listing size to the tests above; here the coverage check itself
    // shows what is absent.
    std::set<GcnOpcode> seen = CheckListing("ci.lst", false, 0);
    seen.merge(CheckListing("gfx10.lst", true, 0));
    const std::set<GcnOpcode> not_assemblable = {
        GcnOpcode::S_MOV_FED_B32, GcnOpcode::V_MOV_FED_B32, // not in the assembler
        GcnOpcode::V_MAD_F16,                               // dropped by later generations
        GcnOpcode::V_SUB_CO_U32,                            // VOP3b there, VOP3a here
    };
    struct Range {
        GcnEncoding encoding;
        uint32_t first, last;
    };
    // Both bounds are inclusive numeric values of GcnOpcode, and each range starts right after the
    // previous one ends. Renumbering the enum means updating these bounds, or an opcode is looked
    // up under the wrong encoding.
    const Range ranges[] = {
        {GcnEncoding::SOP2, 0, 44},       {GcnEncoding::SOPK, 45, 66},
        {GcnEncoding::SOP1, 67, 120},     {GcnEncoding::SOPC, 121, 137},
        {GcnEncoding::SOPP, 138, 164},    {GcnEncoding::VOPC, 165, 412},
        {GcnEncoding::VOP2, 413, 472},    {GcnEncoding::VOP1, 473, 558},
        {GcnEncoding::VOP3, 559, 1582},   {GcnEncoding::VINTRP, 1583, 1585},
        {GcnEncoding::SMRD, 1586, 1617},  {GcnEncoding::DS, 1618, 1873},
        {GcnEncoding::MUBUF, 1874, 1987}, {GcnEncoding::MTBUF, 1988, 1995},
        {GcnEncoding::MIMG, 1996, 2107},  {GcnEncoding::EXP, 2108, 2108},
        {GcnEncoding::VOP3P, 2109, 2143},
    };
    size_t covered = 0;
    for (const Range& r : ranges) {
        for (uint32_t v = r.first; v <= r.last; ++v) {
            const auto op = static_cast<GcnOpcode>(v);
            // Values without a name are skipped first, so the format table is consulted only for
            // named opcodes that the assembler can produce.
            if (GetOpcodeName(v).empty() || not_assemblable.contains(op) ||
                !InstructionFormat(r.encoding, FormatIndex(r.encoding, v)).IsComplete()) {
                continue;
            }
            EXPECT_TRUE(seen.contains(op)) << GetOpcodeName(v) << " is not in the corpus";
            ++covered;
        }
    }
    // Guards against a pass by omission: if nearly all opcodes were skipped above, the loop would
    // have almost nothing to fail on.
    EXPECT_GT(covered, 800u);
}

// Derives the opcode name the decoder's error prints from a listing line: the first word of the
// normalized text, without an "_e64" suffix, in upper case. A mnemonic v_add_f32_e64 gives
// V_ADD_F32; a line without operands has no space and is taken whole.
std::string ExpectedName(std::string text) {
    text = GcnTest::Normalize(text);
    std::string name = text.substr(0, text.find(' '));
    if (name.ends_with("_e64")) {
        name.resize(name.size() - 4);
    }
    for (char& c : name) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

void CheckIncomplete(const char* name, bool gfx10, size_t min_lines) {
    const auto lines = LoadListing(name, gfx10);
    // Leaves only this helper, so the caller still goes on to its next listing.
    ASSERT_GE(lines.size(), min_lines) << "listing " << name << " is missing or short";
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        const std::string pattern = "Assertion Failed!.*Instruction format table incomplete for "
                                    "opcode [0-9]+ \\(" + ExpectedName(line.text) +
                                    ", encoding = 0x[0-9a-f]+\\)";
        // The decode runs in a child process, which lets each line end its own process and the
        // loop continue. Both the exit code 23 and the message naming this line's opcode are
        // required; a decode that returns normally fails the test.
        EXPECT_EXIT(
            {
                GcnDecoder decoder;
                GcnCodeSlice code(line.words);
                decoder.decodeInstruction(code);
            },
            testing::ExitedWithCode(23), pattern);
    }
}

TEST(GcnCorpusDeathTest, UnsupportedOpcodesStopNamingTheOpcode) {
    CheckIncomplete("incomplete.lst", false, 19);
    CheckIncomplete("incomplete_gfx10.lst", true, 5);
}

} // namespace
