#pragma once

#include <string>
#include <string_view>

// The 11-character NID of a library symbol, computed from the symbol's name.
std::string nid_from_symbol_name(std::string_view name);
