/*
 * Starts other programs with posix_spawn: the game, which is left to run on its own, and zenity,
 * whose answer is read through a pipe and whose exit is awaited. Both go through CleanSpawn for
 * their attributes and argv_of for their arguments. Starting the game returns at once, while the
 * folder picker blocks its caller until the dialog is gone.
 */
#include "setup/window/desktop_actions.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/core/files.h"
#include "setup/core/paths.h"

namespace setup::window {

namespace {

// Spawn attributes that give the child default signal handling and an empty mask: the
// setup ignores SIGPIPE, which a spawned program would otherwise inherit.
struct CleanSpawn {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    CleanSpawn(short extra_flags) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // Setting flags replaces the whole set, so the caller's extra flags are merged here.
        // Without the two named flags the signal sets stored above would be ignored.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
    }
    ~CleanSpawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // The destructor destroys both objects, so a copy would destroy them twice.
    CleanSpawn(const CleanSpawn&) = delete;
    CleanSpawn& operator=(const CleanSpawn&) = delete;
};

// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged.
// The null at the end is how the started program finds the end of its arguments.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

pid_t start_game_process(const std::string& program, const std::string& folder) {
    CleanSpawn spawn(POSIX_SPAWN_SETSID);
    // File actions run in the child before the program is loaded, in the order added, so a
    // relative `program` would be looked up from `folder`.
    posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str());
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    std::vector<std::string> args{program};
    std::vector<char*> argv = argv_of(args);
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ) != 0) {
        return -1;
    }
    return child;
}

std::string find_folder_picker() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    std::string_view rest{path};
    while (true) {
        const size_t colon = rest.find(':');
        // Without a further colon, substr takes all that is left, so the last entry is still tried
        // before the loop gives up below.
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::string candidate = join_path(std::string{dir}, "zenity");
            if (is_regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> pick_folder_with_picker(const std::string& title, const std::string& start_folder) {
    const std::string picker = find_folder_picker();
    if (picker.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> args{picker, "--file-selection", "--directory", "--title=" + title};
    if (!start_folder.empty()) {
        // A trailing separator opens the folder itself rather than selecting it in its parent.
        args.push_back("--filename=" + start_folder + "/");
    }
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the picker. The copy that dup2 makes
    // on its standard output does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    CleanSpawn spawn(0);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = argv_of(args);
    pid_t child = -1;
    const int started = posix_spawn(&child, picker.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
    // The setup's own write end must go before reading starts: while it is open, read() would
    // never report the end of the output and the loop would wait forever.
    close(fds[1]);
    std::string chosen;
    if (started == 0) {
        char buffer[4096];
        ssize_t got;
        // Reads until the picker closes its output, since a path may arrive in several pieces. A
        // read broken off by a signal is tried again.
        while ((got = read(fds[0], buffer, sizeof(buffer))) != 0) {
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            chosen.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fds[0]);
    if (started != 0) {
        return std::nullopt;
    }
    int status = 0;
    // Collects the child's exit status, so no zombie process stays behind; a signal only repeats
    // the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Cancelling makes zenity exit with a non-zero code. That and death by a signal both count as
    // no choice.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    // zenity ends the path with a line feed, which is not part of the folder's name.
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) {
        chosen.pop_back();
    }
    if (chosen.empty()) {
        return std::nullopt;
    }
    return chosen;
}

} // namespace setup::window
