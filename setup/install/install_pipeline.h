#pragma once
// The one operation that turns the user's choice of folders into a playable game.
#include <string>

#include "setup/core/line_callback.h"
#include "setup/install/install_request.h"

namespace setup {

// Checks the folders, runs the preparation and the processor check (and the instruction
// rewrite when the processor needs it), marks the prepared folder, creates settings.ini,
// the save folder and its copied saves, applies the skip-intro choice and writes
// paths.ini, reporting each line to `log`. Returns the path of the runtime program.
// Throws setup::Error with the message for the user; nothing done is undone.
std::string run_install(const InstallRequest& request, const LineCallback& log);

// paths.ini for these resolved folders (`update` may be empty).
std::string paths_ini_text(const std::string& game, const std::string& save, const std::string& update);

} // namespace setup
