#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace Platform {

int LastErrorCode() {
    return errno;
}

std::optional<std::string> ErrorCodeText(int code) {
    // strerror_r invents "Unknown error N" for codes it does not know; the
    // name lookup tells those apart.
    if (strerrorname_np(code) == nullptr) {
        return std::nullopt;
    }
    char buffer[256];
    return std::string{strerror_r(code, buffer, sizeof(buffer))};
}

std::optional<std::string> ErrorCodeName(int code) {
    const char* name = strerrorname_np(code);
    if (name == nullptr) {
        return std::nullopt;
    }
    return std::string{name};
}

} // namespace Platform
