#pragma once

// The start-up's fatal exit: "ERROR: <message>" on standard error, exit code 1.
[[noreturn]] void runtime_error_exit(const char* message);
