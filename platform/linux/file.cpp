#include "platform/file.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

int CommitFile(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return errno;
    }
    return fsync(fileno(stream)) == 0 ? 0 : errno;
}

int ResizeFile(std::FILE* stream, uint64_t size) {
    // Buffered bytes written later would grow the file again.
    if (std::fflush(stream) != 0) {
        return errno;
    }
    return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int FileSize(std::FILE* stream, uint64_t& size) {
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return errno;
    }
    size = static_cast<uint64_t>(info.st_size);
    return 0;
}

int DeleteFileOnClose(std::FILE* stream, const std::filesystem::path& path) {
    // Removing the name leaves the open file usable; its data goes with the last
    // descriptor, which is what a delete disposition does.
    // The name must still lead to this file: it may have been renamed or replaced.
    struct stat open_info;
    struct stat named_info;
    if (fstat(fileno(stream), &open_info) != 0 || stat(path.c_str(), &named_info) != 0) {
        return errno;
    }
    if (open_info.st_dev != named_info.st_dev || open_info.st_ino != named_info.st_ino) {
        return ENOENT;
    }
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

FileHandle StreamHandle(std::FILE* stream) {
    return fileno(stream);
}

FileHandle DuplicateFileHandle(std::FILE* stream) {
    return dup(fileno(stream));
}

void CloseFileHandle(FileHandle handle) {
    if (handle != kInvalidFileHandle) {
        close(static_cast<int>(handle));
    }
}

FileHandle OpenFileForReading(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kInvalidFileHandle;
    }
    // A directory opens on POSIX hosts and fails only at the first read; refuse it here, as a
    // host that cannot open directories as files would.
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return kInvalidFileHandle;
    }
    return fd;
}

int64_t ReadFile(FileHandle handle, void* buffer, uint64_t size) {
    for (;;) {
        const ssize_t got = read(static_cast<int>(handle), buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int64_t ReadFileAt(FileHandle handle, void* buffer, uint64_t size, uint64_t offset) {
    for (;;) {
        const ssize_t got =
            pread(static_cast<int>(handle), buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

int64_t WriteFileAt(FileHandle handle, const void* buffer, uint64_t size, uint64_t offset) {
    for (;;) {
        const ssize_t done =
            pwrite(static_cast<int>(handle), buffer, size, static_cast<off_t>(offset));
        if (done >= 0 || errno != EINTR) {
            return done;
        }
    }
}

namespace {

// Removes the entry `name` of the open folder `parent`. Working relative to folder
// descriptors keeps the depth of the tree free of any path-length limit and never follows a
// link that is swapped in while the tree is walked.
bool remove_entry(int parent, const char* name) {
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    }
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return false;
    }
    bool all_removed = true;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (!remove_entry(dirfd(listing), entry->d_name)) {
            all_removed = false;
        }
    }
    closedir(listing);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 && all_removed;
}

} // namespace

bool RemoveTree(const char* path) {
    return remove_entry(AT_FDCWD, path);
}

} // namespace Platform
