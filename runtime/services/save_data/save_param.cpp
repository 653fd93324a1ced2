/*
 * Loads a save's parameter record from disk straight into the struct's bytes. The file is opened,
 * checked through its descriptor and read until the record is full or the data ends.
 */
#include "runtime/services/save_data/save_param.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int read_save_param_file(const char* path, SaveDataParam* record) {
    std::memset(record, 0, sizeof(*record));
    // A FIFO or a device planted in a save folder would block or stream forever.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    // Checking the open descriptor, not the path, ensures that the file checked is the file read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    auto* bytes = reinterpret_cast<char*>(record);
    size_t done = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until the record is full, the file ends or a real error comes.
    while (done < sizeof(*record)) {
        const ssize_t got = read(fd, bytes + done, sizeof(*record) - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    // This replaces the time stored in the file's own bytes, also for a short file.
    record->modified_time = static_cast<int64_t>(info.st_mtim.tv_sec);
    return done == sizeof(*record) ? 0 : -1;
}
