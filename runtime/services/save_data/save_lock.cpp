#include "runtime/services/save_data/save_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string save_lock_path(const SaveFolders& save) {
    return save.root + "/." + save.name + ".sce_lock";
}

int take_save_lock(const SaveFolders& save, int* fd) {
    const std::string path = save_lock_path(save);
    for (;;) {
        const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (opened < 0) {
            return errno;
        }
        if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
            close(opened);
            return error;
        }
        // The last holder removes the file before it lets go: a lock taken on a file no longer
        // in place guards nothing, so the taker opens the file again.
        struct stat held;
        struct stat named;
        if (fstat(opened, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            *fd = opened;
            return 0;
        }
        close(opened);
    }
}

void release_save_lock(const SaveFolders& save, int fd) {
    if (fd < 0) {
        return;
    }
    unlink(save_lock_path(save).c_str());
    close(fd);
}

bool save_locked_elsewhere(const SaveFolders& save) {
    int fd = -1;
    const int error = take_save_lock(save, &fd);
    if (error == 0) {
        release_save_lock(save, fd);
    }
    return error == EWOULDBLOCK;
}
