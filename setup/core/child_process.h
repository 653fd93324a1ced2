#pragma once
// Running a child program with its output shown live, line by line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "setup/core/line_callback.h"

namespace setup {

// Where a child's output lines go: the log, and the caller's capture when given.
struct ChildLineContext {
    const LineCallback& log;
    std::string* capture;
};

// Runs args[0] (a full path) with the arguments in `folder`, standard output and
// standard error joined; every line goes to `log` with two leading blanks and, when
// `capture` is given, is appended to it followed by "\n". Blocks until the child
// ends and returns its exit code (128 + the signal number when a signal ended it).
// Throws "cannot start " + the command line when the child cannot be started.
uint32_t run_child(const std::vector<std::string>& args, const std::string& folder,
                   const LineCallback& log, std::string* capture);

// One line of output without its line feed: decoded, trailing carriage returns removed.
void forward_child_line(const ChildLineContext& context, std::string_view bytes);

// The arguments as one line for messages: an argument with a blank, a tab or a double
// quote, or an empty one, is written in double quotes with its backslashes escaped.
std::string command_line_of(const std::vector<std::string>& args);

} // namespace setup
