// The guest program with rewrite sites, run as it is and with every site rewritten through a
// table that duskrend-isa-scan made for it; tables made for another image are refused.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/isa_rewrite/isa_rewrite.h"
#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

namespace {

using ::testing::HasSubstr;

// Runs the scanner and duskrend as separate programs and judges them by exit code and printed
// text. The usual path is that ScanTable has the scanner write a table for a guest image and reads
// it back through ReadFile; the test then stores those bytes, changed or not, in a temporary file
// and passes it with --isa-rewrite, while DUSKREND_ISA_REWRITE=1 forces the rewrite whatever the
// processor supports. A file that cannot be opened yields an empty vector here, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The counts depend on the guest program: 8 + 2 + 1 + 0 = 11. Adding or moving a site in the guest
// means changing this text and the totals expected below.
constexpr const char* kScanSummary =
    "duskrend-isa-scan: 11 sites (8 jmp, 2 relocated, 1 int3, 0 not emulable)\n";

// The table for `image`, made by the scanner, which must report `summary`.
std::vector<uint8_t> ScanTable(const std::string& image, const TempFolder& folder,
                               const char* summary = kScanSummary) {
    const std::string out = (folder.path() / "isa-rewrite.bin").string();
    const RunResult scan = RunProgram(ISA_SCAN_BINARY, {image, out});
    // A failed scan is recorded but does not end the test; the bytes read back are then whatever
    // the scanner left.
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    EXPECT_EQ(scan.out, summary);
    return ReadFile(out);
}

TEST(IsaGuestRun, ForcedRewriteGivesTheSameResult) {
    TempFolder folder;
    TempFile table(ScanTable(ISA_GUEST_IMAGE, folder));

    // The guest reports through its exit code: 0 for success, otherwise the number of the check
    // that failed. This run is the reference for the rewritten one.
    const RunResult plain = RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only"});
    EXPECT_EQ(plain.exit_code, 0) << "failed check " << plain.exit_code << plain.err;

    const RunResult rewritten =
        RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", table.path()},
                    {{"DUSKREND_ISA_REWRITE", "1"}, {"DUSKREND_VERBOSE", "1"}});
    EXPECT_EQ(rewritten.exit_code, plain.exit_code) << rewritten.out << rewritten.err;
    EXPECT_THAT(rewritten.out,
                HasSubstr("ISA: forced rewrite of all 11 sites (DUSKREND_ISA_REWRITE=1), 0 skipped\n"));
    // Every site ran through its stub or breakpoint once per round: ten listed, three each.
    const size_t list = rewritten.out.find("ISA: most executed sites:\n");
    // Must stop the test here, because substr with npos would throw.
    ASSERT_NE(list, std::string::npos) << rewritten.out;
    const std::string sites = rewritten.out.substr(list);
    size_t lines = 0;
    // Site lines are recognised by a newline, two spaces and 0x, which the heading does not match.
    for (size_t at = sites.find("\n  0x"); at != std::string::npos; at = sites.find("\n  0x", at + 1)) {
        ++lines;
        const size_t end = sites.find('\n', at + 1);
        // The last two characters include the space, so a count of 13 or 23 fails as well. The
        // line must end in a newline for end to be valid.
        EXPECT_EQ(sites.substr(end - 2, 2), " 3") << sites;
    }
    // There are 11 sites, but the statistics stop after ten.
    EXPECT_EQ(lines, 10u) << sites;
    EXPECT_EQ(rewritten.err, "");
}

TEST(IsaGuestRun, TableOfAnotherImageIsRefused) {
    TempFolder folder;
    const std::vector<uint8_t> good = ScanTable(ISA_GUEST_IMAGE, folder);
    struct Case {
        const char* name;
        size_t offset;  // header byte changed
    };
    // The header holds the image size from byte 8 and the digest in bytes 16 to 47; first and last
    // digest byte are both tried.
    const Case cases[] = {{"ImageSize", 8}, {"Digest", 16}, {"DigestLastByte", 47}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        // Flipping a bit guarantees a change. File length and site count still agree, so the table
        // loads and is refused only when compared with the image.
        bytes[c.offset] ^= 1;
        TempFile table(bytes);
        const RunResult r = RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", table.path()},
                                        {{"DUSKREND_ISA_REWRITE", "1"}});
        EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("and no rewrite table matches the image\n"));
        // The refusal must come before control passes to the guest.
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Entering original")));
    }
    // Without a table to load the forced rewrite has nothing to apply; a broken table is none.
    TempFile broken(std::vector<uint8_t>(good.begin(), good.begin() + 70));
    // 70 bytes hold the 64-byte header and a fragment of the first record, while the header still
    // announces 11 sites. Unlike a table for another image, which stops with code 20, a file that
    // fails to load is reported and the guest runs unpatched.
    const RunResult r = RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", broken.path()},
                                    {{"DUSKREND_ISA_REWRITE", "1"}});
    EXPECT_EQ(r.err, "ISA: table size does not match its site count\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(IsaGuestRun, SitesTheRewriteCannotEmulateStopTheStart) {
    TempFolder folder;
    TempFile table(ScanTable(ISA_F16C_GUEST_IMAGE, folder,
                             "duskrend-isa-scan: 12 sites (8 jmp, 2 relocated, 1 int3, 1 not emulable)\n"));
    // The unpatched guest must succeed first, so that the stop below can be put down to the forced
    // rewrite.
    EXPECT_EQ(RunDuskrend({ISA_F16C_GUEST_IMAGE, "--cpu-only"}).exit_code, 0);
    const RunResult r = RunDuskrend({ISA_F16C_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", table.path()},
                                    {{"DUSKREND_ISA_REWRITE", "1"}});
    EXPECT_EQ(r.exit_code, 20);
    EXPECT_THAT(r.out, HasSubstr("STOP: this CPU lacks F16C (forced by DUSKREND_ISA_REWRITE=1) and 1 "
                                 "sites use encodings the rewrite cannot emulate\n"));
    // One site that cannot be emulated is enough to keep the guest from starting, although 11
    // others could be rewritten.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Entering original")));
}

TEST(IsaGuestRun, FaultInsideAStubNamesTheSite) {
    TempFolder folder;
    TempFile table(ScanTable(ISA_STUB_FAULT_GUEST_IMAGE, folder,
                             "duskrend-isa-scan: 12 sites (8 jmp, 3 relocated, 1 int3, 0 not emulable)\n"));
    const RunResult plain = RunDuskrend({ISA_STUB_FAULT_GUEST_IMAGE, "--cpu-only"});
    EXPECT_EQ(plain.exit_code, 3);
    // The thread text must follow the offset directly, so a report that names a site would not
    // match for the plain run.
    EXPECT_THAT(plain.err, ::testing::ContainsRegex("^Fault: write access to 0x10 at guest offset "
                                                    "0x[0-9a-f]+ \\(thread"));
    const RunResult r = RunDuskrend({ISA_STUB_FAULT_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", table.path()},
                                    {{"DUSKREND_ISA_REWRITE", "1"}});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    // The fault must look the same as in the plain run, with an offset in the guest and not a stub
    // address, plus the site being emulated. An lzcnt does not write memory, so the faulting write
    // belongs to another instruction run in its stub.
    EXPECT_THAT(r.err, ::testing::ContainsRegex("^Fault: write access to 0x10 at guest offset 0x[0-9a-f]+ "
                                                "While emulating site 0x[0-9a-f]+ \\(lzcnt\\) \\(thread"));
    // The report ends with the site statistics.
    EXPECT_THAT(r.err, HasSubstr("ISA: most executed sites:\n"));
}

} // namespace
