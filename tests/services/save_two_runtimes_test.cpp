// Two runtimes on one user folder, each running a guest program that holds a save and is
// driven from here one command at a time: the second is refused while the first holds the
// save, the first's writes are never lost to the second's start-up or mount, and a holder
// killed in the middle of a write is restored whole by the next mount.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"

extern char** environ;

namespace {

constexpr int32_t kBusy = static_cast<int32_t>(0x809F000D);
constexpr int kAnswerTimeoutMs = 30000;

// (count << 8) | byte: what the guest answers for a data.bin of `count` equal bytes.
constexpr int32_t Whole(char byte, int count = 4096) {
    return (count << 8) | static_cast<unsigned char>(byte);
}

// One runtime running the guest, its commands on standard input, its answers on descriptor 3
// and its output in a log file.
class HeldRuntime {
public:
    HeldRuntime(const std::string& user, const std::string& game, const std::string& log) : log_(log) {
        int commands[2];
        int answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::vector<std::string> args = {DuskrendBinaryPath(), SAVE_HOLDER_GUEST_IMAGE, "--cpu-only",
                                               "--timeout", "120", "--app0", game, "--user", user};
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(commands[0]);
        close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        if (error != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
            pid_ = -1;
        }
    }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;
    ~HeldRuntime() {
        if (pid_ > 0) {
            Kill();
        }
        if (commands_ >= 0) {
            close(commands_);
        }
        if (answers_ >= 0) {
            close(answers_);
        }
    }

    // Sends one command and waits for its answer; a missing answer fails the test.
    int32_t Ask(char operation, char argument = 0) {
        const char command[2] = {operation, argument};
        if (write(commands_, command, 2) != 2) {
            ADD_FAILURE() << "the runtime took no command\n" << Log();
            return INT32_MIN;
        }
        int32_t value = 0;
        size_t got = 0;
        while (got < sizeof(value)) {
            pollfd ready{answers_, POLLIN, 0};
            if (poll(&ready, 1, kAnswerTimeoutMs) != 1) {
                ADD_FAILURE() << "no answer to '" << operation << "'\n" << Log();
                return INT32_MIN;
            }
            const ssize_t n = read(answers_, reinterpret_cast<char*>(&value) + got, sizeof(value) - got);
            if (n <= 0) {
                ADD_FAILURE() << "the runtime ended before answering '" << operation << "'\n" << Log();
                return INT32_MIN;
            }
            got += static_cast<size_t>(n);
        }
        return value;
    }
    // Ends the guest with 'q'; its exit status.
    int Quit() {
        const char command[2] = {'q', 0};
        EXPECT_EQ(write(commands_, command, 2), 2);
        return Wait();
    }
    void Kill() {
        kill(pid_, SIGKILL);
        Wait();
    }
    std::string Log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    int Wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string log_;
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

class SaveTwoRuntimesTest : public ::testing::Test {
protected:
    HeldRuntime Start(const std::string& name) {
        return HeldRuntime((folder_.path() / "user").string(), (folder_.path() / "game").string(),
                           (folder_.path() / (name + ".log")).string());
    }
    TempFolder folder_;
};

TEST_F(SaveTwoRuntimesTest, LiveHolderKeepsItsSaveAndADeadOneIsRestored) {
    std::filesystem::create_directories(folder_.path() / "game");
    HeldRuntime first = Start("first");
    ASSERT_EQ(first.Ask('m'), 0);
    ASSERT_EQ(first.Ask('w', 'A'), 0);
    ASSERT_EQ(first.Ask('u'), 0);
    // A mount in progress: its backup holds A, the save B.
    ASSERT_EQ(first.Ask('m'), 0);
    ASSERT_EQ(first.Ask('w', 'B'), 0);

    {
        // The second runtime starts (its start-up looks for interrupted mounts) and asks for
        // the same save.
        HeldRuntime second = Start("second");
        EXPECT_EQ(second.Ask('m'), kBusy) << second.Log();
        EXPECT_EQ(second.Ask('m'), kBusy);
        EXPECT_EQ(second.Quit(), 0) << second.Log();
    }

    // Nothing the first wrote was lost, and its commit still succeeds.
    EXPECT_EQ(first.Ask('r'), Whole('B')) << first.Log();
    ASSERT_EQ(first.Ask('w', 'C'), 0);
    EXPECT_EQ(first.Ask('u'), 0);

    // The first mounts again and is killed with half of the file rewritten and the file open.
    ASSERT_EQ(first.Ask('m'), 0);
    EXPECT_EQ(first.Ask('r'), Whole('C')) << "its committed write";
    ASSERT_EQ(first.Ask('h', 'D'), 0);
    ASSERT_EQ(first.Ask('r'), -4096) << "the write is under way";
    first.Kill();

    HeldRuntime third = Start("third");
    ASSERT_EQ(third.Ask('m'), 0) << third.Log();
    EXPECT_EQ(third.Ask('r'), Whole('C')) << "the save as it was before the dead holder's mount";
    EXPECT_NE(third.Log().find("Runtime: save data 'SHARED' was left mid-write; restored as it was "
                               "before its mount\n"),
              std::string::npos)
        << third.Log();
    EXPECT_EQ(third.Ask('u'), 0);
    EXPECT_EQ(third.Quit(), 0) << third.Log();
}

} // namespace
