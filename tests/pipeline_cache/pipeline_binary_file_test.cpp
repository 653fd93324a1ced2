// "GPB1" pipeline-binary files: layout, the refusals that make a file count as missing, the
// shared store of reference files, conversion, and replacement by rename only.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// Takes the bytes up to the first zero byte of a literal, so test keys written this way cannot
// contain a zero.
std::vector<uint8_t> B(std::string_view text) {
    return {text.begin(), text.end()};
}

// Eight bytes here and three in kPipeline. The layout test spells out both lengths, so changing
// either key means changing its expected bytes.
const std::vector<uint8_t> kGlobal = B("driver-1");
const std::vector<uint8_t> kPipeline = B("\x01\x02\xab");

// The hash field stays 0 in both: saving works it out from the data, as the reference test checks.
std::vector<PipelineBinaryEntry> TwoEntries() {
    return {{B("k0"), B("binary zero"), 0}, {B("k1"), std::vector<uint8_t>(100, 7), 0}};
}

// Replaces the trailing checksum so that only the refusal under test remains.
void Reseal(std::vector<uint8_t>& file) {
    // The sum covers everything before the last 8 bytes. The file must be at least 8 bytes long,
    // or the unsigned subtraction wraps around.
    const uint64_t sum = XXH3_64bits(file.data(), file.size() - 8);
    std::memcpy(file.data() + file.size() - 8, &sum, 8);
}

// Lowest byte first, each cast keeping 8 bits: 0x1122 becomes 22 11 00 00.
std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Builds the expected bytes by hand instead of through the serializer, so a change of format
// cannot pass unnoticed and make stored files unreadable.
TEST(PipelineBinaryFile, EmbeddedLayoutIsPinned) {
    const std::vector<PipelineBinaryEntry> one{{B("K"), B("DATA"), 0}};
    const std::vector<uint8_t> file =
        SerializePipelineBinaries(kGlobal, kPipeline, 0x1122, one, kPipelineBinaryEmbedded);
    // The 16-byte head: four bytes of magic, the kind as 32 bits, then the prefix 0x1122 as 64
    // bits, all lowest byte first.
    std::vector<uint8_t> expected = {'G', 'P', 'B', '1', 1, 0, 0, 0, 0x22, 0x11, 0, 0, 0, 0, 0, 0};
    // Each key and each data block follows its own length, and the entry count stands before the
    // entries. With the head this makes 52 bytes, or 60 with the checksum.
    for (const auto& part : {Le32(8), kGlobal, Le32(3), kPipeline, Le32(1), Le32(1), B("K"),
                             Le32(4), B("DATA")}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    // Has to stop the test on a mismatch, because the comparison below reads expected.size() bytes
    // from the file.
    ASSERT_EQ(file.size(), expected.size() + 8);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
    uint64_t sum = 0;
    std::memcpy(&sum, file.data() + expected.size(), 8);
    EXPECT_EQ(sum, XXH3_64bits(expected.data(), expected.size()));

    const PipelineBinaryFile parsed = ParsePipelineBinaryFile(file);
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.kind, 1u);
    EXPECT_EQ(parsed.name_prefix, 0x1122u);
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].data, B("DATA"));
}

TEST(PipelineBinaryFile, ReferenceEntriesHoldTheDataHash) {
    const auto entries = TwoEntries();
    const PipelineBinaryFile parsed = ParsePipelineBinaryFile(
        SerializePipelineBinaries(kGlobal, kPipeline, 0, entries, kPipelineBinaryReferences));
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.kind, 2u);
    ASSERT_EQ(parsed.entries.size(), 2u);
    // A reference file carries no data, so a parsed entry is not usable until the shared file
    // behind its hash has been read.
    EXPECT_TRUE(parsed.entries[1].data.empty());
    // The entry went in with hash 0, so this value was computed while serializing.
    EXPECT_EQ(parsed.entries[1].data_hash, XXH3_64bits(entries[1].data.data(), 100));
}

// Files whose checksum is right but whose content breaks one rule are refused.
TEST(PipelineBinaryFile, DamagedOrOddFilesAreRefused) {
    const std::vector<PipelineBinaryEntry> one{{B("K"), B("DATA"), 0}};
    const std::vector<uint8_t> good =
        SerializePipelineBinaries(kGlobal, kPipeline, 0, one, kPipelineBinaryEmbedded);
    // Offset of the entry count: 16 + 4 + 8 + 4 + 3 = 35. The entry's key length follows at 39,
    // its one key byte at 43 and its data length at 44, which is count_at + 9.
    const size_t count_at = 16 + 4 + kGlobal.size() + 4 + kPipeline.size();
    struct Row {
        const char* what;
        std::vector<uint8_t> file;
    };
    std::vector<Row> rows;
    // Works on a fresh copy each time and renews the checksum after the change. Otherwise each row
    // would be refused for its checksum and the rule it names would go untested.
    auto patched = [&](const char* what, auto change) {
        std::vector<uint8_t> f = good;
        change(f);
        Reseal(f);
        rows.push_back({what, f});
    };
    patched("kind 3", [](auto& f) { f[4] = 3; });
    patched("magic", [](auto& f) { f[0] = 'X'; });
    patched("count 0", [&](auto& f) { f[count_at] = 0; });
    patched("count 33", [&](auto& f) { f[count_at] = 33; });
    patched("entry key of 33 bytes", [&](auto& f) { f[count_at + 4] = 33; });
    // Byte 16 is the low byte of the global key's length, directly after the head.
    patched("global key length 0", [](auto& f) { f[16] = 0; });
    // Inserted before the checksum, so the entries end one byte too early and the rest has to be
    // noticed.
    patched("one byte after the last entry", [](auto& f) { f.insert(f.end() - 8, 0); });
    // The length goes from 4 to 255, while only the 4 data bytes and the checksum remain.
    patched("data length past the file", [&](auto& f) { f[count_at + 9] = 0xFF; });
    // Added by hand, since patched() would repair the checksum again.
    rows.push_back({"bad checksum", [&] {
                        auto f = good;
                        f.back() ^= 1;
                        return f;
                    }()});
    // The last 8 zeros only make room for the checksum that Reseal writes, so the file is intact
    // but ends before the first key length.
    std::vector<uint8_t> head = {'G', 'P', 'B', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0};
    Reseal(head);
    rows.push_back({"24 bytes: magic, kind, prefix and checksum", head});
    // Shorter than a checksum alone, so a reader that subtracts 8 before checking the size would
    // wrap around.
    rows.push_back({"7 bytes", std::vector<uint8_t>(7, 0)});
    rows.push_back({"empty", {}});
    for (const Row& row : rows) {
        EXPECT_FALSE(ParsePipelineBinaryFile(row.file).valid) << row.what;
        EXPECT_FALSE(DecodePipelineBinaries(row.file, kGlobal, kPipeline, 0)) << row.what;
    }
    // The untouched file must load. This shows that the refusals above come from the changes, and
    // those below from the one argument that differs.
    EXPECT_TRUE(DecodePipelineBinaries(good, kGlobal, kPipeline, 0));
    EXPECT_FALSE(DecodePipelineBinaries(good, B("driver-2"), kPipeline, 0)) << "foreign driver";
    EXPECT_FALSE(DecodePipelineBinaries(good, kGlobal, B("other"), 0)) << "other pipeline";
    EXPECT_FALSE(DecodePipelineBinaries(good, kGlobal, kPipeline, 5)) << "prefix";
}

// A refusal shows as an empty result. Each call breaks one limit and keeps the other arguments
// valid: missing or 33-byte global key, no entries, 33 entries, an entry without data, too much
// data.
TEST(PipelineBinaryFile, SerializingRefusesOutOfRangeSizes) {
    const std::vector<PipelineBinaryEntry> one{{B("K"), B("D"), 0}};
    EXPECT_TRUE(SerializePipelineBinaries({}, kPipeline, 0, one, 1).empty());
    EXPECT_TRUE(SerializePipelineBinaries(std::vector<uint8_t>(33, 1), kPipeline, 0, one, 1)
                    .empty());
    EXPECT_TRUE(SerializePipelineBinaries(kGlobal, kPipeline, 0, {}, 1).empty());
    const std::vector<PipelineBinaryEntry> many(33, one[0]);
    EXPECT_TRUE(SerializePipelineBinaries(kGlobal, kPipeline, 0, many, 1).empty());
    const std::vector<PipelineBinaryEntry> no_data{{B("K"), {}, 0}};
    EXPECT_TRUE(SerializePipelineBinaries(kGlobal, kPipeline, 0, no_data, 1).empty());
    // The data alone is 16 bytes short of 64 MiB. The 56 bytes of head, keys, lengths and checksum
    // around it would take the file past that size.
    const std::vector<PipelineBinaryEntry> huge{{B("K"), std::vector<uint8_t>(0x3FFFFF0), 0}};
    EXPECT_TRUE(SerializePipelineBinaries(kGlobal, kPipeline, 0, huge, 1).empty());
}

class PipelineBinaryFolderTest : public ::testing::Test {
protected:
    // Reset before and after, because a failed ASSERT can leave a test with bit 61 still set.
    void SetUp() override { set_gpu_disabled_optimizations_mask(0); }
    void TearDown() override { set_gpu_disabled_optimizations_mask(0); }
    fs::path Folder() const { return temp.path() / "pipeline-binaries"; }
    // Uses the error_code forms, so a shared folder that does not exist counts as 0 files instead
    // of throwing.
    size_t SharedFiles() const {
        std::error_code ec;
        size_t n = 0;
        for (fs::directory_iterator it(Folder() / "shared", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++n;
        }
        return n;
    }
    TempFolder temp;
};

TEST_F(PipelineBinaryFolderTest, ReferenceFilesLoadThroughSharedFilesAndFailWithoutThem) {
    const fs::path path = CanonicalBinaryPath(Folder(), kPipeline);
    // Two lower-case hexadecimal digits for each key byte, leading zeros included.
    EXPECT_EQ(path.filename(), "0102ab.bin");
    const auto entries = TwoEntries();
    PipelineBinaryStats& stats = PipelineBinaryCounters();
    // The counters are not reset between tests, so the checks below compare with these starting
    // values.
    const uint64_t written = stats.shared_written.load();
    const uint64_t already = stats.already_shared.load();
    ASSERT_TRUE(SavePipelineBinaries(path, kGlobal, kPipeline, 0, entries));
    EXPECT_EQ(stats.shared_written.load() - written, 2u);
    EXPECT_EQ(SharedFiles(), 2u);
    EXPECT_EQ(ParsePipelineBinaryFile(*ReadWholeFile(path)).kind, 2u);

    const auto loaded = LoadPipelineBinaries(path, kGlobal, kPipeline, 0);
    ASSERT_TRUE(loaded);
    // The reference file holds hashes only, so equal data here must have come through the shared
    // files.
    EXPECT_EQ((*loaded)[0].data, entries[0].data);
    EXPECT_EQ((*loaded)[1].data, entries[1].data);

    // Saving the same binaries again only rewrites the reference file.
    ASSERT_TRUE(SavePipelineBinaries(path, kGlobal, kPipeline, 0, entries));
    // Both binaries are found in the store and counted as already shared, while shared_written
    // stays at the 2 of the first save.
    EXPECT_EQ(stats.already_shared.load() - already, 2u);
    EXPECT_EQ(stats.shared_written.load() - written, 2u);

    // The shared name depends on the driver key, the entry key and the data hash. Equal binaries
    // of different pipelines therefore meet in one file.
    const fs::path shared = SharedBinaryPath(Folder(), kGlobal, entries[1].key,
                                             XXH3_64bits(entries[1].data.data(), 100));
    // Removes one of two. A single missing binary is enough to refuse the whole pipeline.
    ASSERT_TRUE(fs::remove(shared));
    EXPECT_FALSE(LoadPipelineBinaries(path, kGlobal, kPipeline, 0)) << "shared file deleted";
    // A shared file holding other data under the right name is refused too.
    const std::vector<PipelineBinaryEntry> other{{entries[1].key, B("other"), 0}};
    // A shared file is itself a kind 1 file with the entry key in place of the pipeline key. This
    // one is well formed and has the right keys, so only comparing the data hash can reveal it.
    ASSERT_TRUE(WriteFileAtomic(shared, SerializePipelineBinaries(kGlobal, entries[1].key, 0,
                                                                  other, 1)));
    EXPECT_FALSE(LoadPipelineBinaries(path, kGlobal, kPipeline, 0)) << "shared file replaced";
}

TEST_F(PipelineBinaryFolderTest, TheToggleBitSavesEmbeddedFilesOnly) {
    set_gpu_disabled_optimizations_mask(1ull << 61);
    const fs::path path = CanonicalBinaryPath(Folder(), kPipeline);
    ASSERT_TRUE(SavePipelineBinaries(path, kGlobal, kPipeline, 0, TwoEntries()));
    EXPECT_EQ(ParsePipelineBinaryFile(*ReadWholeFile(path)).kind, 1u);
    EXPECT_FALSE(fs::exists(Folder() / "shared"));
}

TEST_F(PipelineBinaryFolderTest, ConversionMovesEmbeddedFilesToSharedStorage) {
    set_gpu_disabled_optimizations_mask(1ull << 61);
    // Large enough that the data outweighs the heads and keys, so the space gained can be checked.
    const std::vector<PipelineBinaryEntry> big{{B("k"), std::vector<uint8_t>(4096, 3), 0}};
    const std::vector<uint8_t> key_b = B("\x0b");
    // Two pipelines share one binary: stored once after the conversion.
    ASSERT_TRUE(SavePipelineBinaries(CanonicalBinaryPath(Folder(), kPipeline), kGlobal, kPipeline,
                                     0, big));
    ASSERT_TRUE(SavePipelineBinaries(CanonicalBinaryPath(Folder(), key_b), kGlobal, key_b, 0,
                                     big));
    // The conversion has to pass over this file without stopping and without counting it.
    temp.Write("pipeline-binaries/junk.bin", "not a file of ours");
    // Both files are embedded at this point. Clearing the bit returns to shared storage for the
    // conversion.
    set_gpu_disabled_optimizations_mask(0);
    const auto [converted, freed] = ConvertPipelineBinariesToShared(Folder(), {});
    EXPECT_EQ(converted, 2u);
    // Two copies of 4096 bytes become one shared copy and two small reference files. About one
    // copy is gained, less the overhead of the new files.
    EXPECT_GT(freed, 4000u);
    EXPECT_EQ(SharedFiles(), 1u);
    // Shows that the converted file still leads to its data through the shared copy.
    EXPECT_TRUE(LoadPipelineBinaries(CanonicalBinaryPath(Folder(), key_b), kGlobal, key_b, 0));
    // Only reference files left: nothing to do.
    EXPECT_EQ(ConvertPipelineBinariesToShared(Folder(), {}), std::make_pair(uint64_t{0},
                                                                            uint64_t{0}));
    // A stop request before the first entry converts nothing.
    EXPECT_EQ(ConvertPipelineBinariesToShared(Folder(), [] { return true; }).first, 0u);
}

TEST_F(PipelineBinaryFolderTest, PrefixedNamesAreIndexedWhenTheirPrefixIsHexadecimal) {
    fs::create_directories(Folder());
    // The one proper name: 16 hexadecimal digits, an underscore, then the canonical name. Each of
    // the next three breaks a single part of it: the digits, the separator or the extension.
    temp.Write("pipeline-binaries/00000000000000ff_0102ab.bin", "x");
    temp.Write("pipeline-binaries/zz000000000000ff_0102ab.bin", "x");
    temp.Write("pipeline-binaries/00000000000000ff-0102ab.bin", "x");
    temp.Write("pipeline-binaries/00000000000000ff_0102ab.txt", "x");
    // The files contain only "x", so the candidates are picked by name. Their content is not
    // checked at this step.
    const auto candidates = PrefixedBinaryCandidates(Folder(), kPipeline);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].first.filename(), "00000000000000ff_0102ab.bin");
    // The prefix comes back as a number, ready to be compared with the one stored in the file.
    EXPECT_EQ(candidates[0].second, 0xffu);
}

// A writer killed at any moment leaves the old or the new whole file, never a part of one.
TEST_F(PipelineBinaryFolderTest, AKilledWriterLeavesAWholeFile) {
    const fs::path target = Folder() / "victim.bin";
    // One MiB makes a write long enough to be interrupted, and a single repeated letter makes a
    // mixture of both versions visible.
    const std::vector<uint8_t> a(1 << 20, 'a');
    const std::vector<uint8_t> b(1 << 20, 'b');
    // The target has to exist before the first kill, so that there is an old file to keep.
    ASSERT_TRUE(WriteFileAtomic(target, a));
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child loops until it is killed and never returns, so it cannot run the rest of the
        // tests a second time.
        if (child == 0) {
            close(ready[0]);
            for (int i = 0;; ++i) {
                // Starts with b and alternates, so each write replaces the file with different
                // content.
                WriteFileAtomic(target, (i & 1) ? a : b);
                // Sent after the write has returned, so each byte the parent reads stands for one
                // finished replacement.
                const char done = 1;
                (void)!write(ready[1], &done, 1);
            }
        }
        close(ready[1]);
        // Killed after a growing number of whole writes, in the middle of the next one.
        for (int seen = 0; seen <= round;) {
            // Round 0 waits for one byte and round 11 for twelve, which moves the kill to a
            // different point each time.
            char done = 0;
            if (read(ready[0], &done, 1) == 1) {
                ++seen;
            }
        }
        // SIGKILL cannot be caught, so the child gets no chance to finish or clean up.
        kill(child, SIGKILL);
        close(ready[0]);
        int status = 0;
        // Waits until the child is really gone. Only then can the file no longer change while it
        // is read.
        waitpid(child, &status, 0);
        const auto bytes = ReadWholeFile(target);
        ASSERT_TRUE(bytes) << round;
        // The size in the message helps to tell a cut file from a mixed one: a whole file has
        // 1048576 bytes.
        EXPECT_TRUE(*bytes == a || *bytes == b) << "round " << round << ": " << bytes->size();
    }
}

} // namespace
