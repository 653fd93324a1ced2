#pragma once
#include <string>

// The host's message for an error code, or "(FormatMessageA failed to format
// error)" when it has none.
std::string NativeErrorText(int code);
// NativeErrorText of the calling thread's last error.
std::string LastErrorText();
