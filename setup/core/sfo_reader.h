#pragma once
// String values of a param.sfo (PSF) file from the user's dump.
#include <string>
#include <string_view>

namespace setup {

// The value of `key` up to its first zero byte; empty when the file cannot be read,
// is not a PSF file or has no such key with its data inside the file.
std::string read_sfo_string(const std::string& path, std::string_view key);

// The same over the file's bytes; every offset and length is checked against them.
std::string sfo_string_in(std::string_view file, std::string_view key);

} // namespace setup
