/*
 * Runs real child processes and writes a real temporary file to check the helpers that other tests
 * lean on. Each run hands back one result with the exit code, a timeout flag and the two captured
 * streams, and these are checked apart from each other. Small /bin/sh scripts produce the outcomes
 * that must stay distinguishable: plain exit, death by signal, timeout and failure to start.
 */
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

TEST(RunDuskrend, ReportsExitCodeAndSeparateOutput) {
    // An unknown option is a usage error: exit code 1 and a message on stderr only.
    const RunResult result = RunDuskrend({"image.bin", "--no-such-option"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Unknown option: --no-such-option"), std::string::npos) << result.err;
}

struct ProgramCase {
    const char* name;
    std::vector<std::string> args;
    EnvList env;
    int timeout_seconds;
    // A child ended by a signal is expected as 128 plus the signal number, so SIGTERM (15) gives
    // 143.
    int exit_code;
    bool timed_out;
    std::string out;
    std::string err;
};

TEST(RunProgram, CapturesStatusStreamsAndTimeouts) {
    const std::vector<ProgramCase> cases = {
        {"streams are separate", {"-c", "printf out; printf err >&2; exit 3"}, {}, 10, 3, false, "out", "err"},
        {"environment is added", {"-c", "printf %s \"$DUSKREND_TEST_VALUE\""}, {{"DUSKREND_TEST_VALUE", "v1"}}, 10,
         0, false, "v1", ""},
        {"signal death", {"-c", "kill -TERM $$"}, {}, 10, 128 + 15, false, "", ""},
        // More than a pipe's capacity on both streams at once must not deadlock.
        {"large output", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {}, 10, 0, false,
         std::string(300000, '\0'), std::string(300000, '\0')},
        {"stdin is empty", {"-c", "cat"}, {}, 10, 0, false, "", ""},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = RunProgram("/bin/sh", c.args, c.env, c.timeout_seconds);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.timed_out, c.timed_out);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(RunProgram, KillsAChildThatOutlivesItsTimeout) {
    // exec puts sleep in the shell's own process, so the kill hits the process that holds the
    // output pipes. A forked sleep could outlive its shell and keep them open.
    const RunResult result = RunProgram("/bin/sh", {"-c", "printf before; exec sleep 30"}, {}, 1);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, 128 + 9);
    // Output written before the kill must survive it.
    EXPECT_EQ(result.out, "before");
    EXPECT_NE(result.err.find("timeout"), std::string::npos);
}

TEST(RunProgram, MissingProgramIsReported) {
    const RunResult result = RunProgram("/nonexistent/duskrend-program", {});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("cannot start"), std::string::npos);
}

TEST(TempFile, HoldsTheBytesAndIsRemovedAfterwards) {
    // The zero and 255 bytes show that the content is neither cut at a terminator nor treated as
    // text.
    const std::vector<uint8_t> bytes = {1, 2, 0, 255};
    std::string path;
    {
        TempFile file = WriteTempFile(bytes, ".bin");
        path = file.path();
        EXPECT_TRUE(path.ends_with(".bin"));
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(read, bytes);
        // Ownership of the file passes to moved, which is destroyed before file when the block
        // ends; the check below runs after both are gone.
        TempFile moved = std::move(file);
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
