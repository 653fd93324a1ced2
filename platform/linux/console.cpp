/*
 * Gives out the standard output and error descriptors and writes whole buffers to them with
 * unbuffered write calls.
 */
#include "platform/console.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace Platform {

FileHandle StandardOutputHandle() {
    return STDOUT_FILENO;
}

FileHandle StandardErrorHandle() {
    return STDERR_FILENO;
}

bool WriteToStream(FileHandle handle, const void* bytes, size_t size) {
    if (handle == kInvalidFileHandle) {
        return false;
    }
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t wrote = write(static_cast<int>(handle), next, size);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write moves on: 4 of 10 bytes taken leaves 6.
        next += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

void KeepRunningWhenReaderGoes() {
    // Ignored, SIGPIPE becomes an EPIPE error, so WriteToStream returns false.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace Platform
