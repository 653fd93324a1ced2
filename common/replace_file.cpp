/*
 * Writes the bytes to a new sibling of the target, commits and closes it, then renames it over the
 * target. One error code runs through the steps: once it is set, the rename is skipped and the
 * temporary removed.
 */
#include "common/replace_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

// A name nobody else uses in the target's folder: "x" refuses an existing file (or a symlink
// planted there), so a stale or foreign temporary is never written through.
std::FILE* CreateTemporaryBeside(const fs::path& path, fs::path* temporary, int* error) {
    // The salt is drawn once per process and the number once per attempt, so two threads saving
    // the same path get different names.
    static std::atomic<uint32_t> sequence{0};
    static const uint32_t salt = std::random_device{}();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = path;
        candidate += fmt::format(".{:08x}-{}.tmp", salt, sequence.fetch_add(1));
        std::FILE* stream = std::fopen(candidate.c_str(), "wbx");
        if (stream != nullptr) {
            *temporary = std::move(candidate);
            return stream;
        }
        // Only a name clash is worth another number; other errors, such as a missing folder, end
        // the search at once.
        if (errno != EEXIST) {
            *error = errno;
            return nullptr;
        }
    }
    *error = EEXIST;
    return nullptr;
}

// Callers zero errno first. A stdio call may fail without setting it, and returning that 0 would
// report success.
int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

} // namespace

int ReplaceFileContents(const fs::path& path, std::string_view bytes) {
    fs::path temporary;
    int error = 0;
    std::FILE* stream = CreateTemporaryBeside(path, &temporary, &error);
    if (stream == nullptr) {
        return error;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        error = ErrnoOr(EIO);
    } else {
        error = Platform::CommitFile(stream);
    }
    // The stream is closed even after a failed write, but an earlier error takes precedence over
    // one from closing.
    errno = 0;
    if (std::fclose(stream) != 0 && error == 0) {
        error = ErrnoOr(EIO);
    }

    std::error_code ec;
    if (error == 0) {
        const fs::file_status old_status = fs::status(path, ec);
        if (!ec && fs::exists(old_status)) {
            fs::permissions(temporary, old_status.permissions(), ec);
        }
        fs::rename(temporary, path, ec);
        error = ec.value();
    }
    if (error != 0) {
        fs::remove(temporary, ec);
    }
    return error;
}
