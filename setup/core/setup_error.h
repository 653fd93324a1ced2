#pragma once
// The setup program's one exception: a finished message in the user's words.
#include <string>

namespace setup {

struct Error {
    std::string message; // UTF-8
};

[[noreturn]] void throw_setup_error(std::string message);

} // namespace setup
