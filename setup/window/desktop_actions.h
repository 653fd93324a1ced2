#pragma once
// What the window starts on the desktop: the game, and the folder picker.
#include <optional>
#include <string>

#include <sys/types.h>

namespace setup::window {

// Starts `program` without arguments in `folder`, in a session of its own so that it
// outlives the setup, with default signal handling and no inherited descriptors beyond
// the standard three. The started process, or -1 when it could not be started.
pid_t start_game_process(const std::string& program, const std::string& folder);

// The picker program found on PATH ("zenity"), or empty when there is none.
std::string find_folder_picker();

// Asks the user for a folder with the picker (`zenity --file-selection --directory`),
// starting in `start_folder` when it is not empty. Nothing when there is no picker, the
// user cancels, or the picker fails: all silent.
std::optional<std::string> pick_folder_with_picker(const std::string& title, const std::string& start_folder);

} // namespace setup::window
