#pragma once
#include "setup/cli/console_output.h"

namespace setup {

// Seam: the setup window is not built yet. Says so, shows the command-line usage and
// returns exit code 2.
int run_window_mode_pending(const ConsoleHandles& console);

} // namespace setup
