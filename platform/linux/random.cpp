#include "platform/random.h"

#include <cerrno>

#include <sys/random.h>

namespace Platform {

bool FillRandomBytes(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // getrandom may hand out fewer bytes than asked for large requests or on a signal.
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace Platform
