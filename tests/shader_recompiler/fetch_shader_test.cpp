// The fetch-shader parse over guest memory, its per-thread cache, the V# lookup and snapshots.
#include <array>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include "common/gpu_log_testing.h"
#include "runtime/memory/guest_address_space.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"
#include "tests/shader_recompiler/fetch_shader_test.h"

namespace {

using namespace Shader;
using namespace Shader::FetchTest;

// Filled by CollectErrors while a test runs. The sink is a plain function pointer and can carry no
// fixture state, so the list lives at namespace scope and SetUp empties it.
std::vector<std::string> g_errors;
void CollectErrors(std::string_view, GpuLogLevel level, const char*, std::string_view message) {
    if (level == GpuLogLevel::Error) {
        g_errors.emplace_back(message);
    }
}

// Lays out one guest scene for the tests: fetch code at +0x100 of the mapped block with its
// address in s[0:1], and the V# table at +0x8000 with its address in s[2:3]. Tests change the
// scene through Put, SetAddress and PutSharp, then query it through info_.
class FetchShader : public GuestFetchFixture {
protected:
    void SetUp() override {
        // The base class goes first because the two addresses below are derived from mapped_.
        GuestFetchFixture::SetUp();
        code_ = mapped_ + 0x100;
        table_ = mapped_ + 0x8000;
        SetAddress(0, code_);
        SetAddress(2, table_);
        info_.has_fetch_shader = true;
        info_.fetch_shader_register = 0;
        // The tests rewrite user_data_ after this point and expect info_ to show the new words, so
        // this has to stay a view of the fixture's array and not a copy.
        info_.user_data = user_data_;
        // The cache outlives a single test on this thread, so an entry left by an earlier test
        // could otherwise change the parse counts.
        ClearFetchShaderCache();
        g_errors.clear();
        GpuLogSetSinkForTesting(&CollectErrors);
    }
    void TearDown() override {
        GpuLogSetSinkForTesting(nullptr);
        ClearFetchShaderCache();
        GuestFetchFixture::TearDown();
    }
    // Splits a 64-bit address over two user-data words, low half first: 0x200000100 gives 0x100 in
    // reg and 2 in reg + 1. reg may be at most 14, since the pair has to fit in the 16 words.
    void SetAddress(uint32_t reg, uint64_t address) {
        user_data_[reg] = static_cast<uint32_t>(address);
        user_data_[reg + 1] = static_cast<uint32_t>(address >> 32);
    }
    // The position counts dwords, as the scalar load offsets do, so the second V# of the table is
    // at 4, which is byte 16.
    void PutSharp(uint32_t dword, std::array<uint32_t, 4> sharp) {
        Put(table_ + dword * 4, sharp);
    }

    std::array<uint32_t, 16> user_data_{};
    Info info_;
    uint64_t code_ = 0;
    uint64_t table_ = 0;
};

TEST_F(FetchShader, ParsesThePatternOfLoadsOffsetsAndFormats) {
    struct Case {
        const char* name;
        Code code;
        ParsedFetchShader expected;
    };
    // Each expected value holds the code size in bytes, the attributes, then the registers added
    // to the vertex and instance index, 0xFF meaning none. In the second case, resource field 3
    // names SGPR 12 (3 * 4), which the second load filled from s[2:3] at dword 4, giving {1, 8, 2,
    // 2, 4, 3, 12, 0, 0}. Its size is 2 * 4 + 2 * 8 + 4 + 4 = 32. Where no load has filled the
    // SGPRs, as with SGPR 12 in the user-data case, the attribute records the user-data word
    // itself.
    const Case cases[] = {
        {"one load",
         Code{} << SLoadX4(8, 2, 0) << BufferLoad(4, 4, 0, 2) << kSetPc,
         {16, {{0, 4, 4, 2, 0, 0, 0, 0, 0}}, 0xFF, 0xFF}},
        {"two loads through one table",
         Code{} << SLoadX4(8, 2, 0) << SLoadX4(12, 2, 4) << BufferLoad(3, 4, 0, 2)
                << BufferLoad(2, 8, 3, 3, 12) << kWaitVm << kSetPc,
         {32, {{0, 4, 3, 2, 0, 0, 0, 0, 0}, {1, 8, 2, 2, 4, 3, 12, 0, 0}}, 0xFF, 0xFF}},
        {"typed load with its own formats",
         Code{} << SLoadX4(8, 2, 0) << TBufferLoad(2, 4, 0, 2, 5, 7, 16) << kSetPc,
         {16, {{0, 4, 2, 2, 0, 0, 16, 5, 7}}, 0xFF, 0xFF}},
        {"offset registers added to the vertex and instance index",
         Code{} << VAddI32(0, 4) << VAddI32(3, 5) << SLoadX4(8, 2, 0) << BufferLoad(1, 4, 0, 2)
                << kSetPc,
         {24, {{0, 4, 1, 2, 0, 0, 0, 0, 0}}, 4, 5}},
        {"VOP3 addition",
         Code{} << 0xD24A0200u << 0x00020006u << kSetPc, {12, {}, 6, 0xFF}},
        {"V# in the user data itself",
         Code{} << BufferLoad(4, 4, 0, 3) << kSetPc,
         {12, {{0, 4, 4, kFetchSharpInUserData, 12, 0, 0, 0, 0}}, 0xFF, 0xFF}},
        {"literal and unrelated instructions skipped",
         Code{} << 0x7E0002FFu << 0x3F800000u << kWaitVm << SLoadX4(8, 2, 0)
                << BufferLoad(1, 4, 0, 2) << kSetPc,
         {28, {{0, 4, 1, 2, 0, 0, 0, 0, 0}}, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        ClearFetchShaderCache();
        Put(code_, c.code.words);
        const std::optional<ParsedFetchShader> parse = ParseFetchShader(info_);
        // Has to be an ASSERT, because the lines below dereference the parse.
        ASSERT_TRUE(parse) << c.name << ": " << (g_errors.empty() ? "" : g_errors.back());
        EXPECT_EQ(*parse, c.expected) << c.name;
        // The EXPECT_EQ above does not end the test on a mismatch, so the loop is bounded by both
        // lists to keep the indexing in range.
        for (size_t i = 0; i < parse->attributes.size() && i < c.expected.attributes.size(); ++i) {
            EXPECT_EQ(parse->attributes[i].inst_offset, c.expected.attributes[i].inst_offset);
            EXPECT_EQ(parse->attributes[i].data_format, c.expected.attributes[i].data_format);
            EXPECT_EQ(parse->attributes[i].num_format, c.expected.attributes[i].num_format);
        }
    }
    // A successful parse, even one that skips unrelated instructions, logs no error.
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(FetchShader, DamagedFetchShadersGiveNoParseAndSayWhy) {
    struct Case {
        const char* name;
        Code code;
        uint64_t at_offset; // from the start of the mapped 64 KiB; code_ when ~0
        const char* message;
    };
    Code nops;
    // Fills the whole parse limit with valid instructions. At +0x1000 the block is still mapped
    // after them, so it is the limit that ends the parse and not the edge of memory.
    nops.words.assign(kMaxFetchShaderBytes / 4, 0xBF800000u); // s_nop 0
    // The first two cases sit against the end of the mapping: at kMapped - 4 just the first dword
    // of a two-dword load fits, and at kMapped - 8 two whole instructions fit, so the parse stops
    // at +0x8. Resource field 26 names SGPR 104 (26 * 4), the first one rejected.
    const Case cases[] = {
        {"load cut off by unmapped memory", Code{} << BufferLoad(4, 4, 0, 2)[0], kMapped - 4,
         "is cut off by unmapped memory"},
        {"no S_SETPC_B64 before unmapped memory", Code{} << kWaitVm << kWaitVm, kMapped - 8,
         "no S_SETPC_B64 before unmapped memory at +0x8"},
        {"no S_SETPC_B64 within the limit", nops, 0x1000, "no S_SETPC_B64 in its first 4096"},
        {"scalar load into VCC", Code{} << SLoadX4(106, 2, 0) << kSetPc, ~0ull,
         "into register 106 from s[2:3], past the SGPRs"},
        {"scalar load through VCC", Code{} << SLoadX4(8, 106, 0) << kSetPc, ~0ull,
         "into register 8 from s[106:107], past the SGPRs"},
        {"resource field 26", Code{} << BufferLoad(4, 4, 0, 26) << kSetPc, ~0ull,
         "names resource SGPR 104, past the SGPRs"},
        {"offset of 256", Code{} << SLoadX4(8, 2, 0) << BufferLoad(1, 4, 0, 2, 256) << kSetPc,
         ~0ull, "has offset 256"},
        {"addition into VGPR 1", Code{} << VAddI32(1, 4) << kSetPc, ~0ull, "into VGPR 1"},
        {"illegal encoding", Code{} << 0xFFFFFFFFu << kSetPc, ~0ull,
         "illegal instruction word 0xffffffff"},
    };
    for (const Case& c : cases) {
        ClearFetchShaderCache();
        // Emptied for each case so that the count below shows one failure giving exactly one
        // message.
        g_errors.clear();
        const uint64_t at = c.at_offset == ~0ull ? code_ : mapped_ + c.at_offset;
        Put(at, c.code.words);
        // The code moves from case to case, so the address pair in s[0:1] has to follow it.
        SetAddress(0, at);
        EXPECT_FALSE(ParseFetchShader(info_)) << c.name;
        ASSERT_EQ(g_errors.size(), 1u) << c.name;
        // The message has to give the guest address in hex as well as the reason.
        EXPECT_NE(g_errors[0].find(fmt::format("{:#x}", at)), std::string::npos) << g_errors[0];
        EXPECT_NE(g_errors[0].find(c.message), std::string::npos) << c.name << ": " << g_errors[0];
    }
    // Unmapped, misaligned, or an address register past the user data.
    const std::pair<uint64_t, const char*> addresses[] = {
        {mapped_ + kMapped, "not in mapped guest memory"},
        {0, "not in mapped guest memory"},
        {code_ + 2, "not 4-byte aligned"},
    };
    for (const auto& [address, message] : addresses) {
        g_errors.clear();
        SetAddress(0, address);
        EXPECT_FALSE(ParseFetchShader(info_));
        ASSERT_EQ(g_errors.size(), 1u);
        EXPECT_NE(g_errors[0].find(message), std::string::npos) << g_errors[0];
    }
    g_errors.clear();
    // The address needs two words, and a pair starting at 15 would take its high half from word
    // 16, one past the end.
    info_.fetch_shader_register = 15;
    EXPECT_FALSE(ParseFetchShader(info_));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_NE(g_errors[0].find("outside the 16 user-data words"), std::string::npos);
    // A stage without a fetch shader has no parse and no message.
    g_errors.clear();
    // The register is still 15 here, so the flag has to be tested before the address is read, or
    // the previous error would be logged again.
    info_.has_fetch_shader = false;
    EXPECT_FALSE(ParseFetchShader(info_));
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(FetchShader, CacheReusesParsesUntilTheBytesChangeOrTheSwitchIsOn) {
    Put(code_, (Code{} << SLoadX4(8, 2, 0) << BufferLoad(4, 4, 0, 2) << kSetPc).words);
    // The counter is not reset between tests, so the checks compare differences from this value.
    const uint64_t start = FetchShaderParseCount();
    ASSERT_TRUE(ParseFetchShader(info_));
    ASSERT_TRUE(ParseFetchShader(info_));
    // The second query was answered from the cache.
    EXPECT_EQ(FetchShaderParseCount() - start, 1u);
    // The same address with other code: parsed again, with the new result.
    Put(code_ + 4, BufferLoad(2, 9, 0, 2));
    const std::optional<ParsedFetchShader> changed = ParseFetchShader(info_);
    // The address is the same as before, so the cache has to compare the code bytes and not just
    // the address.
    EXPECT_EQ(FetchShaderParseCount() - start, 2u);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->attributes[0].dest_vgpr, 9);
    EXPECT_EQ(changed->attributes[0].num_elements, 2);
    // Bit 1 of the disabled-optimizations mask: every query parses.
    set_disabled_optimizations(kDisableFetchShaderCache);
    ASSERT_TRUE(ParseFetchShader(info_));
    ASSERT_TRUE(ParseFetchShader(info_));
    // The mask is not part of the fixture, so it is put back by hand for the queries and tests
    // that follow.
    set_disabled_optimizations(0);
    // Two parses from before plus one for each query made with the cache switched off.
    EXPECT_EQ(FetchShaderParseCount() - start, 4u);
    // Another thread has its own cache.
    std::thread([&] {
        // The main thread has already parsed these same bytes, so a count of 1 here shows that its
        // entry is not shared.
        const uint64_t own = FetchShaderParseCount();
        EXPECT_TRUE(ParseFetchShader(info_));
        EXPECT_EQ(FetchShaderParseCount() - own, 1u);
    }).join();
}

// A stage's kept fetch code answers while the same bytes are mapped at the same address.
TEST_F(FetchShader, KeptCodeAnswersOnlyWhileTheSameMappedBytesAreThere) {
    const std::vector<uint32_t> code =
        (Code{} << SLoadX4(8, 2, 0) << BufferLoad(4, 4, 0, 2) << kSetPc).words;
    Put(code_, code);
    PutSharp(0, {0x1000, 0, 16, 0x00027FAC});
    FetchShaderWords kept;
    CaptureFetchShaderWords(info_, kept);
    ASSERT_TRUE(kept.present);
    EXPECT_TRUE(SameFetchShaderCode(info_, kept));
    // A word rewritten in place, then put back.
    Put(code_ + 4, std::array<uint32_t, 1>{0xE0002000u});
    // The edit replaces the first dword of the buffer load, leaving the address and length alone,
    // so just a comparison of contents can notice it.
    EXPECT_FALSE(SameFetchShaderCode(info_, kept));
    Put(code_, code);
    // Restoring the bytes makes the kept code valid again: the answer depends on what is in memory
    // now, not on whether it was written to.
    EXPECT_TRUE(SameFetchShaderCode(info_, kept));
    // The same code at another address.
    Put(code_ + 0x400, code);
    SetAddress(0, code_ + 0x400);
    // The bytes at the new address are identical, so the address itself must be part of the match.
    EXPECT_FALSE(SameFetchShaderCode(info_, kept));
    SetAddress(0, code_);
    EXPECT_TRUE(SameFetchShaderCode(info_, kept));
    // Unmapped: its bytes read as zero elsewhere, but the kept code is not there.
    ASSERT_EQ(unmap(mapped_, kMapped), 0u);
    EXPECT_FALSE(SameFetchShaderCode(info_, kept));
    // Maps the range again at the same address, so that the fixture does not end the test with its
    // block missing.
    map_fixed(mapped_, kMapped, 0);
}

TEST_F(FetchShader, SharpsComeFromTheTableOrUserDataWithOffsetAndFormats) {
    // The base is 0xFFFFFFFFF8, its top 8 bits being the low byte of the second word. Adding the
    // attribute's offset of 16 carries out of bit 39 and leaves 0x8, while 0xABCD00 above it must
    // not take the carry.
    PutSharp(0, {0xFFFFFFF8u, 0xABCD00FFu, 64, 0x00000FACu});
    // Carries data format 14 and number format 7. The typed attribute has formats 5 and 7, so 14
    // becomes 5 in the result while the selects in 0xFAC stay.
    PutSharp(4, {0x1000, 0x100000, 16, (14u << 15) | (7u << 12) | 0xFAC});
    user_data_[12] = 0xA;
    user_data_[15] = 0xD;
    struct Case {
        const char* name;
        FetchAttribute attribute;
        std::array<uint32_t, 4> sharp;
    };
    // The null buffer stands in when the words cannot be read: a V# at word 13 would need word 16,
    // and so would a table address at register 15. A mapped entry that holds zeros is different
    // and comes back as it was read.
    const Case cases[] = {
        // The base wraps in its 40 bits; bits 40-63 stay.
        {"base wrap", {0, 4, 4, 2, 0, 0, 16, 0, 0}, {0x00000008u, 0xABCD0000u, 64, 0xFACu}},
        {"typed formats replace the V#'s",
         {0, 4, 2, 2, 4, 0, 0, 5, 7},
         {0x1000, 0x100000, 16, (5u << 15) | (7u << 12) | 0xFAC}},
        {"in the user data", {0, 4, 4, kFetchSharpInUserData, 12, 0, 0, 0, 0}, {0xA, 0, 0, 0xD}},
        {"user data too short", {0, 4, 4, kFetchSharpInUserData, 13, 0, 0, 0, 0},
         kNullBufferSharp},
        {"table address past the user data", {0, 4, 4, 15, 0, 0, 0, 0, 0}, kNullBufferSharp},
        {"an empty table entry", {0, 4, 4, 2, 0x3F, 0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetSharp(c.attribute, info_), c.sharp) << c.name;
    }
    // A table whose V# lies past mapped memory reads as the null buffer.
    SetAddress(2, mapped_ + kMapped - 8);
    EXPECT_EQ(GetSharp({0, 4, 4, 2, 0, 0, 0, 0, 0}, info_), kNullBufferSharp);
}

TEST_F(FetchShader, SnapshotsAnswerForTheirInfoOnTheirThreadOnly) {
    Put(code_, (Code{} << SLoadX4(8, 2, 0) << BufferLoad(4, 4, 0, 2) << kSetPc).words);
    PutSharp(0, {0x1000, 0, 16, 0xFAC});
    FetchShaderSnapshot snapshot;
    FetchShaderSnapshot::Capture(snapshot, info_);
    ASSERT_TRUE(snapshot.parse);
    ASSERT_EQ(snapshot.sharps.size(), 1u);
    // Copied out, so both threads look up the V# with the attribute as captured, whatever the code
    // in memory says later.
    const FetchAttribute attribute = snapshot.parse->attributes[0];

    // Guest memory changes after the capture: the code and the V#.
    Put(code_ + 4, BufferLoad(2, 9, 0, 2));
    PutSharp(0, {0x2000, 0, 16, 0xFAC});
    std::thread compile([&] {
        // Installs the snapshot for this thread until the scope ends. Inside it, queries for the
        // captured Info are answered from the snapshot even though memory has changed.
        const FetchShaderSnapshotScope scope{snapshot};
        EXPECT_EQ(ParseFetchShader(info_), snapshot.parse);
        EXPECT_EQ(GetSharp(attribute, info_)[0], 0x1000u);
        // Another Info on the same thread reads the live state.
        Info other = info_;
        EXPECT_EQ(GetSharp(attribute, other)[0], 0x2000u);
        EXPECT_EQ(ParseFetchShader(other)->attributes[0].dest_vgpr, 9);
        {
            FetchShaderSnapshot empty;
            empty.info = &info_;
            const FetchShaderSnapshotScope inner{empty};
            // The inner snapshot belongs to the same Info but holds no parse. That is itself the
            // answer, with no fallback to the outer snapshot or to live memory.
            EXPECT_FALSE(ParseFetchShader(info_));
        }
        EXPECT_TRUE(ParseFetchShader(info_)); // the outer scope is back
    });
    // Meanwhile this thread sees the live state.
    const std::optional<ParsedFetchShader> live = ParseFetchShader(info_);
    // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    compile.join();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->attributes[0].dest_vgpr, 9);
    EXPECT_EQ(GetSharp(attribute, info_)[0], 0x2000u);
}

TEST_F(FetchShader, AttributeMissingFromTheSnapshotStops) {
    FetchShaderSnapshot snapshot;
    snapshot.info = &info_;
    // Built by hand to have a parse but no sharps, so the lookup below finds the right Info and
    // then no entry for the attribute.
    snapshot.parse = ParsedFetchShader{};
    // EXPECT_DEATH matches its text against the child's stderr, and CollectErrors writes nothing
    // there.
    GpuLogSetSinkForTesting(nullptr);
    EXPECT_DEATH(
        {
            const FetchShaderSnapshotScope scope{snapshot};
            GetSharp(FetchAttribute{}, info_);
        },
        "Fetch attribute missing from compiler snapshot");
}

TEST(FetchDestinationSelects, AdjustedForTheDataFormat) {
    // Packs four 3-bit selects from bit 0 and the data format from bit 15. Selects {4, 5, 6, 7}
    // give 4 + 40 + 384 + 3584 = 0xFAC. Values 4 to 7 pick x to w, while 0 and 1 are constants.
    const auto word3 = [](std::array<uint32_t, 4> s, uint32_t data_format) {
        return s[0] | (s[1] << 3) | (s[2] << 6) | (s[3] << 9) | (data_format << 15);
    };
    struct Case {
        std::array<uint32_t, 4> selects;
        uint32_t data_format;
        std::array<uint32_t, 4> expected;
    };
    // For the one-channel formats 1, 2 and 4 just a select of 7 becomes 4, in whichever position
    // it stands; 5 and 6 stay. Format 8 maps 4 to 7 and 5 to 6 and back, format 7 swaps 4 and 6,
    // and the constants 0 and 1 are kept.
    const Case cases[] = {
        {{4, 5, 6, 7}, 8, {7, 6, 5, 4}},  // 10_10_10_2 reversed
        {{4, 1, 0, 7}, 1, {4, 1, 0, 4}},  // one channel: w reads x
        {{7, 7, 7, 7}, 2, {4, 4, 4, 4}},
        {{7, 5, 6, 7}, 4, {4, 5, 6, 4}},
        {{4, 5, 6, 1}, 7, {6, 5, 4, 1}},  // 11_11_10: x and z trade
        {{4, 5, 6, 7}, 14, {4, 5, 6, 7}}, // as they are
        {{7, 6, 5, 4}, 10, {7, 6, 5, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FetchDestinationSelects(word3(c.selects, c.data_format)), c.expected)
            << c.data_format;
    }
}

} // namespace
