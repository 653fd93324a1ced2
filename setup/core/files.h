#pragma once
// Whole-file reading and writing; failures are thrown as setup::Error.
#include <string>
#include <string_view>

namespace setup {

// The whole file, raw. Throws "cannot read " + path.
std::string read_file_bytes(const std::string& path);

// Replaces the file with the bytes through a temporary file renamed over it, so an
// interrupted write leaves the old contents whole. Throws "cannot write " + path +
// the close-the-game hint.
void write_file_bytes(const std::string& path, std::string_view bytes);

// Tests that never throw: an error counts as absence.
bool is_regular_file(const std::string& path);
bool is_folder(const std::string& path);

} // namespace setup
