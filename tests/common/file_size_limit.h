#pragma once
// Makes every write past `bytes` into a regular file fail with EFBIG for as long as the guard
// lives: a real write failure for the code under test, root included. SIGXFSZ is ignored
// meanwhile, so the failing write returns an error instead of ending the test program.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
            std::perror("FileSizeLimit: getrlimit");
            std::abort();
        }
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            std::perror("FileSizeLimit: setrlimit");
            std::abort();
        }
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};
