#pragma once
// Replacing a file the user cannot afford to lose (settings, paths, save parameters): the new
// bytes go to a temporary file in the same folder, are forced to the disk, and only then is the
// temporary renamed over the old file. A crash or a failed write leaves the old file whole.
#include <filesystem>
#include <string_view>

#include "platform/replace_file.h"

// 0 on success, else the host error (an <errno.h> value). On failure the temporary file is
// removed and `path` is left as it was. The new file keeps the old one's permissions.
inline int ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes) {
    return Platform::ReplaceFileContents(path.string(), bytes.data(), bytes.size());
}
