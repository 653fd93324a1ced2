/*
 * Reads files whole into memory, hands whole contents to the platform's replace call, and tells
 * whether a path is a file or a folder. Failed reads and writes throw a finished message for the
 * user, while the two tests turn an error into false.
 */
#include "setup/core/files.h"

#include <cstdio>
#include <filesystem>

#include "platform/replace_file.h"
#include "setup/core/setup_error.h"

namespace setup {

std::string read_file_bytes(const std::string& path) {
    // The "e" flag marks the descriptor close-on-exec, so programs started while the file is open
    // do not inherit it.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        throw_setup_error("cannot read " + path);
    }
    std::string bytes;
    char chunk[65536];
    size_t got;
    // fread gives 0 both at the end and on an error, so only ferror, asked before fclose ends the
    // stream, tells a complete file from a broken read.
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.append(chunk, got);
    }
    // A folder opens but does not read.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        throw_setup_error("cannot read " + path);
    }
    return bytes;
}

void write_file_bytes(const std::string& path, std::string_view bytes) {
    if (Platform::ReplaceFileContents(path, bytes.data(), bytes.size()) != 0) {
        throw_setup_error("cannot write " + path + "\nIf the game is running, close it and try again.");
    }
}

bool is_regular_file(const std::string& path) {
    // With an error code the query returns false instead of throwing; it follows symbolic links.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

} // namespace setup
