// gcn-dis on a whole program compiled by llc, and on bad input.
#include <fstream>
#include <map>
#include <regex>
#include <gtest/gtest.h>
#include "tests/shader_frontend/gcn_test_util.h"

namespace {

const std::string kGcnDis = GCN_DIS_PATH;
const std::string kCorpus = GCN_CORPUS_DIR;

struct DisLine {
    uint32_t offset;
    std::string text;
    uint32_t length;
};

std::vector<DisLine> ParseDis(const std::string& output) {
    // The text is matched lazily, so the spaces that pad it up to the semicolon stay out of the
    // capture.
    static const std::regex kLine(R"(^([0-9a-f]{6}): (.*?) +; (\d+) bytes:( [0-9a-f]{8})+$)");
    std::vector<DisLine> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
        // A line that does not match has already failed the expectation. Leaving it out makes the
        // result shorter, which a caller that checks the size notices too.
        if (!m.empty()) {
            lines.push_back({static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), m[2],
                             static_cast<uint32_t>(std::stoul(m[3]))});
        }
    }
    return lines;
}

// gcn-dis on the .text of a program llc compiled, against llc's own listing; returns the number
// of branches whose targets were checked.
size_t CheckCompiledProgram(const std::string& name) {
    const auto listing = GcnTest::ReadListing(kCorpus + "/" + name + ".lst");
    // ReadListing returns an empty list for a file it can't open, so this minimum exposes a
    // missing listing.
    EXPECT_GE(listing.size(), 10u) << "llc listing missing";
    const auto result = GcnTest::RunCommand(kGcnDis + " " + kCorpus + "/" + name + ".bin");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const auto dis = ParseDis(result.output);
    EXPECT_EQ(dis.size(), listing.size()) << result.output;
    // The expectations above don't stop the function, but the loop below indexes both lists in
    // step and dis.back() needs an element.
    if (dis.size() != listing.size() || listing.empty()) {
        return 0;
    }

    // Labels of the listing at their byte offsets.
    std::map<std::string, uint32_t> labels;
    // A label takes the offset of the instruction after it, found by adding up the byte lengths
    // before it.
    uint32_t offset = 0;
    for (const auto& line : listing) {
        if (!line.label.empty()) {
            labels[line.label] = offset;
        }
        offset += static_cast<uint32_t>(line.bytes);
    }
    size_t branches = 0;
    offset = 0;
    for (size_t i = 0; i < dis.size(); ++i) {
        SCOPED_TRACE(listing[i].text);
        EXPECT_EQ(dis[i].offset, offset);
        EXPECT_EQ(dis[i].length, listing[i].bytes);
        const std::string expected = GcnTest::Normalize(listing[i].text);
        const std::string actual = GcnTest::Normalize(dis[i].text);
        static const std::regex kBranch(R"(^(s_c?branch\w*) (\S+)$)");
        std::smatch m;
        if (std::regex_match(expected, m, kBranch) && labels.contains(m[2])) {
            // The listing names the target; the decoder gives the word offset.
            ++branches;
            const uint32_t target = labels[m[2]];
            // The distance counts words from the end of the four-byte branch. At offset 4 with
            // target 12 it is (12 - 4 - 4) / 4 = 1; from 8 back to 0 it is -3, which is why both
            // offsets are made signed first.
            const int32_t simm = (static_cast<int32_t>(target) - static_cast<int32_t>(offset) - 4) / 4;
            EXPECT_EQ(actual, std::string(m[1]) + " " + std::to_string(simm));
        } else {
            EXPECT_EQ(actual, expected);
        }
        offset += dis[i].length;
    }
    EXPECT_EQ(dis.back().text, "s_endpgm");
    return branches;
}

TEST(GcnDis, PrintsAWholeCompiledPixelShader) {
    // The minimum makes sure that labelled branches were really met and their operands computed.
    EXPECT_GE(CheckCompiledProgram("pixel_shader"), 2u);
}

// A sequentially consistent atomic in a compute kernel comes with an L1 invalidation, which
// takes no operands: the whole kernel decodes.
TEST(GcnDis, PrintsACompiledComputeKernelWithAnAtomic) {
    CheckCompiledProgram("compute_atomic");
}

TEST(GcnDis, HexWords) {
    // The 0x prefix is optional and both letter cases work. The first instruction takes the second
    // word as its literal, so three words give two instructions, the second at offset 8.
    const auto result = GcnTest::RunCommand(kGcnDis + " --hex beeb03ff 0x12345678 BF810000");
    EXPECT_EQ(result.exit_code, 0);
    const auto dis = ParseDis(result.output);
    ASSERT_EQ(dis.size(), 2u) << result.output;
    EXPECT_EQ(dis[0].text, "s_mov_b32 vcc_hi, 0x12345678");
    EXPECT_EQ(dis[0].length, 8u);
    EXPECT_EQ(dis[1].offset, 8u);
    EXPECT_EQ(dis[1].text, "s_endpgm");
}

// Help is asked for, not an error: the usage text on standard output and success.
TEST(GcnDis, HelpPrintsUsage) {
    for (const char* flag : {"--help", "-h"}) {
        // RunCommand sends standard error into the output as well. Dropping it inside the braces
        // first means that the text found here came from standard output.
        const auto result = GcnTest::RunCommand("{ " + kGcnDis + " " + flag + " 2>/dev/null; }");
        EXPECT_EQ(result.exit_code, 0) << flag;
        EXPECT_TRUE(result.output.starts_with("usage: gcn-dis")) << flag << "\n" << result.output;
        EXPECT_NE(result.output.find("--spirv --stage STAGE"), std::string::npos) << flag;
    }
}

TEST(GcnDis, RejectsBadInput) {
    const std::string odd = testing::TempDir() + "gcn_dis_odd.bin";
    // The temporary stream closes at the end of the statement, so the six bytes are written out
    // before gcn-dis runs.
    std::ofstream(odd, std::ios::binary) << "abcdef";
    struct Case {
        std::string args;
        int exit_code;
        const char* message;
    };
    // Wrong usage exits with 2, input that can't be read as words with 1, and words that don't
    // decode with 23. The number 123456789 has nine hex digits, one more than 32 bits hold.
    const Case cases[] = {
        {"", 2, "usage: gcn-dis"},
        {"--hex", 2, "usage: gcn-dis"},
        {"--hex 123456789", 1, "not a hex word: 123456789"},
        {"--hex 0xzz", 1, "not a hex word: 0xzz"},
        {odd, 1, "size 6 is not a whole number of 32-bit words"},
        {kCorpus + "/no_such_file.bin", 1, "cannot open"},
        {"--hex d4000000 0", 23, "illegal encoding: 0xd4000000"},
        {"--hex d2060901", 23, "illegal encoding: 0xd2060901"},
    };
    for (const Case& c : cases) {
        const auto result = GcnTest::RunCommand(kGcnDis + " " + c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.args << "\n" << result.output;
    }
}

} // namespace
