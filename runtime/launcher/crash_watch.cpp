/*
 * Runs the game as a watched child process and reports a bad ending to the player.
 * run_under_crash_watch delivers the exit code, crash_exit_is_reported decides whether it counts
 * as a crash, and report_crash_exit adds it to the log, keeps a copy of that log and shows a
 * message. The exit codes follow the shell convention of 128 plus the signal number for a death by
 * signal.
 */
#include "runtime/launcher/crash_watch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/message_box.h"
#include "platform/open_folder.h"
#include "platform/watched_child.h"
#include "runtime/diagnostics/cpu_features_mode.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/launcher/launcher.h"

namespace {

struct Reason {
    int exit_code;
    const char* text;
};

// The runtime's own exit codes, then deaths by signal (128 + signal) with the nearest reason.
const Reason kReasons[] = {
    {1, "an error, see the ERROR: line"},
    {kFaultExitCode, "a fault the runtime reported, see the Fault: lines, or abort()"},
    {kCpuUnsupportedExitCode, "the runtime stopped, see the STOP: line"},
    {128 + SIGTRAP, "breakpoint"},
    {128 + SIGSEGV, "access violation"},
    {128 + SIGBUS, "access violation"},
    {128 + SIGILL, "illegal instruction"},
    {128 + SIGFPE, "integer divide by zero"},
    {128 + SIGABRT, "fast fail: a security check or abort()"},
};

// The largest unit comes first, so file names built from the stamp sort by time.
std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

// Copies in pieces of 64 KiB. The unique_ptrs close whichever files were opened on every return
// path.
bool copy_file(const std::string& from, const std::string& to) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(from.c_str(), "rb"), std::fclose);
    if (!in) {
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(to.c_str(), "wb"), std::fclose);
    if (!out) {
        return false;
    }
    auto piece = std::make_unique<char[]>(64 * 1024);
    size_t got;
    while ((got = std::fread(piece.get(), 1, 64 * 1024, in.get())) > 0) {
        if (std::fwrite(piece.get(), 1, got, out.get()) != got) {
            return false;
        }
    }
    return true;
}

} // namespace

bool run_under_crash_watch(const std::vector<std::string>& args, int* exit_code) {
    // Set in this process before the child is started. It is removed again when the watch cannot
    // run, but stays set after a successful run.
    setenv("DUSKREND_CRASH_WATCH", "0", 1);
    if (!Platform::RunWatchedChild(args, exit_code)) {
        unsetenv("DUSKREND_CRASH_WATCH");
        return false;
    }
    return true;
}

// Besides 0, the codes 130 (SIGINT is 2) and 129 (SIGHUP is 1) are not reported, as they come from
// an interrupt or a closed terminal. Any other code is reported, even one without a text in
// kReasons.
bool crash_exit_is_reported(int exit_code) {
    return exit_code != 0 && exit_code != 128 + SIGINT && exit_code != 128 + SIGHUP;
}

// The first matching row wins, so a runtime code that equals a signal's code gets the runtime's
// text. Null means the code is not listed.
const char* crash_exit_reason(int exit_code) {
    for (const Reason& reason : kReasons) {
        if (reason.exit_code == exit_code) {
            return reason.text;
        }
    }
    return nullptr;
}

std::string report_crash_exit(const std::string& log_folder, int exit_code) {
    const char* reason = crash_exit_reason(exit_code);
    const char* separator = reason != nullptr ? ": " : "";
    reason = reason != nullptr ? reason : "";
    // The step through unsigned keeps a negative code to eight hex digits: -1 prints as
    // 0xffffffff.
    const unsigned long code = static_cast<unsigned long>(static_cast<unsigned>(exit_code));
    const std::string stamp = local_time_stamp();
    create_folder_path(log_folder);
    const std::string log_file = log_folder + "/duskrend.log";
    // Appended before the copy below, so that the kept log contains this line too. A log that
    // cannot be opened does not stop the report.
    if (std::FILE* log = std::fopen(log_file.c_str(), "ab")) {
        std::fprintf(log, "Launcher: the game ended with exit code %lu (0x%08lx)%s%s\n", code, code,
                     separator, reason);
        std::fclose(log);
    }
    std::string kept = log_folder + "/crash-" + stamp + ".log";
    // If the copy fails, the message and the return value name the original log instead.
    if (!copy_file(log_file, kept)) {
        kept = log_file;
    }
    char message[2048];
    std::snprintf(message, sizeof(message),
                  "The game closed unexpectedly (exit code 0x%08lx%s%s).\n\nIts log was kept "
                  "as:\n%s\n\nPlease attach that file when you report the problem.",
                  code, separator, reason, kept.c_str());
    // Printed before the message box, so the text is on stderr without waiting for an answer.
    std::fprintf(stderr, "ERROR: %s\n", message);
    const std::string question = std::string(message) + "\n\nOpen the log's folder now?";
    if (Platform::ShowErrorMessageBox(kLauncherTitle, question.c_str(),
                                      Platform::MessageBoxButtons::YesNo) ==
        Platform::MessageBoxAnswer::Yes) {
        // The file manager shows the folder; it cannot point at one file of it.
        Platform::OpenFolderInFileManager(kept.substr(0, kept.find_last_of('/')));
    }
    return kept;
}
