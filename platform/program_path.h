#pragma once
#include <string>

namespace Platform {

// Full path of the running program file; empty when the host cannot tell.
std::string RunningProgramPath();

} // namespace Platform
