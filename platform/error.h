#pragma once
#include <optional>
#include <string>

namespace Platform {

// The calling thread's last host error code.
int LastErrorCode();
// The host's message for an error code; nothing when the host has no text for it.
std::optional<std::string> ErrorCodeText(int code);
// The symbolic name of an error code ("EISDIR"); nothing when the host has none.
std::optional<std::string> ErrorCodeName(int code);

} // namespace Platform
