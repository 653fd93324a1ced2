#pragma once
// What an earlier install left behind, read back, and the small queries the front
// ends ask before an install. Nothing here writes.
#include <optional>
#include <string>

namespace setup {

// The folders paths.ini names, each normalised; `update` may be empty.
struct SavedPaths {
    std::string game;
    std::string save;
    std::string update;
};

// The name of the runtime program in the setup folder.
inline constexpr const char* kRuntimeProgramName = "duskrend";

// setup_folder/paths.ini; present when it names both a game and a save folder.
// Throws "cannot read " + path when the file exists but cannot be read.
std::optional<SavedPaths> read_paths_ini(const std::string& setup_folder);
// The same; an unreadable file gives nothing.
std::optional<SavedPaths> try_read_paths_ini(const std::string& setup_folder);

// The folder "save" beside the program.
std::string default_save_folder();

// Whether this release is set up: paths.ini names the folders, the runtime is there
// and game/release.txt equals the release's release.txt byte for byte.
bool is_set_up(const std::string& setup_folder);

// The skip_intro setting of the save folder's settings.ini, else of the setup
// folder's; on when absent or unreadable.
bool read_skip_intro(const std::string& setup_folder, const std::string& save_folder);

// Whether folder/savedata is a folder with something in it.
bool has_saves(const std::string& folder);

// The update folder a launcher means by `folder`: the folder itself when it is an
// update, else its first sub-folder that is one; empty when neither.
std::string prepare_update_folder(const std::string& folder);

// The launcher's "progress <fraction> <step>" line for one report line; empty for
// lines that mark no step. The setup's own steps count only in its own (unindented) lines.
std::string progress_line_for(const std::string& line);

} // namespace setup
