/*
 * Maps the process's two standard streams to handles and sends text to them, adding the line feed
 * before the write so that text and line end go out in one call.
 */
#include "setup/cli/console_output.h"

#include "platform/console.h"

namespace setup {

ConsoleHandles standard_console() {
    return {Platform::StandardOutputHandle(), Platform::StandardErrorHandle()};
}

void write_console(Platform::FileHandle handle, const std::string& text) {
    Platform::WriteToStream(handle, text.data(), text.size());
}

void print_out_line(const ConsoleHandles& console, const std::string& text) {
    write_console(console.output, text + "\n");
}

void print_err_line(const ConsoleHandles& console, const std::string& text) {
    write_console(console.error, text + "\n");
}

} // namespace setup
