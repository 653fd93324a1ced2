/*
 * Fetches the host's text for an error code, substituting a fixed string for none.
 */
#include "common/error.h"

#include "platform/error.h"

std::string NativeErrorText(int code) {
    return Platform::ErrorCodeText(code).value_or("(FormatMessageA failed to format error)");
}

std::string LastErrorText() {
    return NativeErrorText(Platform::LastErrorCode());
}
