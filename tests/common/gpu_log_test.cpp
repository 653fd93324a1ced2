/*
 * Checks which GPU log lines are written, what they look like and how an assertion ends the
 * program. The filter, path and assertion tests start a probe program through RunChild, which
 * gives it its own environment and keeps its exit apart from the test program. For the filter,
 * WrittenMessages turns the probe's stderr into a multiset that must equal the one built from the
 * case table. Level parsing and the thread test call the log functions directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/gpu_log.h"

namespace {

// One past the last index of kLevels, so it also ends the loop that builds the expected lines: a
// lowest level of 4 gives 4 and 5, error and critical.
constexpr int kSilent = 6; // no level of the class is written

struct FilterCase {
    const char* verbose;  // DUSKREND_VERBOSE, null: unset
    const char* gpu_log;  // DUSKREND_GPU_LOG, null: unset
    // Lowest level written for Render, Render.Vulkan, Lib.AvPlayer, Debug, R.
    int lowest[5];
};

// The order must match the columns of FilterCase::lowest, and an index into kLevels is the level's
// number.
const char* const kClasses[] = {"Render", "Render.Vulkan", "Lib.AvPlayer", "Debug", "R"};
const char* const kLevels[] = {"trace", "debug", "info", "warning", "error", "critical"};

// One "class level" entry per line the probe wrote; also checks each line's form.
std::multiset<std::string> WrittenMessages(const std::string& err) {
    // The groups are the class and level from the line's prefix, then the class and level the
    // probe put in its message. The two pairs must agree.
    static const std::regex kLine{
        R"(GPU \[([A-Za-z.]+)\] <([A-Za-z]+)> gpu_log_probe\.cpp:[0-9]+ LogEveryLevel: ([A-Za-z.]+) ([a-z]+))"};
    std::multiset<std::string> written;
    std::istringstream lines{err};
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, kLine)) << line;
        // A line of the wrong form has been reported above and has no groups to read.
        if (!match.empty()) {
            EXPECT_EQ(match[1], match[3]) << line;
            std::string printed = match[2];
            // The prefix prints "Warning" where the message says "warning".
            printed[0] = static_cast<char>(std::tolower(printed[0]));
            EXPECT_EQ(printed, match[4]) << line;
            // A multiset keeps duplicates, so a line written twice makes the comparison fail.
            written.insert(std::string{match[3]} + " " + std::string{match[4]});
        }
    }
    return written;
}

TEST(GpuLog, FilterFromEnvironment) {
    // With nothing set the lowest level is 4. A level without a class beats DUSKREND_VERBOSE, so
    // "1" with "critical" gives 5, and the last valid one wins: "info debug bogus" gives 1.
    const FilterCase cases[] = {
        {nullptr, nullptr, {4, 4, 4, 4, 4}},
        {"1", nullptr, {3, 3, 3, 3, 3}},
        {"10", nullptr, {3, 3, 3, 3, 3}},
        {"true", nullptr, {4, 4, 4, 4, 4}},
        {nullptr, "debug", {1, 1, 1, 1, 1}},
        {"1", "critical", {5, 5, 5, 5, 5}},
        {nullptr, "info debug bogus", {1, 1, 1, 1, 1}},
        {nullptr, "  warning   Lib:trace ", {3, 3, 0, 3, 3}},
        // The broader override comes first and decides for Render.Vulkan too.
        {nullptr, "Render:trace Render.Vulkan:error", {0, 0, 4, 4, 4}},
        {nullptr, "Render.Vulkan:error Render:trace", {0, 4, 4, 4, 4}},
        // A class shorter than the prefix never matches it.
        {nullptr, "Render.Vulkan:info", {4, 2, 4, 4, 4}},
        {nullptr, "R:critical", {5, 5, 4, 4, 5}},
        {nullptr, ":info", {2, 2, 2, 2, 2}},
        {"1", "Debug:critical", {3, 3, 3, 5, 3}},
        // Level names are exact and lower case.
        {nullptr, "Render:Debug Lib:TRACE Debug", {4, 4, 4, 4, 4}},
        // Everything before the last ':' is the prefix.
        {nullptr, "Lib.AvPlayer:x:trace Render.Vulkan:y:trace", {4, 4, 4, 4, 4}},
        {nullptr, "error Lib.AvPlayer:debug bogus:", {4, 4, 1, 4, 4}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string{"DUSKREND_VERBOSE="} + (c.verbose ? c.verbose : "(unset)") +
                     " DUSKREND_GPU_LOG=" + (c.gpu_log ? c.gpu_log : "(unset)"));
        // A null value removes the variable from the child, so a setting in the tester's own shell
        // cannot change the case.
        const ChildResult result = RunChild(GPU_LOG_PROBE_PATH, {"matrix"},
                                            {{"DUSKREND_VERBOSE", c.verbose},
                                             {"DUSKREND_GPU_LOG", c.gpu_log}});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        std::multiset<std::string> expected;
        for (int cls = 0; cls < 5; ++cls) {
            for (int level = c.lowest[cls]; level < kSilent; ++level) {
                expected.insert(std::string{kClasses[cls]} + " " + kLevels[level]);
            }
        }
        EXPECT_EQ(WrittenMessages(result.err), expected);
    }
}

TEST(GpuLog, LineNamesSourceFileAfterLastSlash) {
    const ChildResult result = RunChild(GPU_LOG_PROBE_PATH, {"paths"}, {});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "GPU [Render.Vulkan] <Warning> renderer.cpp:12 Draw: with slashes\n"
                          "GPU [Lib.AvPlayer] <Info> plain.cpp:3 Open: no slash\n"
                          "GPU [Core] <Trace> :0 Signal: trailing slash\n");
}

TEST(GpuLog, AssertionFlushesStdoutThenStops) {
    // Stdout that goes to a file is normally buffered, so without a flush before the stop the
    // pending text would be lost.
    const ChildResult result = RunChild(GPU_LOG_PROBE_PATH, {"stop"}, {});
    EXPECT_EQ(result.exit_code, 23);
    EXPECT_EQ(result.out, "pending stdout text");
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex{"GPU \\[Debug\\] <Critical> gpu_log_probe\\.cpp:[0-9]+ main: "
                               "Assertion Failed!\nprobe 42\n"
                               "STOP: GPU library assertion failed \\(see GPU log above\\)\n"}))
        << result.err;
}

TEST(GpuLog, ParseLevelNames) {
    // A level of -1 marks a text that must be refused; the match is exact, down to case and
    // trailing spaces.
    const std::pair<const char*, int> cases[] = {
        {"trace", 0}, {"debug", 1},  {"info", 2},     {"warning", 3}, {"error", 4},
        {"critical", 5}, {"Trace", -1}, {"ERROR", -1}, {"warn", -1},  {"", -1},
        {"info ", -1},
    };
    for (const auto& [text, level] : cases) {
        GpuLogLevel parsed = GpuLogLevel::Critical;
        EXPECT_EQ(ParseGpuLogLevel(text, &parsed), level >= 0) << text;
        if (level >= 0) {
            EXPECT_EQ(static_cast<int>(parsed), level) << text;
        }
    }
}

TEST(GpuLog, LinesFromThreadsNeverMix) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // One letter per thread, 100 times. The pattern below accepts runs of a single letter,
            // so a line mixed from two threads fails it.
            const std::string message(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                GpuLogWrite("Test", GpuLogLevel::Error, "x/y.cpp", i, "Worker", message);
            }
        });
    }
    for (std::thread& thread : threads) {
        // The threads must end before the capture does, or late lines would be missing from the
        // count of 4 * 200 = 800.
        thread.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    static const std::regex kLine{R"(GPU \[Test\] <Error> y\.cpp:[0-9]+ Worker: (a{100}|b{100}|c{100}|d{100}))"};
    std::istringstream lines{err};
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
