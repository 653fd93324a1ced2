// The embedded-shader exports bind built-in programs that lie in mapped guest memory below 2^40:
// their words are what llvm-mc makes of their GCN text (but for two words written on purpose),
// and their binary-information blocks are where a lookup of program lengths and hashes finds
// them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_builtin_programs.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "tests/runtime_memory/guest_memory_fixture.h"
#include "tests/support/gpu_log_capture.h"

namespace builtin_program_test {

namespace G = Libraries::GnmDriver;
using Words = std::vector<uint32_t>;
using EmbeddedFn = int32_t (*)(uint32_t*, uint32_t, uint32_t);

// Runs are filled with this value before a call, so a dword the export did not write can be told
// from one it did, both behind the end of a run and in a buffer the export refused.
constexpr uint32_t kCanary = 0x5A5A5A5A;

// The registry is keyed by NID and library, so the readable name is turned into its NID and joined
// with the library suffix. The lookup depends on SetUp having registered the exports after the
// registry reset.
EmbeddedFn Embedded(const char* name) {
    void* function = hle_registry_lookup((nid_from_symbol_name(name) + "#libSceGnmDriver").c_str());
    EXPECT_NE(function, nullptr) << name;
    return reinterpret_cast<EmbeddedFn>(function);
}

// The words of an llvm-mc listing: every "encoding: [0x..,...]", little-endian, in order.
Words AssembledWords(const std::string& name) {
    // The listing directory is a macro set by the build. A listing that cannot be opened records a
    // failure and gives an empty result, which the caller checks for before it indexes the words.
    std::ifstream listing(std::string(GNM_BUILTIN_PROGRAM_LISTINGS) + "/" + name + ".txt");
    EXPECT_TRUE(listing) << name;
    std::vector<uint8_t> bytes;
    const std::regex encoding{R"(encoding: \[([^\]]*)\])"};
    const std::regex byte{R"(0x([0-9a-fA-F]{2}))"};
    for (std::string line; std::getline(listing, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, encoding)) {
            continue;
        }
        const std::string list = match[1];
        // Each two-digit hex value becomes one byte in listing order. For example
        // [0xff,0x03,0xeb,0xbe] gives the bytes FF 03 EB BE, which the memcpy below reads on a
        // little-endian host as 0xBEEB03FF.
        for (auto it = std::sregex_iterator(list.begin(), list.end(), byte);
             it != std::sregex_iterator(); ++it) {
            bytes.push_back(static_cast<uint8_t>(std::stoul((*it)[1], nullptr, 16)));
        }
    }
    // The word count below is rounded down, so a stray byte would vanish from the comparison
    // without this check.
    EXPECT_EQ(bytes.size() % 4, 0u) << name;
    Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A lookup of the block as the pipeline side does it: first 2N + 2 dwords from the start, N the
// literal of the leading s_mov_b32 vcc_hi, then a scan of the code in 4-byte steps.
struct FoundInfo {
    uint32_t length_words;
    // The bits of the length word below the length itself, compared as they stand.
    uint32_t low_bits;
    uint64_t hash;
    size_t byte_offset;
    // True when the leading instruction's literal led straight to the block, false when the scan
    // had to find it.
    bool fast_path;
};
// Reads eight bytes at the offset: seven signature characters without a terminator, then a byte
// that must be 7. The caller makes sure that they are readable.
bool IsBlockAt(const uint8_t* code, size_t offset) {
    return std::memcmp(code + offset, "OrbShdr", 7) == 0 && code[offset + 7] == 7;
}
// The block is only known to start on a 4-byte step, so the 8-byte hash may be misaligned; memcpy
// reads it without needing alignment.
FoundInfo ReadBlock(const uint8_t* code, size_t offset, bool fast_path) {
    uint32_t length;
    uint64_t hash;
    std::memcpy(&length, code + offset + 8, 4);
    std::memcpy(&hash, code + offset + 16, 8);
    // The length word keeps the program length in dwords from bit 10 up. VS 0 has 16 dwords and
    // low bits 0x47, so its word is 16 * 1024 + 0x47 = 0x4047, which splits back into those two
    // values.
    return {length >> 10, length & 0x3FF, hash, offset, fast_path};
}
// Needs at least eight readable bytes, because the first two dwords are read before any bound is
// checked. Gives nullopt when no block lies wholly inside the readable range.
std::optional<FoundInfo> FindBinaryInfo(const uint8_t* code, size_t readable) {
    uint32_t first[2];
    std::memcpy(first, code, 8);
    if (first[0] == 0xBEEB03FF) {
        // With a literal of 7 the offset is (2 * 7 + 2) * 4 = 64 bytes, just behind a 16-dword
        // program. Widening to size_t first keeps a large literal from wrapping in 32 bits and
        // passing the bound below.
        const size_t offset = (2 * size_t{first[1]} + 2) * 4;
        // The bound comes first so that a literal pointing past the range is never followed. A
        // literal that points at something other than a block falls through to the scan.
        if (offset + G::kBinaryInfoBytes <= readable && IsBlockAt(code, offset)) {
            return ReadBlock(code, offset, true);
        }
    }
    // PS 1 is found here: its block lies at byte 24, behind six dwords, and its row expects the
    // fast path to miss.
    for (size_t offset = 0; offset + G::kBinaryInfoBytes <= readable; offset += 4) {
        if (IsBlockAt(code, offset)) {
            return ReadBlock(code, offset, false);
        }
    }
    return std::nullopt;
}

struct BuiltinCase {
    const char* what;
    const char* export_name;
    uint32_t id;
    // Dwords the export is asked to fill, which is also the index of the first dword it must leave
    // alone.
    uint32_t run;
    const char* listing;
    uint32_t program_offset; // of the low program register, from the SH base
    // Register words of the record after the program address, as the run carries them.
    Words run_tail;
    uint32_t length_words;
    uint32_t low_bits;
    uint64_t hash;
    bool fast_path;
};

// The count field from bit 16 up is the number of register values, since a type-3 packet stores
// its body length minus one and the body is the offset plus the values. Two values on kSh give
// 0xC0027600, the offset and the values: four dwords.
Words Packet(uint32_t header, uint32_t offset, std::initializer_list<uint32_t> values) {
    Words out{header | static_cast<uint32_t>(values.size()) << 16, offset};
    out.insert(out.end(), values);
    return out;
}
Words Concat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}
// Headers with an empty count field; Packet fills it in.
constexpr uint32_t kSh = 0xC0007600;
constexpr uint32_t kCtx = 0xC0006900;

// These packets take 26 dwords, and four more with the program address come before them in the
// run. The closing header 0xC00A1000 therefore stands at index 28, and its count of 10 makes a
// packet of 12 dwords, which ends at 40, the run length of both pixel programs.
Words PsTail(uint32_t rsrc1, uint32_t rsrc2, uint32_t col, uint32_t ena, uint32_t mask) {
    return Concat({Packet(kSh, 0xA, {rsrc1, rsrc2}), Packet(kCtx, 0x1C4, {0, col}),
                   Packet(kCtx, 0x1B3, {ena, ena}), Packet(kCtx, 0x1B6, {0}),
                   Packet(kCtx, 0x1B8, {0}), Packet(kCtx, 0x203, {0x10}),
                   Packet(kCtx, 0x8F, {mask}), Words{0xC00A1000, 0}});
}

// The vertex row adds up in the same way: 4 leading dwords and a tail of 15 put the closing header
// at index 17, and its 12 dwords end at 29. A changed tail has to keep this sum equal to the run
// length.
std::vector<BuiltinCase> BuiltinCases() {
    return {
        {"VS 0", "sceGnmSetEmbeddedVsShader", 0, 29, "embedded_vs0", 0x48,
         Concat({Packet(kSh, 0x4A, {0x000C0000, 0x4}), Packet(kCtx, 0x207, {0}),
                 Packet(kCtx, 0x1B1, {0}), Packet(kCtx, 0x1C3, {4}), Words{0xC00A1000, 0}}),
         16, 0x047, 0x9B2DA5CF47F8C29F, true},
        {"PS 0", "sceGnmSetEmbeddedPsShader", 0, 40, "embedded_ps0", 0x8,
         PsTail(0x000C0000, 0x4, 4, 2, 0xF), 8, 0x043, 0x1D39766DB0A45B2B, true},
        {"PS 1", "sceGnmSetEmbeddedPsShader", 1, 40, "embedded_ps1", 0x8,
         PsTail(0x00002000, 0x0, 2, 2, 0x3), 6, 0x041, 0x0000000098B9CB94, false},
    };
}

// Guest memory over a range below 1 TiB, as the PS4 range is.
class GnmBuiltinPrograms : public GuestRangeTest {
protected:
    void SetUp() override {
        const uint64_t size = range_size();
        // Asks the kernel for a free stretch near the hint without forcing the address, so nothing
        // already mapped is overwritten. The extra MiB leaves room to round the start up and still
        // have the full size inside the stretch.
        void* probe = mmap(reinterpret_cast<void*>(0x9000000000ull), size + kMiB, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        munmap(probe, size + kMiB);
        base_ = (reinterpret_cast<uint64_t>(probe) + kMiB - 1) & ~(kMiB - 1);
        end_ = base_ + size;
        // The low program register holds the address shifted right by 8 and the high one is
        // expected to be 0, so only 40 address bits can be expressed.
        ASSERT_LT(end_, 1ull << 40);
        unsetenv("DUSKREND_DMEM_MB");
        guest_memory_reset_for_test(base_, end_);
        reset_direct_memory_for_test();
        // Programs placed by an earlier test would lie in guest memory that has just been reset,
        // so their placement is dropped along with it.
        G::ForgetBuiltinProgramsForTesting();
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
    }
    void TearDown() override {
        hle_registry_reset_for_testing();
        G::ForgetBuiltinProgramsForTesting();
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }
};

TEST_F(GnmBuiltinPrograms, RunsNameProgramsInMappedGuestMemoryWithTheirBlocks) {
    for (const BuiltinCase& row : BuiltinCases()) {
        SCOPED_TRACE(row.what);
        // Three spare dwords behind the run let an overrun land in the vector, where the canary
        // check can see it.
        Words run(row.run + 3, kCanary);
        ASSERT_EQ(Embedded(row.export_name)(run.data(), row.run, row.id), 0);
        EXPECT_EQ(run[0], kSh | 2u << 16);
        EXPECT_EQ(run[1], row.program_offset);
        EXPECT_EQ(run[3], 0u) << "the high program register";
        // Starts behind the header, the offset and the two address registers. The payload of the
        // closing packet follows the tail and is not compared.
        const Words tail(run.begin() + 4, run.begin() + 4 + row.run_tail.size());
        EXPECT_EQ(tail, row.run_tail);
        EXPECT_EQ(run[row.run], kCanary);

        const uint64_t address = uint64_t{run[2]} << 8;
        EXPECT_EQ(address % 256, 0u);
        EXPECT_LT(address, 1ull << 40);
        const uint64_t code_bytes = 4 * uint64_t{row.length_words};
        // Fatal on purpose: everything below reads the program through this address, and an
        // unmapped one would crash the test binary.
        ASSERT_TRUE(is_guest_range_mapped(address, code_bytes + G::kBinaryInfoBytes));

        // The words llvm-mc gives, but for the header's literal form and PS 1's unused sources.
        Words expected = AssembledWords(row.listing);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(expected[0] & 0xFFFFFF00, 0xBEEB0300u) << "s_mov_b32 vcc_hi, inline constant";
        // Inline integer constants are encoded from 0x80 up, so a listing word 0xBEEB0387 means
        // the value 7. The program in memory carries the same value as a separate literal dword
        // behind 0xBEEB03FF, which makes it one dword longer than its listing.
        const uint32_t literal = expected[0] - 0xBEEB0380;
        expected[0] = 0xBEEB03FF;
        expected.insert(expected.begin() + 1, literal);
        // Only PS 1 has id 1 in the table. The literal has already been inserted, so index 4 here
        // is word 3 of the listing.
        if (row.id == 1) {
            ASSERT_EQ(expected[4], 0x00000202u);
            expected[4] = 0x02020202;
        }
        const auto* code = reinterpret_cast<const uint8_t*>(address);
        ASSERT_EQ(expected.size(), row.length_words);
        EXPECT_EQ(Words(reinterpret_cast<const uint32_t*>(code),
                        reinterpret_cast<const uint32_t*>(code) + row.length_words),
                  expected);

        // The readable size ends exactly at the end of the block, so a block placed even one dword
        // further on would not be found.
        const std::optional<FoundInfo> info =
            FindBinaryInfo(code, code_bytes + G::kBinaryInfoBytes);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->byte_offset, code_bytes) << "directly behind the program";
        EXPECT_EQ(info->length_words, row.length_words);
        EXPECT_EQ(info->low_bits, row.low_bits);
        EXPECT_EQ(info->hash, row.hash);
        EXPECT_EQ(info->fast_path, row.fast_path);
    }
}

TEST_F(GnmBuiltinPrograms, AreCopiedOnceForRacingCallers) {
    constexpr int kThreads = 8;
    std::vector<Words> runs(kThreads, Words(40, kCanary));
    std::vector<std::thread> threads;
    // The start value is neither success (0) nor refusal (-1), so a slot no thread wrote would
    // stand out.
    std::vector<int32_t> results(kThreads, -2);
    const EmbeddedFn ps = Embedded("sceGnmSetEmbeddedPsShader");
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only its own elements of vectors that are already at full size, so no
        // lock is needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { results[i] = ps(runs[i].data(), 40, i % 2); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], 0);
        // Even threads asked for PS 0 and odd ones for PS 1. The runs contain the program address,
        // so equal runs show that callers with the same id were given the same copy.
        EXPECT_EQ(runs[i], runs[i % 2]);
    }
    EXPECT_NE(runs[0][2], runs[1][2]) << "PS 0 and PS 1 are two programs";
    // One block of direct memory holds both programs, however many callers raced to place them.
    EXPECT_EQ(direct_blocks_in_use().size(), 1u);
}

// Without guest memory to hold them the exports refuse and say why; a later call places them.
TEST_F(GnmBuiltinPrograms, RefuseWhileNoDirectMemoryIsLeft) {
    // Taking the whole budget in one allocation leaves nothing for the programs' page, and a
    // single release gives it all back.
    int64_t everything = 0;
    const uint64_t budget = libkernel::sceKernelGetDirectMemorySize();
    ASSERT_EQ(libkernel::sceKernelAllocateDirectMemory(0, static_cast<int64_t>(budget), budget, 0,
                                                       0, &everything),
              0);
    TestSupport::GpuLogCapture capture("Lib.GnmDriver:error");
    Words run(29, kCanary);
    EXPECT_EQ(Embedded("sceGnmSetEmbeddedVsShader")(run.data(), 29, 0), -1);
    // A refused call writes nothing, not even the packets that do not depend on the address.
    EXPECT_EQ(run, Words(29, kCanary));
    const auto lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "built-in shaders: no direct memory for their page (error 0x80020023)");

    ASSERT_EQ(libkernel::sceKernelReleaseDirectMemory(everything, budget), 0);
    // The same call succeeds once memory is free again, so a failed placement is not remembered.
    EXPECT_EQ(Embedded("sceGnmSetEmbeddedVsShader")(run.data(), 29, 0), 0);
    EXPECT_TRUE(is_guest_range_mapped(uint64_t{run[2]} << 8, 64));
}

} // namespace builtin_program_test
