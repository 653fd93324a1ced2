#pragma once
// Replacing a whole file so that a crash or a failed write leaves either the old or
// the new contents, never a mix.
#include <cstddef>
#include <string>

namespace Platform {

// Writes the bytes to a new file in the same folder, forces it to the disk and
// renames it over `path` (through a link, over the file the link names). On failure
// the old file is untouched and the new one removed. Returns 0 or a host error code.
int ReplaceFileContents(const std::string& path, const void* data, size_t size);

} // namespace Platform
