// Loading the rewrite table, patching sites into a buffer, the breakpoint path and the site
// statistics.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/isa_rewrite/isa_rewrite.h"
#include "runtime/isa_rewrite/isa_rewrite_startup.h"
#include "runtime/loader/boot_image.h"
#include "runtime/startup/rewrite_decision.h"
#include "tests/support/temp_file.h"
#include "tools/isa_rewrite/isa_site_scanner.h"

namespace {

using ::testing::HasSubstr;

// Covers a table's life in order: loading and checking the file, comparing it with the image,
// patching sites, handling a breakpoint and printing counts. Load tests write real table bytes
// with IsaTools::WriteIsaTable and read them back through a temporary file. Patch tests skip the
// file and let PatchFixture build the table in memory around a byte buffer whose contents are
// inspected, not executed. The start-up tests install the table through set_isa_rewrite_table and
// must remove it before the fixture goes away.
constexpr uint64_t kImageSize = 0x100;

// lzcnt rax, rcx: a jump site of five bytes.
IsaSiteRecord Site(uint64_t offset, uint8_t kind = 3, uint8_t method = kIsaMethodJump, uint8_t length = 5) {
    IsaSiteRecord r{};
    r.site_offset = offset;
    r.length = length;
    r.kind = kind;
    r.operand_size = 64;
    r.method = method;
    r.destination = 0;
    r.source1 = 1;
    r.source2 = kIsaNoRegister;
    r.base = kIsaNoRegister;
    r.index = kIsaNoRegister;
    return r;
}

// The image is all zeros, since the loader looks at sizes and records but not at image contents.
// The 7 is a marker that GoodTablesLoad expects back as header_word.
std::vector<uint8_t> TableBytes(const std::vector<IsaSiteRecord>& sites, uint64_t image_size = kImageSize) {
    return IsaTools::WriteIsaTable(std::vector<uint8_t>(image_size, 0), sites, 7);
}

struct LoadResult {
    IsaRewriteTable* table;
    std::string err;
};

// Returns the table together with what the loader printed, so that a test can check both; the
// table is null on refusal.
LoadResult Load(const std::vector<uint8_t>& bytes) {
    TempFile file(bytes);
    testing::internal::CaptureStderr();
    IsaRewriteTable* table = load_isa_rewrite_table(file.path().c_str());
    return {table, testing::internal::GetCapturedStderr()};
}

TEST(IsaTableLoad, GoodTablesLoad) {
    LoadResult empty = Load(TableBytes({}));
    ASSERT_NE(empty.table, nullptr) << empty.err;
    EXPECT_EQ(empty.table->site_count, 0u);
    EXPECT_EQ(empty.table->header_word, 7u);
    EXPECT_EQ(isa_stub_area_size(empty.table), 0u);

    IsaSiteRecord f16c = Site(0x20, 10, kIsaMethodNone);
    f16c.operand_size = 0;  // not checked for the conversions
    // Starts at 0xFB, and 0xFB + 5 = 0x100, so it ends exactly at the image end and is still
    // valid.
    IsaSiteRecord at_end = Site(kImageSize - 5);
    LoadResult two = Load(TableBytes({f16c, at_end}));
    ASSERT_NE(two.table, nullptr) << two.err;
    EXPECT_EQ(two.table->site_count, 2u);
    EXPECT_EQ(two.table->image_size, kImageSize);
    // Two sites take 256 bytes each; the site that cannot be emulated gets a slot too, which keeps
    // the slot number equal to the record index.
    EXPECT_EQ(isa_stub_area_size(two.table), 512u);
    EXPECT_EQ(two.table->records[1].site_offset, kImageSize - 5);
    // Counters must start at zero, because executions are added to them.
    EXPECT_EQ(two.table->counters[0] + two.table->counters[1], 0u);
    EXPECT_EQ(two.err, "");
}

TEST(IsaTableLoad, BadFilesAreRefusedWithTheirReason) {
    const std::vector<uint8_t> empty = TableBytes({});
    std::vector<uint8_t> long_by_one = empty;
    long_by_one.push_back(0);
    std::vector<uint8_t> says_two = TableBytes({Site(0x10)});  // 128 bytes
    // Byte 48 is the low byte of the site count. Two sites would need a 64-byte header and two
    // 64-byte records, 192 bytes.
    says_two[48] = 2;
    std::vector<uint8_t> bad_magic = empty;
    bad_magic[6] = '1';
    std::vector<uint8_t> too_many = empty;
    // This file has no records, so its size is wrong as well. Expecting the message about too many
    // sites fixes the order: the limit is tested before the size is compared with the count.
    const uint32_t count = kIsaMaxSites + 1;
    std::memcpy(too_many.data() + 48, &count, 4);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;  // after "ISA: "; "<path>" stands for the file
    };
    const Case cases[] = {
        {"LongByOne", long_by_one, "table size does not match its site count"},
        {"CountTwoIn128Bytes", says_two, "table size does not match its site count"},
        {"BadMagic", bad_magic, "not a RGISA1 table: <path>"},
        {"ShortHeader", std::vector<uint8_t>(empty.begin(), empty.begin() + 63), "not a RGISA1 table: <path>"},
        {"TooManySites", too_many, "table has too many sites"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_isa_rewrite_table(file.path().c_str()), nullptr);
        std::string expected = "ISA: " + c.message + "\n";
        // The temporary path is known only at run time, so it replaces the six characters of the
        // placeholder here.
        if (const size_t at = expected.find("<path>"); at != std::string::npos) {
            expected.replace(at, 6, file.path());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_isa_rewrite_table("/nonexistent/isa-rewrite.bin"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ISA: cannot open rewrite table /nonexistent/isa-rewrite.bin\n");
}

TEST(IsaTableLoad, RecordChecks) {
    struct Case {
        const char* name;
        // Changes one good record in place; a lambda without captures converts to this pointer.
        void (*edit)(IsaSiteRecord&);
        bool valid;
    };
    const Case cases[] = {
        {"Good", [](IsaSiteRecord&) {}, true},
        {"OperandSize8", [](IsaSiteRecord& r) { r.kind = 7; r.operand_size = 8; }, false},
        {"OperandSize16", [](IsaSiteRecord& r) { r.operand_size = 16; }, true},
        {"Kind0", [](IsaSiteRecord& r) { r.kind = 0; }, false},
        {"Kind12", [](IsaSiteRecord& r) { r.kind = 12; }, false},
        {"Length3", [](IsaSiteRecord& r) { r.length = 3; r.method = kIsaMethodNone; }, false},
        {"Length16", [](IsaSiteRecord& r) { r.length = 16; }, false},
        {"NextLength16", [](IsaSiteRecord& r) { r.next_length = 16; }, false},
        {"Method4", [](IsaSiteRecord& r) { r.method = 4; }, false},
        {"Register16", [](IsaSiteRecord& r) { r.source2 = 16; }, false},
        {"BaseRegister254", [](IsaSiteRecord& r) { r.base = 254; }, false},
        {"OperandForm3", [](IsaSiteRecord& r) { r.operand_form = 3; }, false},
        {"Scale3", [](IsaSiteRecord& r) { r.index = 2; r.scale = 3; }, false},
        {"Scale0WithIndex", [](IsaSiteRecord& r) { r.index = 2; r.scale = 0; }, false},
        {"Scale8WithIndex", [](IsaSiteRecord& r) { r.index = 2; r.scale = 8; }, true},
        {"JumpOfFourBytes", [](IsaSiteRecord& r) { r.length = 4; }, false},
        {"BreakpointOfFiveBytes", [](IsaSiteRecord& r) { r.method = kIsaMethodBreakpoint; }, false},
        {"BreakpointOfFourBytes", [](IsaSiteRecord& r) { r.method = kIsaMethodBreakpoint; r.length = 4; }, true},
        {"CarryWithoutNext", [](IsaSiteRecord& r) { r.method = kIsaMethodJumpNext; r.length = 4; }, false},
        {"CarryToImageEnd",
         [](IsaSiteRecord& r) {
             r.method = kIsaMethodJumpNext;
             r.length = 4;
             r.next_length = 3;
             // 0x100 - 7 = 0xF9, and 4 site bytes plus 3 carried bytes end exactly at 0x100.
             r.site_offset = kImageSize - 7;
         },
         true},
        {"CarryPastImageEnd",
         [](IsaSiteRecord& r) {
             r.method = kIsaMethodJumpNext;
             r.length = 4;
             r.next_length = 3;
             // One byte further: 0xFA + 7 = 0x101, past the image. The carried instruction counts
             // towards the range, because it is overwritten too.
             r.site_offset = kImageSize - 6;
         },
         false},
        {"PastImageEnd", [](IsaSiteRecord& r) { r.site_offset = kImageSize - 4; }, false},
        {"NotEmulableAnyLength", [](IsaSiteRecord& r) { r.method = kIsaMethodNone; r.length = 4; }, true},
        // F16C sites cannot be emulated: only the not-emulable method is accepted for them.
        {"F16cJump", [](IsaSiteRecord& r) { r.kind = 10; }, false},
        {"F16cBreakpoint", [](IsaSiteRecord& r) { r.kind = 11; r.method = kIsaMethodBreakpoint; r.length = 4; }, false},
        {"F16cRelocated",
         [](IsaSiteRecord& r) {
             // The lengths are right for a carrying site, so the kind alone causes the refusal.
             r.kind = 10;
             r.method = kIsaMethodJumpNext;
             r.length = 4;
             r.next_length = 3;
         },
         false},
        {"F16cNotEmulable", [](IsaSiteRecord& r) { r.kind = 11; r.method = kIsaMethodNone; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The edited record comes second, after a good one, so the index in the message must be 1,
        // counted from zero.
        IsaSiteRecord second = Site(0x40);
        c.edit(second);
        LoadResult result = Load(TableBytes({Site(0x10), second}));
        if (c.valid) {
            EXPECT_NE(result.table, nullptr) << result.err;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.table, nullptr);
            EXPECT_EQ(result.err, "ISA: invalid table record 1\n");
        }
    }
    // Offsets must rise strictly: an equal offset (0x10 twice) is refused like a falling one
    // (0x10, then 0x08).
    for (const uint64_t offset : {uint64_t{0x10}, uint64_t{0x08}}) {
        LoadResult result = Load(TableBytes({Site(0x10), Site(offset)}));
        EXPECT_EQ(result.table, nullptr);
        EXPECT_EQ(result.err, "ISA: table records are not sorted\n");
    }
}

TEST(IsaTableLoad, DigestAndSizeMustMatchTheImage) {
    std::vector<uint8_t> image(kImageSize, 0x5A);
    LoadResult result = Load(IsaTools::WriteIsaTable(image, {}, 0));
    ASSERT_NE(result.table, nullptr);
    // Returns 0 for a match and 1 for a mismatch, so the result must not be read as a boolean
    // success.
    EXPECT_EQ(verify_isa_table_image(result.table, image.data(), image.size()), 0);
    EXPECT_EQ(verify_isa_table_image(result.table, image.data(), image.size() - 1), 1);
    // Changing the very last byte shows that the digest reaches to the end of the image.
    image[kImageSize - 1] ^= 1;
    EXPECT_EQ(verify_isa_table_image(result.table, image.data(), image.size()), 1);
}

// An image and its stub area in one buffer, as the start-up lays them out.
struct PatchFixture {
    // Room for 16 stubs, so a test may add at most 16 sites. The 0x90 fill is the one-byte no-op.
    std::vector<uint8_t> area = std::vector<uint8_t>(kImageSize + 16 * kIsaStubSlotSize, 0x90);
    uint8_t* image() { return area.data(); }
    uint8_t* stubs() { return area.data() + kImageSize; }
    IsaRewriteTable table;
    // The fixture owns records and counters; the table merely points into these vectors, so it is
    // usable only while the fixture lives and no further record is added.
    std::vector<IsaSiteRecord> records;
    std::vector<uint64_t> counters;

    // Puts the same bytes into the record and the image, so the site counts as unchanged until a
    // test alters the image. The bytes of a following instruction are not placed; tests do that
    // themselves.
    void Add(IsaSiteRecord r, const std::vector<uint8_t>& bytes) {
        std::memcpy(r.bytes, bytes.data(), bytes.size());
        std::memcpy(image() + r.site_offset, bytes.data(), bytes.size());
        records.push_back(r);
    }
    // Takes the vector pointers here, after the Add calls, since growing a vector may move its
    // data. It resets the counters but not the image, so a second call sees what the first one
    // patched. Patching may also change the records through the table.
    IsaRewriteSummary Apply(uint64_t mode, std::string* err) {
        counters.assign(records.size(), 0);
        table.records = records.data();
        table.counters = counters.data();
        table.site_count = static_cast<uint32_t>(records.size());
        table.image_size = kImageSize;
        IsaRewriteSummary summary;
        testing::internal::CaptureStderr();
        apply_isa_rewrite(&summary, &table, image(), stubs(), mode);
        *err = testing::internal::GetCapturedStderr();
        return summary;
    }
};

const std::vector<uint8_t> kLzcnt64 = {0xF3, 0x48, 0x0F, 0xBD, 0xC1};  // lzcnt rax, rcx
const std::vector<uint8_t> kTzcnt64 = {0xF3, 0x48, 0x0F, 0xBC, 0xC1};  // tzcnt rax, rcx
const std::vector<uint8_t> kLzcnt32 = {0xF3, 0x0F, 0xBD, 0xC1};        // lzcnt eax, ecx
const std::vector<uint8_t> kMovbe = {0x0F, 0x38, 0xF0, 0x01};          // movbe eax, [rcx]

TEST(IsaPatch, OnlySetsOfTheModeArePatched) {
    PatchFixture f;
    f.Add(Site(0x10, 3), kLzcnt64);
    f.Add(Site(0x20, 4), kTzcnt64);
    IsaSiteRecord movbe = Site(0x30, 1, kIsaMethodBreakpoint, 4);
    f.Add(movbe, kMovbe);
    std::string err;
    // Mode 4 is the set bit of lzcnt; tzcnt has 2 and movbe has 1.
    const IsaRewriteSummary s = f.Apply(4, &err);  // LZCNT only
    EXPECT_EQ(s.rewritten, 1u);
    EXPECT_EQ(s.jump, 1u);
    // Sites of sets outside the mode are left alone and do not count as skipped.
    EXPECT_EQ(s.skipped + s.breakpoint + s.jump_next + s.not_emulable, 0u);
    EXPECT_EQ(err, "");
    // A jump to slot 0 from the end of a five-byte jump.
    EXPECT_EQ(f.image()[0x10], 0xE9);
    int32_t distance = 0;
    std::memcpy(&distance, f.image() + 0x11, 4);
    // The distance counts from the end of the jump: 0x10 + 5 = 0x15.
    EXPECT_EQ(f.image() + 0x15 + distance, f.stubs());
    EXPECT_EQ(std::memcmp(f.image() + 0x20, kTzcnt64.data(), 5), 0);
    EXPECT_EQ(std::memcmp(f.image() + 0x30, kMovbe.data(), 4), 0);
    // Offset 300 lies in the second 256-byte slot, hence index 1, although that site was not
    // patched. Addresses before the stubs, and a null table, give -1.
    EXPECT_EQ(isa_stub_site_index(&f.table, reinterpret_cast<uint64_t>(f.stubs()) + 300), 1);
    EXPECT_EQ(isa_stub_site_index(&f.table, reinterpret_cast<uint64_t>(f.stubs()) - 1), -1);
    EXPECT_EQ(isa_stub_site_index(nullptr, reinterpret_cast<uint64_t>(f.stubs())), -1);
}

TEST(IsaPatch, ChangedBytesFallbacksAndRefusals) {
    PatchFixture f;
    f.Add(Site(0x10, 3), kLzcnt64);
    // Changed after Add, so the image no longer agrees with the record. Such a site is reported
    // and left alone.
    f.image()[0x12] = 0x00;  // the site no longer holds its instruction
    IsaSiteRecord carry = Site(0x20, 3, kIsaMethodJumpNext, 4);
    carry.operand_size = 32;
    carry.next_length = 3;
    const uint8_t next[] = {0x48, 0x89, 0xC2};  // mov rdx, rax
    std::memcpy(carry.next_bytes, next, 3);
    f.Add(carry, kLzcnt32);
    // The site itself still matches, so it can be patched, but its neighbour cannot be moved into
    // a stub. A one-byte int3 needs no room beyond the site.
    f.image()[0x24] = 0x49;  // the following instruction changed
    IsaSiteRecord carried_ok = carry;
    carried_ok.site_offset = 0x30;
    f.Add(carried_ok, kLzcnt32);
    // Here the following bytes do match the record, so the jump over both instructions is allowed.
    std::memcpy(f.image() + 0x34, next, 3);
    std::string err;
    const IsaRewriteSummary s = f.Apply(~uint64_t{0}, &err);
    EXPECT_EQ(s.skipped, 1u);
    EXPECT_EQ(s.breakpoint, 1u);
    EXPECT_EQ(s.jump_next, 1u);
    // The fallback counts as rewritten and as a breakpoint, not as skipped.
    EXPECT_EQ(s.rewritten, 2u);
    EXPECT_EQ(err, "ISA: site 0x10 lzcnt skipped: bytes changed\n"
                   "ISA: site 0x20 lzcnt: next instruction changed, int3 fallback\n");
    // The fallback is written back into the record, and the breakpoint lookup below finds the site
    // under its new method.
    EXPECT_EQ(f.records[1].method, kIsaMethodBreakpoint);
    EXPECT_EQ(f.image()[0x20], 0xCC);
    // The carried instruction's bytes become the jump and no-ops.
    EXPECT_EQ(f.image()[0x30], 0xE9);
    // Seven bytes are taken over: five for the jump and two no-ops where 0x89 0xC2 stood.
    EXPECT_EQ(std::memcmp(f.image() + 0x35, "\x90\x90", 2), 0);

    // The breakpoint site is emulated and counted; any other address is not a site.
    IsaRegisterBlock block{};
    // lzcnt eax, ecx of 1 has 31 zeros above bit 0.
    block.gpr[1] = 1;
    uint64_t next_ip = 0;
    const auto site = reinterpret_cast<uint64_t>(f.image() + 0x20);
    ASSERT_TRUE(emulate_isa_breakpoint(&f.table, site, &block, &next_ip));
    EXPECT_EQ(block.gpr[0], 31u);
    // Execution resumes after the whole four-byte instruction, not after the one-byte int3.
    EXPECT_EQ(next_ip, site + 4);
    EXPECT_EQ(f.counters[1], 1u);
    // The lookup wants the exact start of the site. Site + 1 is refused, and so is 0x30, which was
    // patched with a jump and not a breakpoint.
    EXPECT_FALSE(emulate_isa_breakpoint(&f.table, site + 1, &block, &next_ip));
    EXPECT_FALSE(emulate_isa_breakpoint(&f.table, reinterpret_cast<uint64_t>(f.image() + 0x30), &block,
                                        &next_ip));
    EXPECT_FALSE(emulate_isa_breakpoint(nullptr, site, &block, &next_ip));
}

TEST(IsaPatch, NeededSitesThatCannotBeEmulatedStopEverything) {
    PatchFixture f;
    f.Add(Site(0x10, 3), kLzcnt64);
    f.Add(Site(0x20, 10, kIsaMethodNone), {0xC4, 0xE2, 0x79, 0x13, 0xC1});  // vcvtph2ps
    std::string err;
    IsaRewriteSummary s = f.Apply(~uint64_t{0}, &err);
    EXPECT_EQ(s.not_emulable, 1u);
    EXPECT_EQ(s.rewritten, 0u);
    // The patchable site comes first in the table and is still untouched, so the check for sites
    // that cannot be emulated runs over the table before the first byte is written.
    EXPECT_EQ(std::memcmp(f.image() + 0x10, kLzcnt64.data(), 5), 0);
    // Not needed when the processor has F16C.
    s = f.Apply(4, &err);
    // Mode 4 leaves out bit 8, the set of the conversion, so that site no longer stands in the
    // way.
    EXPECT_EQ(s.not_emulable, 0u);
    EXPECT_EQ(s.rewritten, 1u);
}

// The start-up's summary line for the missing sets and for the forced mode, and its STOP.
TEST(IsaPatch, StartupSummaryLines) {
    struct Case {
        const char* name;
        bool with_f16c_site;
        uint64_t mode;
        bool applied;
        const char* out;
    };
    // Outside the forced mode the message uses the set names passed by the caller: mode 4 | 8
    // still prints just LZCNT. The forced mode ignores that argument, and its STOP line names
    // F16C.
    const Case cases[] = {
        {"MissingLzcnt", false, 4, true,
         "ISA: CPU lacks LZCNT: 1 sites rewritten (1 jmp, 0 relocated, 0 int3), 0 skipped\n"},
        {"Forced", false, kIsaRewriteForced, true,
         "ISA: forced rewrite of all 1 sites (DUSKREND_ISA_REWRITE=1), 0 skipped\n"},
        {"CannotEmulate", true, 4 | 8, false,
         "STOP: this CPU lacks LZCNT and 1 sites use encodings the rewrite cannot emulate\n"},
        {"ForcedCannotEmulate", true, kIsaRewriteForced, false,
         "STOP: this CPU lacks F16C (forced by DUSKREND_ISA_REWRITE=1) and 1 sites use encodings "
         "the rewrite cannot emulate\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchFixture f;
        f.Add(Site(0x10, 3), kLzcnt64);
        if (c.with_f16c_site) {
            f.Add(Site(0x20, 10, kIsaMethodNone), {0xC4, 0xE2, 0x79, 0x13, 0xC1});
        }
        // The fixture's Apply is not used, because isa_rewrite_apply does the patching itself and
        // takes the table from the one installed below.
        f.counters.assign(f.records.size(), 0);
        f.table.records = f.records.data();
        f.table.counters = f.counters.data();
        f.table.site_count = static_cast<uint32_t>(f.records.size());
        set_isa_rewrite_table(&f.table);
        BootImage image;
        image.image_base = f.image();
        image.image_size = kImageSize;
        testing::internal::CaptureStdout();
        // The result is false when a needed site cannot be emulated, the same condition that
        // prints the STOP line.
        EXPECT_EQ(isa_rewrite_apply(&image, f.stubs(), c.mode, "LZCNT"), c.applied);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        // The installed table points into the fixture, which ends with this loop pass.
        set_isa_rewrite_table(nullptr);
    }
}

TEST(IsaStatistics, TenMostExecutedByCountThenOffset) {
    std::vector<IsaSiteRecord> records;
    std::vector<uint64_t> counters;
    for (uint64_t i = 0; i < 14; ++i) {
        records.push_back(Site(0x100 + i * 0x10, static_cast<uint8_t>(3 + i % 7)));
        // Counts repeat 1, 2, 3, 4. Sites 3, 7 and 11 have 4, sites 2, 6 and 10 have 3, and sites
        // 1, 5 and 9 have 2; that fills nine lines. Of the four sites with count 1, the lowest
        // offset, 0x100, takes the tenth.
        counters.push_back(i == 13 ? 0 : (i % 4) + 1);  // the last never ran
    }
    IsaRewriteTable table;
    table.records = records.data();
    table.counters = counters.data();
    table.site_count = 14;
    // The statistics go to a file descriptor, so a pipe captures them. The text is short enough to
    // wait in the pipe until it is read.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    print_isa_statistics(&table, pipe_fds[1]);
    close(pipe_fds[1]);
    char buffer[2048] = {};
    // Reading one byte less than the zeroed buffer holds keeps a terminating zero for the string
    // below.
    const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer) - 1);
    close(pipe_fds[0]);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer),
              "ISA: most executed sites:\n"
              "  0x130 bextr 4\n"
              "  0x170 lzcnt 4\n"
              "  0x1b0 blsi 4\n"
              "  0x120 andn 3\n"
              "  0x160 blsr 3\n"
              "  0x1a0 bextr 3\n"
              "  0x110 tzcnt 2\n"
              "  0x150 blsmsk 2\n"
              "  0x190 andn 2\n"
              "  0x100 lzcnt 1\n");
}

} // namespace
