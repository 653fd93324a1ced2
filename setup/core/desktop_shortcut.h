#pragma once
// The shortcut to the runtime: a desktop entry file.
#include <string>
#include <vector>

namespace setup {

// File name of the shortcut the front ends write into the chosen folder.
inline constexpr const char* kShortcutFileName = "duskrend.desktop";

// Writes a desktop entry at `link` that starts `target` in the target's folder.
// Throws "Cannot create the shortcut " + link + " (" + reason + ")".
void create_shortcut(const std::string& target, const std::string& link);

// The desktop entry text for starting `target` in its folder.
std::string desktop_entry_for(const std::string& target);

// The Exec value for these arguments: quoted where needed and escaped for a desktop
// entry, so that the launcher hands each argument over unchanged.
std::string desktop_exec_value(const std::vector<std::string>& args);

// The user's desktop folder: $XDG_DESKTOP_DIR, else the XDG_DESKTOP_DIR line of
// user-dirs.dirs, else ~/Desktop. Throws "Cannot find the Desktop folder" when there
// is no home folder or the folder does not exist.
std::string desktop_folder();

} // namespace setup
