#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The 11-character NID of a library symbol, computed from the symbol's name.
std::string nid_from_symbol_name(std::string_view name);

// The NID whose 64 bits are `value`, most significant first.
std::string nid_from_value(uint64_t value);

// The NID of an export in a library's table: a name "Func_" + 16 upper-case hexadecimal
// digits carries its NID's bits; any other name is hashed.
std::string nid_for_export_name(std::string_view name);
