#pragma once
#include <string>
#include <vector>

namespace setup {

// The program: the window without arguments, else the command-line mode (an empty
// argument counts). `args` excludes the program name.
int setup_main(const std::vector<std::string>& args);

} // namespace setup
