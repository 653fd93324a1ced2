#pragma once

#include <string>

// The start-up's fatal exit: "ERROR: <message>" on standard error, exit code 1.
[[noreturn]] void runtime_error_exit(const char* message);

// The same with a second line after the message, such as the host's reason for a failure.
[[noreturn]] void runtime_error_exit(const char* message, const std::string& detail);
