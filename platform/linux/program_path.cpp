/*
 * Finds the path of the running executable by reading the link that Linux keeps for each process.
 */
#include "platform/program_path.h"

#include <filesystem>

namespace Platform {

std::string RunningProgramPath() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error_code overload reports a failed read without an exception, for instance where /proc
    // is not mounted; the caller then gets an empty string and must check for it.
    return ec ? std::string{} : path.string();
}

} // namespace Platform
