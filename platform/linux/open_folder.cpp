#include "platform/open_folder.h"

#include <spawn.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr char kDesktopOpener[] = "xdg-open";
const char* g_opener = kDesktopOpener;

} // namespace

std::intptr_t OpenFolderInFileManager(const std::string& folder) {
    std::string program = g_opener;
    std::string argument = folder;
    char* const argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = -1;
    // Searched on PATH like a command, but started directly: the folder is data, not a command.
    if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return child;
}

void SetFolderOpenerForTest(const char* program) {
    g_opener = program != nullptr ? program : kDesktopOpener;
}

} // namespace Platform
