// paths.ini, written by the setup program beside duskrend: where the prepared game lives.
#pragma once

#include <string>
#include <string_view>

// Each folder text holds at most this many bytes; longer values are cut.
inline constexpr size_t kLauncherTextLimit = 1039;
// Each read of at most this many bytes is one line.
inline constexpr size_t kPathsIniLineLimit = 1103;

struct PathsIni {
    std::string game;
    std::string save;
    std::string cache;
    std::string dlc;
    std::string update;
};

// Trims leading blanks, trailing blanks and line ends, and one pair of surrounding quotes.
std::string_view trim_launcher_text(std::string_view text);

// An absolute value ("X:...", "\..." or "/...") as it is; otherwise below the program folder.
std::string resolve_launcher_path(const std::string& program_folder, std::string_view value);

// Applies the lines of `text` over `paths` (later lines for a key replace earlier ones).
void parse_paths_ini(std::string_view text, const std::string& program_folder, PathsIni* paths);

// Reads "<program folder>/paths.ini"; false when it cannot be opened.
bool read_paths_ini(const std::string& program_folder, PathsIni* paths);
