#include "platform/replace_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

// A write past the file-size limit raises SIGXFSZ, whose default action ends the process and
// leaves the temporary behind. Blocked in this thread for the write, the signal only makes the
// write fail with EFBIG; one raised meanwhile is taken off again before the mask comes back.
int WriteWithoutSizeSignal(int fd, const char* data, size_t size) {
    sigset_t size_signal;
    sigset_t previous;
    sigemptyset(&size_signal);
    sigaddset(&size_signal, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &size_signal, &previous);
    const int error = WriteAll(fd, data, size);
    if (!sigismember(&previous, SIGXFSZ)) {
        const timespec no_wait{};
        while (sigtimedwait(&size_signal, nullptr, &no_wait) == SIGXFSZ) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return error;
}

// An unused name beside the target; opened exclusively so that the mode follows the umask.
int OpenTemporaryBeside(const std::filesystem::path& target, std::string& temporary) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = (target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                             std::to_string(getpid()) + "-" +
                                             std::to_string(counter.fetch_add(1))))
                        .string();
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int ReplaceFileContents(const std::string& path, const void* data, size_t size) {
    std::filesystem::path target{path};
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) {
            target = resolved;
        }
    }
    std::string temporary;
    const int fd = OpenTemporaryBeside(target, temporary);
    if (fd < 0) {
        return errno;
    }
    // The replacement keeps the old file's permission bits and, where allowed, its owner.
    struct stat old_info;
    if (stat(target.c_str(), &old_info) == 0) {
        fchmod(fd, old_info.st_mode & 07777);
        [[maybe_unused]] const int ignored = fchown(fd, old_info.st_uid, old_info.st_gid);
    }
    int error = WriteWithoutSizeSignal(fd, static_cast<const char*>(data), size);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    // The rename itself reaches the disk with the folder.
    const int folder = open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return 0;
}

} // namespace Platform
