/*
 * Runs a program as a child process, follows its standard output through a pipe and measures the
 * CPU time of its threads between two marker lines. At the first marker it takes the time and a
 * snapshot of the per-thread counters in /proc; at the second it takes both again and folds the
 * difference into totals by thread name. The snapshots need the child's /proc entries, so they are
 * taken inside the read loop, before the child is waited for.
 */
#include "game_frame_threads.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace GameFrameBench {

namespace {

// A file that cannot be opened yields an empty string instead of an error, which ReadThreadTimes
// relies on.
std::string ReadLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

double MonotonicNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace

// Parsing stops at the first non-digit, so "5000 70 3" gives 5000; a number too large for 64 bits
// gives 0.
uint64_t SchedstatNs(std::string_view line) {
    uint64_t ns = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), ns);
    return ec == std::errc{} && ptr != line.data() ? ns : 0;
}

ThreadTimes ReadThreadTimes(int pid) {
    ThreadTimes times;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error code, a process that is already gone gives an empty map here instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        int tid = 0;
        const std::string name = entry.path().filename().string();
        std::from_chars(name.data(), name.data() + name.size(), tid);
        // A thread that ended between the listing and the reads has no line: skipped.
        const std::string schedstat = ReadLine(entry.path() / "schedstat");
        const std::string comm = ReadLine(entry.path() / "comm");
        if (tid != 0 && !schedstat.empty()) {
            times[tid] = {comm, SchedstatNs(schedstat)};
        }
    }
    return times;
}

std::map<std::string, uint64_t> TimeByName(const ThreadTimes& before, const ThreadTimes& after) {
    std::map<std::string, uint64_t> by_name;
    for (const auto& [tid, time] : after) {
        const auto earlier = before.find(tid);
        const uint64_t start = earlier == before.end() ? 0 : earlier->second.ns;
        // Threads sharing a name are summed: one going from 500 to 800 and a new one at 200 give
        // 500. A counter below its earlier value, as when a thread id is reused, adds 0 instead of
        // wrapping around. Threads absent from `after` are not counted.
        by_name[time.name] += time.ns >= start ? time.ns - start : 0;
    }
    return by_name;
}

RuntimeRun RunRuntime(const std::string& runtime, const std::string& image,
                      const std::string& user) {
    RuntimeRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string args[] = {runtime, image, "--user", user, "--timeout", "600"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, runtime.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read loop would not see end of file
    // after the child exits.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return run;
    }
    FILE* out = fdopen(pipe_fds[0], "r");
    ThreadTimes warm;
    double warm_at = 0;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, out) > 0) {
        const std::string_view text = line;
        if (text.starts_with("game frame: warm")) {
            // The clock is read before the snapshot at both marks, so the wall time includes the
            // first walk through /proc but not the second.
            warm_at = MonotonicNs();
            warm = ReadThreadTimes(pid);
        } else if (text.starts_with("game frame: ") && text.find("frames measured") !=
                                                            std::string_view::npos) {
            run.wall_ns = MonotonicNs() - warm_at;
            run.cpu_by_name = TimeByName(warm, ReadThreadTimes(pid));
            // For "game frame: 120 frames measured" the text after the prefix starts with the
            // digits, and parsing stops at the space with 120.
            const std::string_view number = text.substr(std::strlen("game frame: "));
            std::from_chars(number.data(), number.data() + number.size(), run.frames);
        } else if (text.starts_with("game frame: pixels match")) {
            run.pixels_match = true;
        }
        run.output += text;
    }
    std::free(line);
    std::fclose(out);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus its number, so signal 9 becomes 137; the early
    // returns above leave -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace GameFrameBench
