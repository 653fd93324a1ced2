// Decoding into a reused record must leave it equal, field for field, to a fresh decode of the
// same words, whatever instruction the record held before.
#include <bit>
#include <random>
#include <string>
#include <type_traits>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "tests/shader_frontend/gcn_test_util.h"

namespace {

using namespace Shader;

// Fields compared by their bits: a float by its bit pattern, an enum by its value.
template <typename T>
uint64_t Bits(T value) {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<uint32_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

#define DUSKREND_FIELD(slot, field)                                                                \
    if (Bits(got.field) != Bits(want.field)) {                                                     \
        return fmt::format("{}{}: {:#x} vs {:#x}", slot, #field, Bits(got.field),                 \
                           Bits(want.field));                                                      \
    }

// The first field that differs, as "field: got vs want"; empty when every field is equal.
// Padding bytes are not fields and are not compared.
std::string OperandDifference(const char* slot, const GcnOperand& got, const GcnOperand& want) {
    DUSKREND_FIELD(slot, kind);
    DUSKREND_FIELD(slot, type);
    DUSKREND_FIELD(slot, neg);
    DUSKREND_FIELD(slot, neg_hi);
    DUSKREND_FIELD(slot, abs);
    DUSKREND_FIELD(slot, sext);
    DUSKREND_FIELD(slot, clamp);
    DUSKREND_FIELD(slot, multiplier);
    DUSKREND_FIELD(slot, op_sel);
    DUSKREND_FIELD(slot, op_sel_hi);
    DUSKREND_FIELD(slot, sdwa_unused);
    DUSKREND_FIELD(slot, sdwa_sel);
    DUSKREND_FIELD(slot, dpp.has_value());
    DUSKREND_FIELD(slot, dpp.value_or(DppControl{}).raw);
    DUSKREND_FIELD(slot, code);
    return {};
}

std::string RecordDifference(const GcnInstruction& got, const GcnInstruction& want) {
    DUSKREND_FIELD("", opcode);
    DUSKREND_FIELD("", encoding);
    DUSKREND_FIELD("", op_class);
    DUSKREND_FIELD("", category);
    DUSKREND_FIELD("", control);
    DUSKREND_FIELD("", length);
    DUSKREND_FIELD("", src_count);
    DUSKREND_FIELD("", dst_count);
    static constexpr const char* kSrc[] = {"src[0].", "src[1].", "src[2].", "src[3]."};
    static constexpr const char* kDst[] = {"dst[0].", "dst[1]."};
    for (size_t i = 0; i < got.src.size(); ++i) {
        if (std::string diff = OperandDifference(kSrc[i], got.src[i], want.src[i]); !diff.empty()) {
            return diff;
        }
    }
    for (size_t i = 0; i < got.dst.size(); ++i) {
        if (std::string diff = OperandDifference(kDst[i], got.dst[i], want.dst[i]); !diff.empty()) {
            return diff;
        }
    }
    return {};
}

#undef DUSKREND_FIELD

struct Decoded {
    GcnInstruction inst;
    size_t words = 0;
};

Decoded DecodeFresh(GcnDecoder& decoder, const std::vector<uint32_t>& words) {
    GcnCodeSlice code(words);
    Decoded d{decoder.decodeInstruction(code), 0};
    d.words = static_cast<size_t>(code.cursor - words.data());
    return d;
}

size_t DecodeInto(GcnDecoder& decoder, const std::vector<uint32_t>& words, GcnInstruction& inst) {
    GcnCodeSlice code(words);
    decoder.decodeInstruction(code, inst);
    return static_cast<size_t>(code.cursor - words.data());
}

// Every listing instruction with its words, in the decoder's layout.
std::vector<GcnTest::ListingLine> LoadCorpus() {
    std::vector<GcnTest::ListingLine> all;
    const std::pair<const char*, bool> listings[] = {
        {"ci.lst", false}, {"gfx10.lst", true}, {"special_registers.lst", false}};
    for (const auto& [name, gfx10] : listings) {
        auto lines = GcnTest::ReadListing(std::string(GCN_CORPUS_DIR) + "/" + name);
        EXPECT_FALSE(lines.empty()) << "listing " << name << " is missing";
        for (auto& line : lines) {
            if (line.words.empty()) {
                continue;
            }
            if (gfx10) {
                EXPECT_TRUE(GcnTest::TranscodeGfx10Vop3(&line.words[0])) << line.text;
            }
            all.push_back(std::move(line));
        }
    }
    return all;
}

// DPP instructions log their control on every decode; the tests below decode thousands.
class QuietStderr {
public:
    QuietStderr() { testing::internal::CaptureStderr(); }
    ~QuietStderr() { testing::internal::GetCapturedStderr(); }
};

// Every ordered pair of corpus instructions: the second decoded into the record the first
// left behind (VOP3 modifiers, SDWA selects, DPP controls, literals, extra operand slots).
TEST(GcnDecodeIntoRecord, EveryCorpusPairEqualsAFreshDecode) {
    const auto lines = LoadCorpus();
    ASSERT_GT(lines.size(), 1300u);
    QuietStderr quiet;
    GcnDecoder decoder;
    std::vector<Decoded> fresh;
    for (const auto& line : lines) {
        fresh.push_back(DecodeFresh(decoder, line.words));
    }
    size_t failures = 0;
    for (size_t prev = 0; prev < lines.size() && failures < 10; ++prev) {
        for (size_t next = 0; next < lines.size() && failures < 10; ++next) {
            GcnInstruction inst;
            DecodeInto(decoder, lines[prev].words, inst);
            const size_t words = DecodeInto(decoder, lines[next].words, inst);
            const std::string diff = RecordDifference(inst, fresh[next].inst);
            if (!diff.empty() || words != fresh[next].words) {
                ++failures;
                ADD_FAILURE() << lines[next].text << " after " << lines[prev].text << ": " << diff
                              << " (words " << words << " vs " << fresh[next].words << ")";
            }
        }
    }
}

// A fresh record (what a list of records grows by) decodes like the by-value call.
TEST(GcnDecodeIntoRecord, DefaultRecordEqualsAFreshDecode) {
    QuietStderr quiet;
    GcnDecoder decoder;
    for (const auto& line : LoadCorpus()) {
        GcnInstruction inst;
        const size_t words = DecodeInto(decoder, line.words, inst);
        const Decoded want = DecodeFresh(decoder, line.words);
        EXPECT_EQ(RecordDifference(inst, want.inst), "") << line.text;
        EXPECT_EQ(words, want.words) << line.text;
    }
}

// Bits of the first word that fix the encoding and the opcode; the rest are operand fields.
uint32_t FixedBits(GcnEncoding encoding) {
    switch (encoding) {
    case GcnEncoding::SOP2:
    case GcnEncoding::SOPK: return 0xFF800000u;
    case GcnEncoding::SOP1: return 0xFF80FF00u;
    case GcnEncoding::SOPC:
    case GcnEncoding::SOPP:
    case GcnEncoding::VOP3:
    case GcnEncoding::VOP3P: return 0xFFFF0000u;
    case GcnEncoding::SMRD: return 0xFFC00000u;
    case GcnEncoding::VINTRP: return 0xFC030000u;
    case GcnEncoding::VOP2: return 0xFE000000u;
    case GcnEncoding::VOPC: return 0xFFFE0000u;
    case GcnEncoding::VOP1: return 0xFE01FE00u;
    case GcnEncoding::DS:
    case GcnEncoding::MUBUF:
    case GcnEncoding::MIMG: return 0xFFFC0000u;
    case GcnEncoding::MTBUF: return 0xFC070000u;
    case GcnEncoding::EXP: return 0xFC000000u;
    }
    return 0xFFFFFFFFu;
}

// A DPP control the decoder accepts, for bits 8-16 of every trailing word: a trailing word
// may be read as a DPP word, and a malformed control stops the decoder.
uint32_t ValidDppControl(std::mt19937& rng) {
    static constexpr uint32_t kRowOps[] = {0x100, 0x110, 0x120};
    const uint32_t pick = rng() % 8;
    if (pick < 4) {
        return rng() & 0xFF; // quad permute
    }
    if (pick < 7) {
        return kRowOps[pick - 4] | (1 + rng() % 15); // row shift left/right, rotate right
    }
    return 0x140 | (rng() & 1); // row mirror, half mirror
}

// A million instructions: corpus opcodes with random operand fields and random trailing words,
// each decoded into the record the previous one left behind.
TEST(GcnDecodeIntoRecord, RandomOperandFieldsEqualAFreshDecode) {
    const auto lines = LoadCorpus();
    ASSERT_FALSE(lines.empty());
    QuietStderr quiet;
    std::mt19937 rng(20261214);
    GcnDecoder decoder;
    GcnInstruction reused;
    std::vector<uint32_t> words(4);
    size_t failures = 0;
    for (int i = 0; i < 1'000'000 && failures < 10; ++i) {
        const auto& line = lines[rng() % lines.size()];
        const uint32_t first = line.words[0];
        const uint32_t fixed = FixedBits(ClassifyEncoding(first));
        words[0] = (first & fixed) | (rng() & ~fixed);
        size_t w = 1;
        if (static_cast<uint32_t>(ClassifyEncoding(first)) >=
            static_cast<uint32_t>(GcnEncoding::VOP3P)) {
            words[w++] = rng(); // second word of an eight-byte encoding
        }
        for (; w < words.size(); ++w) {
            words[w] = (rng() & ~(0x1FFu << 8)) | (ValidDppControl(rng) << 8);
        }
        const Decoded want = DecodeFresh(decoder, words);
        const size_t consumed = DecodeInto(decoder, words, reused);
        const std::string diff = RecordDifference(reused, want.inst);
        if (!diff.empty() || consumed != want.words) {
            ++failures;
            ADD_FAILURE() << fmt::format("{:#010x} {:#010x} {:#010x} {:#010x} (from {}): {}",
                                         words[0], words[1], words[2], words[3], line.text, diff);
        }
    }
}

} // namespace
