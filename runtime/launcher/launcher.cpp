/*
 * Turns a start without a boot image into the full command line of a prepared game. The folders
 * come from paths.ini beside the program, two environment variables may replace two of them, and
 * the prepared files are checked before anything is launched. A start without a terminal then runs
 * itself again as a watched child and ends with that child's exit code; the child passes the same
 * checks, but sends its output to the log and carries on. The new argument list lives in
 * file-level variables, because the caller's argv points into it after the return.
 */
#include "runtime/launcher/launcher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <sys/stat.h>

#include "platform/message_box.h"
#include "platform/program_path.h"
#include "platform/watched_child.h"
#include "runtime/launcher/crash_watch.h"
#include "runtime/launcher/paths_ini.h"

namespace {

// Counts argv[0] but not the closing null. The launcher's own entries take 10 to 16 places, so 47
// to 53 remain for the user's arguments; further ones are dropped without a message.
constexpr size_t kMaxNewArguments = 63;
constexpr size_t kReleaseLineLimit = 255;
constexpr char kNotSetUp[] = "The game is not set up yet.\n\nRun duskrend-setup (in the game's folder) "
                             "to set the game up.";
constexpr char kVersionNotSetUp[] = "This version of the game is not set up yet.\n\nRun duskrend-setup "
                                    "(in the game's folder) to set the game up.";

bool file_exists(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// setenv without overwrite keeps a variable that is already set, even to "".
void set_if_unset(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 0);
}

// Standard output and error appended to the fresh log file; a failing step keeps them.
void redirect_output_to_log(const std::string& log_folder) {
    if (!create_folder_path(log_folder)) {
        return;
    }
    const std::string log_file = log_folder + "/duskrend.log";
    // Opening with "wb" empties the log of the previous run. Both streams are then reopened in
    // append mode, so that writes through one land after those of the other instead of over them.
    std::FILE* emptied = std::fopen(log_file.c_str(), "wb");
    if (emptied == nullptr) {
        return;
    }
    std::fclose(emptied);
    if (std::freopen(log_file.c_str(), "ab", stdout) != nullptr) {
        // Unbuffered, so that text already printed is in the log when the process dies abnormally.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (std::freopen(log_file.c_str(), "ab", stderr) != nullptr) {
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
}

// A start without a terminal shows its failures in a message box too.
bool g_gui_start = false;

// Kept for the life of the process: the start-up reads the new list until it ends.
std::vector<std::string> g_new_arguments;
// Points into the strings of g_new_arguments, so it has to be rebuilt after a change to that list.
std::vector<const char*> g_new_argv;

} // namespace

void launcher_error(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    if (g_gui_start) {
        Platform::ShowErrorMessageBox(kLauncherTitle, message, Platform::MessageBoxButtons::Ok);
    }
}

std::string read_release_line(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    char line[kReleaseLineLimit + 1] = "";
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    // The trimmed view points into the local buffer, so it is copied before the return.
    return read ? std::string(trim_launcher_text(line)) : std::string();
}

bool create_folder_path(const std::string& path) {
    // Starts at 1 so that the root "/" is not created: "/a/b/c" makes "/a", "/a/b" and, after the
    // loop, "/a/b/c". A separator right after a colon is skipped too, as the text before it is a
    // drive.
    for (size_t i = 1; i < path.size(); ++i) {
        if ((path[i] == '/' || path[i] == '\\') && path[i - 1] != ':') {
            // The result is ignored because existing parents fail here; a parent that could not be
            // made shows up in the final mkdir.
            mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
    if (mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    struct stat info{};
    // errno is tested before stat can overwrite it. An existing file of that name gives false.
    return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int launcher_main_with(const std::string& program_path, bool gui_start, int* argc,
                       const char* const** argv) {
    g_gui_start = gui_start;
    bool console = false;
    for (int i = 1; i < *argc; ++i) {
        console = console || std::strcmp((*argv)[i], "--console") == 0;
    }
    const size_t slash = program_path.find_last_of('/');
    if (program_path.empty() || slash == std::string::npos || program_path.size() > kLauncherTextLimit) {
        launcher_error("Cannot find the folder of duskrend.");
        return 1;
    }
    const std::string program_folder = program_path.substr(0, slash);
    PathsIni paths;
    // Only game and save are required. The check comes before the environment is read, so
    // DUSKREND_SAVE_DIR cannot stand in for a missing save entry.
    if (!read_paths_ini(program_folder, &paths) || paths.game.empty() || paths.save.empty()) {
        launcher_error(kNotSetUp);
        return 1;
    }
    if (paths.cache.empty()) {
        paths.cache = program_folder + "/shaders";
    }
    for (const auto& [name, folder] : {std::pair{"DUSKREND_SAVE_DIR", &paths.save},
                                       std::pair{"DUSKREND_DLC_DIR", &paths.dlc}}) {
        // A set, non-empty variable wins over paths.ini; a relative one is resolved from the
        // program folder, not the working directory.
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            *folder = resolve_launcher_path(program_folder, value);
        }
    }
    const std::string boot_image = program_folder + "/game/boot-linked.bin";
    const std::string content_profile = program_folder + "/game/content.bin";
    const std::string rewrite_table = program_folder + "/game/isa-rewrite.bin";
    const std::string prepared_release = read_release_line(program_folder + "/game/release.txt");
    const std::string release = read_release_line(program_folder + "/release.txt");
    // A release line that cannot be read is empty, so it matches only another empty one. Game data
    // prepared for a different release is refused here.
    if (!file_exists(boot_image) || !file_exists(content_profile) || prepared_release != release) {
        launcher_error(kVersionNotSetUp);
        return 1;
    }
    if (!file_exists(paths.game + "/eboot.bin")) {
        const std::string message = "The game folder is gone or has no eboot.bin:\n" + paths.game +
                                    "\n\nRun duskrend-setup (in the game's folder) to set the game up.";
        launcher_error(message.c_str());
        return 1;
    }
    if (!create_folder_path(paths.save)) {
        const std::string message = "Cannot create the save folder:\n" + paths.save +
                                    "\n\nRun duskrend-setup (in the game's folder) to set the game up.";
        launcher_error(message.c_str());
        return 1;
    }
    const std::string log_folder = paths.save + "/log";
    if (gui_start && !console) {
        const char* watch = std::getenv("DUSKREND_CRASH_WATCH");
        int exit_code = 0;
        // The watched child is started with this variable at 0, which stops it from starting a
        // child of its own.
        if (watch == nullptr || std::strcmp(watch, "0") != 0) {
            std::vector<std::string> own(*argv, *argv + *argc);
            own[0] = program_path;
            if (run_under_crash_watch(own, &exit_code)) {
                if (crash_exit_is_reported(exit_code)) {
                    report_crash_exit(log_folder, exit_code);
                }
                // Ends here even after a normal exit: the child was the game, and falling through
                // would launch it a second time.
                std::exit(exit_code);
            }
        }
        // Reached by the child, or by this process when no child could be started. A watching
        // parent has exited above, so it does not empty the log it reports from.
        redirect_output_to_log(log_folder);
    }
    set_if_unset("DUSKREND_CONFIG", paths.save + "/settings.ini");
    set_if_unset("DUSKREND_CONFIG_DEFAULT", program_folder + "/settings.ini");
    set_if_unset("DUSKREND_GPU_USER_DIR", paths.cache);

    g_new_arguments = {(*argv)[0], boot_image, "--content-profile", content_profile, "--app0",
                       paths.game, "--user", paths.save};
    if (!paths.update.empty()) {
        g_new_arguments.insert(g_new_arguments.end(), {"--update", paths.update});
    }
    if (!paths.dlc.empty()) {
        g_new_arguments.insert(g_new_arguments.end(), {"--dlc", paths.dlc});
    }
    g_new_arguments.insert(g_new_arguments.end(), {"--timeout", "0"});
    if (file_exists(rewrite_table)) {
        g_new_arguments.insert(g_new_arguments.end(), {"--isa-rewrite", rewrite_table});
    }
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--console") != 0 && g_new_arguments.size() < kMaxNewArguments) {
            g_new_arguments.push_back((*argv)[i]);
        }
    }
    // The pointers are taken only once the list is complete, since growing the vector can move its
    // strings.
    g_new_argv.clear();
    for (const std::string& argument : g_new_arguments) {
        g_new_argv.push_back(argument.c_str());
    }
    // Closes the list as main's argv is closed; argc does not count it.
    g_new_argv.push_back(nullptr);

    std::printf("Launch: %s/paths.ini (%s)\nLaunch: game %s\nLaunch: save %s\nLaunch: cache %s\n",
                program_folder.c_str(), release.c_str(), paths.game.c_str(), paths.save.c_str(),
                paths.cache.c_str());
    if (!paths.update.empty()) {
        std::printf("Launch: update %s\n", paths.update.c_str());
    }
    if (!paths.dlc.empty()) {
        std::printf("Launch: dlc %s\n", paths.dlc.c_str());
    }
    *argc = static_cast<int>(g_new_arguments.size());
    *argv = g_new_argv.data();
    return 0;
}

int launcher_main(int* argc, const char* const** argv) {
    return launcher_main_with(Platform::RunningProgramPath(), !Platform::StandardOutputIsTerminal(),
                              argc, argv);
}
