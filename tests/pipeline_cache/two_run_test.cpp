// Two runs of a game as two child processes over one temporary DUSKREND_GPU_USER_DIR: run 1
// compiles and stores two llvm-mc-14 compute pipelines through the process-wide disk store;
// run 2 finds them ready through the foreground warm-up, the background warm-up or on-demand
// loads, and translates nothing. The child is this program, filtered to WarmUpChild.Run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline_cache/disk_start_fixture.h"

// POSIX leaves this declaration to the program; RunChild copies the parent's variables from it.
extern char** environ;

namespace PipelineCacheTest {
namespace {

using testing::HasSubstr;

// Its presence tells WarmUpChild.Run that it is a child, and its value picks the branch to run.
constexpr const char* kChildStep = "DUSKREND_WARM_UP_CHILD_STEP";
// Both runs place the program at 0x3000 under this same hash.
constexpr uint64_t kSecondHash = 0xD15C0A02;

// The status is the raw waitpid value, to be read with WIFEXITED and WEXITSTATUS. It stays -1 when
// the pipe or the spawn fails, which WIFEXITED on Linux does not take for a normal exit, so the
// parent's assertion fails.
struct ChildResult {
    int status = -1;
    std::string out;
};

// Runs this program's WarmUpChild.Run with the step and user folder set; its standard output.
ChildResult RunChild(const std::string& step, const std::string& user_dir,
                     const std::vector<std::string>& extra_env = {}) {
    // The parent's own values of the two variables are dropped before the new ones are added, as
    // duplicates would leave it open which one getenv returns.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("DUSKREND_GPU_USER_DIR=") && !entry.starts_with(kChildStep)) {
            env_strings.emplace_back(entry);
        }
    }
    env_strings.push_back("DUSKREND_GPU_USER_DIR=" + user_dir);
    env_strings.push_back(std::string(kChildStep) + "=" + step);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    // These pointers lead into env_strings, so they are gathered only after its last insertion:
    // growth of the vector could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (std::string& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // On Linux this link names the running executable, so the child is the same binary as the
    // parent, whatever the working directory.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=WarmUpChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes into the pipe; the child's standard error stays the parent's.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the read loop, or read would never report
    // end of file and the loop would hang.
    close(pipe_fds[1]);
    ChildResult result;
    if (spawned != 0) {
        close(pipe_fds[0]);
        return result;
    }
    char buffer[4096];
    ssize_t got = 0;
    // Drained before waitpid: a child that filled the pipe would block in its write while the
    // parent waited for it to exit.
    while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        result.out.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

TEST(WarmUpRuns, TheSecondRunFindsEveryPipelineReady) {
    struct Row {
        const char* step; // run 2's mode
        const char* expected_line;
    };
    const Row rows[] = {
        {"foreground", "Pipeline warm-up: 2 of 2 pipelines in"},
        {"background", "Pipeline warm-up: 2 of 2 pipelines in"},
        {"on-demand", "programs read 2, used 2, compiled 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        // A new folder for each row, shared by its two runs, so that run 2 can find only what this
        // row's run 1 stored.
        TempFolder user;
        const bool on_demand = std::string_view(row.step) == "on-demand";
        const ChildResult first = RunChild(on_demand ? "first-on-demand" : "first", user.path());
        // Failed expectations inside the child reach the parent only through its exit code, so
        // this check carries them over, with the child's output as the message.
        ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.out;
        EXPECT_THAT(first.out, HasSubstr("compiled 2"));
        const ChildResult second = RunChild(row.step, user.path());
        ASSERT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.out;
        EXPECT_THAT(second.out, HasSubstr(row.expected_line)) << second.out;
        EXPECT_THAT(second.out, HasSubstr("translated 0")) << second.out;
        if (std::string_view(row.step) == "background") {
            EXPECT_THAT(second.out, HasSubstr("in the background")) << second.out;
        }
    }
}

// One run of the game, as the parent's step says; skipped when not run as a child.
class WarmUpChild : public DiskStartFixture {
protected:
    // Asks for one pipeline per program, at 0x1000 and 0x3000, which is where the twos in the
    // parent's expected lines come from. The assertion returns from this helper alone; Run carries
    // on to its later steps.
    void Dispatches() {
        for (const uint64_t offset : {0x1000u, 0x3000u}) {
            PointComputeAt(offset);
            ASSERT_NE(cache->GetComputePipeline(), nullptr);
        }
    }
};

TEST_F(WarmUpChild, Run) {
    const char* step_env = std::getenv(kChildStep);
    // An unfiltered run of the test program reaches this test too, without a step to follow.
    if (!step_env) {
        GTEST_SKIP() << "run by WarmUpRuns as a child process";
    }
    const std::string step = step_env;
    arena.PlaceProgram(0x3000, ReadAssembledProgram("cs_user_data_sum"), kSecondHash);
    NewCache();
    cache->SetBlobStore(nullptr); // the process-wide store below DUSKREND_GPU_USER_DIR
    if (step == "first" || step == "first-on-demand") {
        if (step == "first") {
            EXPECT_FALSE(cache->CheckCacheProfile());
        } else {
            cache->StartupDiskCache();
        }
        Dispatches();
        // The parent searches for this text, so the wording here and in its HasSubstr checks must
        // change together.
        std::printf("compiled %llu\n",
                    static_cast<unsigned long long>(cache->CompiledModules()));
    } else if (step == "foreground") {
        cache->WarmUp({});
        Dispatches();
    } else if (step == "background") {
        ASSERT_TRUE(cache->StartBackgroundWarmUp());
        // RunChild reads without a timeout, so the deadline turns a warm-up that never finishes
        // into a failed assertion here instead of a hung parent.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cache->BackgroundWarmUpFinished() && std::chrono::steady_clock::now() < deadline) {
            // The warm-up is pumped from this thread between checks, so the loop cannot be
            // replaced by a plain sleep.
            cache->PumpWarmUp();
            std::this_thread::yield();
        }
        ASSERT_TRUE(cache->BackgroundWarmUpFinished());
        Dispatches();
    } else if (step == "on-demand") {
        cache->StartupDiskCache();
        Dispatches();
        // Read after the dispatches, since this step makes no warm-up call and its programs are
        // loaded on demand.
        const Vulkan::DiskStatistics& stats = cache->GetDiskStatistics();
        std::printf("programs read %llu, used %llu, compiled %llu\n",
                    static_cast<unsigned long long>(stats.programs_read),
                    static_cast<unsigned long long>(stats.used),
                    static_cast<unsigned long long>(stats.compiled));
    }
    // After a warm-up the dispatches must create nothing. The on-demand step is left out because
    // it warms nothing up beforehand.
    if (step == "foreground" || step == "background") {
        EXPECT_EQ(cache->PipelinesCreated(), 0u) << "every dispatch found its pipeline";
    }
    if (step != "first" && step != "first-on-demand") {
        // Every translation (TranslateProgram, then EmitSPIRV) is one compiled module.
        std::printf("translated %llu\n",
                    static_cast<unsigned long long>(cache->CompiledModules()));
    }
    // Standard output is a pipe here and so normally fully buffered; flushing now keeps the result
    // lines even if the teardown below crashes.
    std::fflush(stdout);
    // The cache goes first so that it can hand the store no more work after the wait; run 2
    // depends on what this process leaves in the folder.
    cache.reset();
    Storage::BlobStore::Instance().WaitIdle();
}

} // namespace
} // namespace PipelineCacheTest
