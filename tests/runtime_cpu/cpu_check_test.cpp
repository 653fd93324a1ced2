/*
 * Tests the processor check from raw CPUID registers up to the printed verdict, mostly without
 * depending on the machine's own processor. A fake CPUID source feeds the reader that builds the
 * three feature words; made-up words then go through the required and optional checks and through
 * the --cpu-features mode, whose text is caught in a memory stream. The mode also leaves a mask of
 * missing optional sets in program-wide state, so each case reads it straight after its own call.
 * The last test runs the real binary.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/cpu/cpu_check.h"
#include "runtime/diagnostics/cpu_features_mode.h"
#include "tests/support/run_duskrend.h"

namespace {

// Feature bits as the processor reports them.
constexpr uint32_t kSse42 = 1u << 20;
// Like the SSE4.2 bit above, this bit and the next three belong to word 0, which is ecx of CPUID
// leaf 1.
constexpr uint32_t kPopcnt = 1u << 23;
constexpr uint32_t kAvx = 1u << 28;
constexpr uint32_t kMovbe = 1u << 22;
constexpr uint32_t kF16c = 1u << 29;
// Word 1 is ebx of leaf 7, sub-leaf 0, and word 2 is ecx of leaf 0x80000001. A bit number means
// something only together with its word.
constexpr uint32_t kBmi1 = 1u << 3;   // word 1
constexpr uint32_t kLzcnt = 1u << 5;  // word 2

constexpr CpuFeatureWords kEverySet{{kSse42 | kPopcnt | kAvx | kMovbe | kF16c, kBmi1, kLzcnt}};

// Clears the given bits from the full set, one mask per word. Without(kF16c, kBmi1) drops bit 29
// of word 0 and bit 3 of word 1 and keeps the rest.
CpuFeatureWords Without(uint32_t word0, uint32_t word1 = 0, uint32_t word2 = 0) {
    CpuFeatureWords words = kEverySet;
    words.word[0] &= ~word0;
    words.word[1] &= ~word1;
    words.word[2] &= ~word2;
    return words;
}

// Everything written to a C stream, for the mode's output.
class CapturedStream {
public:
    // The stream keeps the addresses of data_ and size_ and writes to them later, so the object
    // must stay where it is. Both members are declared before stream_ so that their initialisers
    // run before the stream is opened.
    CapturedStream() : stream_(open_memstream(&data_, &size_)) {}
    // Closing comes first because it still flushes into the buffer; the buffer then belongs to the
    // caller and has to be freed.
    ~CapturedStream() {
        std::fclose(stream_);
        std::free(data_);
    }
    std::FILE* get() const { return stream_; }
    std::string text() const {
        // data_ and size_ are up to date only after a flush or a close.
        std::fflush(stream_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

struct ModeCase {
    const char* name;
    CpuFeatureWords words;
    const char* check_env;
    int exit_code;
    // Expected cpu_missing_mask(): MOVBE is 1, BMI1 2, LZCNT 4 and F16C 8, so F16C with BMI1 gives
    // 10. A missing required set stops with code 20 and leaves the mask 0.
    uint32_t mask;
    std::string out;
};

std::string StopLine(const std::string& names) {
    return "STOP: this CPU lacks instruction sets the game's code uses: " + names +
           " (Intel Sandy Bridge 2011 or newer, or AMD FX or newer, is needed)\n";
}

TEST(CpuCheck, FeaturesModeOverSyntheticWords) {
    const ModeCase cases[] = {
        {"EverySet", kEverySet, nullptr, 0, 0, "CPU: complete\n"},
        {"NoSse42", Without(kSse42), nullptr, 20, 0, StopLine("SSE4.2")},
        {"NoPopcnt", Without(kPopcnt), nullptr, 20, 0, StopLine("POPCNT")},
        {"NoAvx", Without(kAvx), nullptr, 20, 0, StopLine("AVX")},
        {"NoSse42NorPopcnt", Without(kSse42 | kPopcnt), nullptr, 20, 0,
         StopLine("SSE4.2, POPCNT")},
        // Optional sets missing too: only the required ones are named.
        {"NothingAtAll", CpuFeatureWords{}, nullptr, 20, 0, StopLine("SSE4.2, POPCNT, AVX")},
        {"NoOptionalSet", Without(kMovbe | kF16c, kBmi1, kLzcnt), nullptr, 0, 15,
         "CPU: missing MOVBE, F16C, BMI1, LZCNT\n"},
        {"NoLzcnt", Without(0, 0, kLzcnt), nullptr, 0, 4, "CPU: missing LZCNT\n"},
        {"NoMovbe", Without(kMovbe), nullptr, 0, 1, "CPU: missing MOVBE\n"},
        {"NoBmi1", Without(0, kBmi1), nullptr, 0, 2, "CPU: missing BMI1\n"},
        {"NoF16c", Without(kF16c), nullptr, 0, 8, "CPU: missing F16C\n"},
        {"NoBmi1NorF16c", Without(kF16c, kBmi1), nullptr, 0, 10, "CPU: missing F16C, BMI1\n"},
        // Only exactly "0" skips the check.
        {"CheckOff", CpuFeatureWords{}, "0", 0, 0, "CPU: complete\n"},
        {"CheckOffHidesOptional", Without(kMovbe), "0", 0, 0, "CPU: complete\n"},
        {"DoubleZeroChecks", Without(kAvx), "00", 20, 0, StopLine("AVX")},
        {"FalseChecks", Without(kAvx), "false", 20, 0, StopLine("AVX")},
        {"EmptyChecks", Without(0, 0, kLzcnt), "", 0, 4, "CPU: missing LZCNT\n"},
        {"OneChecks", Without(kPopcnt), "1", 20, 0, StopLine("POPCNT")},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStream out;
        int probes = 0;
        const int code = cpu_features_mode(
            c.check_env,
            [&] {
                ++probes;
                return c.words;
            },
            out.get());
        EXPECT_EQ(code, c.exit_code);
        EXPECT_EQ(out.text(), c.out);
        // The mask outlasts a call. CheckOff follows a case that left 10 and expects 0, so a
        // skipped check must reset it too.
        EXPECT_EQ(cpu_missing_mask(), c.mask);
        // A skipped check asks nothing of the processor.
        EXPECT_EQ(probes, c.check_env != nullptr && std::string{c.check_env} == "0" ? 0 : 1);
    }
}

TEST(CpuCheck, NamesAreJoinedInTheirOrderAndCutToTheBuffer) {
    const CpuFeatureWords none{};
    char names[kCpuNamesSize];
    EXPECT_EQ(check_required_cpu_sets(none, names, sizeof(names)), 3);
    EXPECT_STREQ(names, "SSE4.2, POPCNT, AVX");
    EXPECT_EQ(missing_optional_cpu_sets(none, names, sizeof(names)),
              kCpuMissingMovbe | kCpuMissingBmi1 | kCpuMissingLzcnt | kCpuMissingF16c);
    EXPECT_STREQ(names, "MOVBE, F16C, BMI1, LZCNT");

    // With nothing missing the buffer is set to an empty string, not left with the names of the
    // call before.
    EXPECT_EQ(check_required_cpu_sets(kEverySet, names, sizeof(names)), 0);
    EXPECT_STREQ(names, "");
    EXPECT_EQ(missing_optional_cpu_sets(kEverySet, names, sizeof(names)), 0u);
    EXPECT_STREQ(names, "");

    struct Cut {
        size_t size;
        const char* names;
    };
    // The size includes the closing null: 6 bytes hold "MOVBE", and 9 hold "MOVBE, F". The cut
    // affects the text alone; the mask still reports all four sets as 15.
    for (const Cut& cut : {Cut{1, ""}, Cut{6, "MOVBE"}, Cut{8, "MOVBE, "}, Cut{9, "MOVBE, F"}}) {
        SCOPED_TRACE(cut.size);
        char small[16];
        std::memset(small, 'z', sizeof(small));
        EXPECT_EQ(missing_optional_cpu_sets(none, small, cut.size), 15u);
        EXPECT_STREQ(small, cut.names);
        EXPECT_EQ(small[cut.size], 'z');  // nothing written past the buffer
    }
}

// Other feature bits do not stand in for the checked ones, and AVX counts on its bit alone.
TEST(CpuCheck, OnlyTheListedBitsCount) {
    const CpuFeatureWords others{{~(kSse42 | kPopcnt | kAvx | kMovbe | kF16c), ~kBmi1, ~kLzcnt}};
    char names[kCpuNamesSize];
    EXPECT_EQ(check_required_cpu_sets(others, names, sizeof(names)), 3);
    EXPECT_EQ(missing_optional_cpu_sets(others, names, sizeof(names)), 15u);
    const CpuFeatureWords required_only{{kSse42 | kPopcnt | kAvx, 0, 0}};
    EXPECT_EQ(check_required_cpu_sets(required_only, names, sizeof(names)), 0);
}

// A synthetic processor: the registers of each (leaf, sub-leaf) it answers; others are zero.
struct FakeCpu {
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves;
    std::vector<uint32_t> asked;

    // Logs the leaf before answering, so a query for a leaf it does not have shows up in asked as
    // well.
    CpuidRegisters operator()(uint32_t leaf, uint32_t subleaf) {
        asked.push_back(leaf);
        const auto it = leaves.find({leaf, subleaf});
        return it != leaves.end() ? it->second : CpuidRegisters{};
    }
};

TEST(CpuCheck, FeatureWordsReadOnlyLeavesTheProcessorHas) {
    struct Case {
        const char* name;
        uint32_t max_basic;
        uint32_t max_extended;
        CpuFeatureWords words;
        std::vector<uint32_t> asked;
    };
    // The limits are tested on both sides: leaf 7 is read at a maximum of 7 but not 6, and
    // 0x80000001 at that maximum but not at 0x80000000. A leaf that is not read leaves its word 0.
    const Case cases[] = {
        {"AllLeaves", 13, 0x80000021, {{0x11, 0x77, 0x81}}, {0, 1, 7, 0x80000000, 0x80000001}},
        {"BasicLeaf7", 7, 0x80000001, {{0x11, 0x77, 0x81}}, {0, 1, 7, 0x80000000, 0x80000001}},
        {"NoLeaf7", 6, 0x80000008, {{0x11, 0, 0x81}}, {0, 1, 0x80000000, 0x80000001}},
        {"NoExtendedFeatures", 13, 0x80000000, {{0x11, 0x77, 0}}, {0, 1, 7, 0x80000000}},
        {"NoBasicLeaves", 0, 0x80000001, {{0, 0, 0x81}}, {0, 0x80000000, 0x80000001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCpu cpu;
        cpu.leaves[{0, 0}] = {c.max_basic, 0, 0, 0};
        cpu.leaves[{1, 0}] = {0, 0, 0x11, 0};
        cpu.leaves[{7, 0}] = {0, 0x77, 0, 0};
        cpu.leaves[{7, 1}] = {0, 0xEE, 0, 0};  // another sub-leaf: never the one read
        cpu.leaves[{0x80000000, 0}] = {c.max_extended, 0, 0, 0};
        cpu.leaves[{0x80000001, 0}] = {0, 0, 0x81, 0};
        // Passed by reference so that the queries are logged in this cpu and not in a copy.
        const CpuFeatureWords words = read_cpu_feature_words(std::ref(cpu));
        EXPECT_EQ(words.word[0], c.words.word[0]);
        EXPECT_EQ(words.word[1], c.words.word[1]);
        EXPECT_EQ(words.word[2], c.words.word[2]);
        EXPECT_EQ(cpu.asked, c.asked);
    }
}

// The machines that build and test this project have every set.
TEST(CpuCheck, ThisMachineIsCompleteThroughTheRealBinary) {
    const RunResult r = RunDuskrend({"--cpu-features"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "CPU: complete\n");
    EXPECT_EQ(r.err, "");

    const RunResult skipped = RunDuskrend({"--cpu-features"}, {{"DUSKREND_CPU_CHECK", "0"}});
    EXPECT_EQ(skipped.exit_code, 0);
    EXPECT_EQ(skipped.out, "CPU: complete\n");

    // Not alone on the command line: not the mode.
    const RunResult with_more = RunDuskrend({"--cpu-features", "x"});
    EXPECT_NE(with_more.out, "CPU: complete\n");
}

} // namespace
