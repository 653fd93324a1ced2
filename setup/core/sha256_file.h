#pragma once
#include <string>

namespace setup {

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in 1 MiB
// pieces; empty when the file cannot be opened or a read fails.
std::string sha256_file_hex(const std::string& path);

} // namespace setup
