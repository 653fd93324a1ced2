#pragma once
#include <functional>
#include <string>

namespace setup {

// Receives one report line (UTF-8, without its line end).
using LineCallback = std::function<void(const std::string&)>;

} // namespace setup
