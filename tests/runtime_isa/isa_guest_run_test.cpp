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

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The table for `image`, made by the scanner.
std::vector<uint8_t> ScanTable(const std::string& image, const TempFolder& folder) {
    const std::string out = (folder.path() / "isa-rewrite.bin").string();
    const RunResult scan = RunProgram(ISA_SCAN_BINARY, {image, out});
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    EXPECT_EQ(scan.out, "duskrend-isa-scan: 11 sites (8 jmp, 2 relocated, 1 int3, 0 not emulable)\n");
    return ReadFile(out);
}

TEST(IsaGuestRun, ForcedRewriteGivesTheSameResult) {
    TempFolder folder;
    TempFile table(ScanTable(ISA_GUEST_IMAGE, folder));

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
    ASSERT_NE(list, std::string::npos) << rewritten.out;
    const std::string sites = rewritten.out.substr(list);
    size_t lines = 0;
    for (size_t at = sites.find("\n  0x"); at != std::string::npos; at = sites.find("\n  0x", at + 1)) {
        ++lines;
        const size_t end = sites.find('\n', at + 1);
        EXPECT_EQ(sites.substr(end - 2, 2), " 3") << sites;
    }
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
    const Case cases[] = {{"ImageSize", 8}, {"Digest", 16}, {"DigestLastByte", 47}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        bytes[c.offset] ^= 1;
        TempFile table(bytes);
        const RunResult r = RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", table.path()},
                                        {{"DUSKREND_ISA_REWRITE", "1"}});
        EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("and no rewrite table matches the image\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Entering original")));
    }
    // Without a table to load the forced rewrite has nothing to apply; a broken table is none.
    TempFile broken(std::vector<uint8_t>(good.begin(), good.begin() + 70));
    const RunResult r = RunDuskrend({ISA_GUEST_IMAGE, "--cpu-only", "--isa-rewrite", broken.path()},
                                    {{"DUSKREND_ISA_REWRITE", "1"}});
    EXPECT_EQ(r.err, "ISA: table size does not match its site count\n");
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
