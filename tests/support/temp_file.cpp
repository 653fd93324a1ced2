/*
 * Writes the bytes to a uniquely named file and keeps only its path; whichever object holds a
 * non-empty path deletes the file.
 */
#include "tests/support/temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

TempFile::TempFile(const std::vector<uint8_t>& bytes, std::string_view suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/duskrend-test-XXXXXX";
    name += suffix;
    // Replaces the XXXXXX in place; the suffix length, 4 for ".bin", tells it where they end.
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        std::fprintf(stderr, "TempFile: cannot create %s: %s\n", name.c_str(), std::strerror(errno));
        std::abort();
    }
    size_t done = 0;
    // One write may take only part of the bytes, so each pass resumes at `done`. Empty input
    // leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "TempFile: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    path_ = std::move(name);
}

TempFile::~TempFile() {
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from string may still hold text; clearing it keeps the other destructor from
    // deleting this file.
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far goes first, since its path is about to be overwritten.
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile WriteTempFile(const std::vector<uint8_t>& bytes, std::string_view suffix) {
    return TempFile(bytes, suffix);
}
