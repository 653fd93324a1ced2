#pragma once
// The GPU user folder and its sub-folders, and small path helpers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

enum class UserPathKind : int32_t {
    Root = 0,
    Log = 1,
    Screenshots = 2,
    Shader = 3,
    Cache = 14,
};

// The folder of a kind. The first call creates the root (DUSKREND_GPU_USER_DIR,
// else "user" in the working folder) and its sub-folders; a creation failure is
// thrown as std::filesystem::filesystem_error and the next call tries again. An
// unknown kind throws std::out_of_range.
const std::filesystem::path& UserPathFor(UserPathKind kind);
std::string UserPathStringFor(UserPathKind kind);
// Replaces the folder of a kind when `path` is an existing folder. Call it before
// other threads look paths up: the map has no lock.
void SetUserPath(UserPathKind kind, const std::filesystem::path& path);

std::string PathToUtf8(const std::filesystem::path& path);
// False, with a log line, for an empty path or one of 260 or more UTF-16 units.
bool ValidatePath(const std::filesystem::path& path);

// The "eboot.bin" of the first game folder found for the title id below `root`,
// descending at most `depth` folder levels.
std::optional<std::filesystem::path> FindGameFolder(const std::filesystem::path& root,
                                                    std::string_view title_id, int depth);
