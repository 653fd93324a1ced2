#include "setup/cli/setup_main.h"

#include "platform/child_process.h"
#include "platform/console.h"
#include "setup/cli/command_line.h"
#include "setup/cli/window_pending.h"
#include "setup/core/paths.h"

namespace setup {

int setup_main(const std::vector<std::string>& args) {
    // A launcher that stops reading must not end an install half-way.
    Platform::KeepRunningWhenReaderGoes();
    // Ending the setup ends the preparation it started, with everything that one started.
    Platform::EndChildrenWithThisProcess();
    const ConsoleHandles console = standard_console();
    if (args.empty()) {
        return run_window_mode_pending(console);
    }
    return run_cli(args, console, own_folder());
}

} // namespace setup
