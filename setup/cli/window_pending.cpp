/*
 * Stands in for the window mode by printing a notice and the usage as an error.
 */
#include "setup/cli/window_pending.h"

#include "setup/cli/command_line.h"

namespace setup {

int run_window_mode_pending(const ConsoleHandles& console) {
    print_err_line(console, "The setup window is not built yet: run duskrend-setup with options.\n\n" + usage_text());
    return 2;
}

} // namespace setup
