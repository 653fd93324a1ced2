#pragma once
// The command-line mode's report: standard output and standard error.
#include <string>

#include "platform/file.h"

namespace setup {

// Where the command-line mode writes; an invalid handle drops what is written to it.
struct ConsoleHandles {
    Platform::FileHandle output = Platform::kInvalidFileHandle;
    Platform::FileHandle error = Platform::kInvalidFileHandle;
};

// The process's standard output and standard error, as they are (a terminal, a pipe or
// a file).
ConsoleHandles standard_console();

// The text in one write, unbuffered, so that a launcher reading a pipe sees each line as
// soon as it is written. Failures are dropped.
void write_console(Platform::FileHandle handle, const std::string& text);
// The text and a line feed.
void print_out_line(const ConsoleHandles& console, const std::string& text);
void print_err_line(const ConsoleHandles& console, const std::string& text);

} // namespace setup
