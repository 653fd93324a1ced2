#include "setup/setup_main.h"

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/message_box.h"
#include "setup/cli/command_line.h"
#include "setup/core/paths.h"
#include "setup/window/setup_window.h"

namespace setup {

int setup_main(const std::vector<std::string>& args) {
    // A launcher that stops reading must not end an install half-way.
    Platform::KeepRunningWhenReaderGoes();
    // Ending the setup ends the preparation it started, with everything that one started.
    Platform::EndChildrenWithThisProcess();
    const ConsoleHandles console = standard_console();
    if (args.empty()) {
        // Without a desktop, SDL would look for a display elsewhere (even the console's).
        if (!Platform::DisplayAvailable()) {
            print_err_line(console, "There is no desktop display for the setup window: run duskrend-setup with "
                                    "options.\n\n" + usage_text());
            return 2;
        }
        std::string error;
        const int code = window::run_setup_window(own_folder(), error);
        if (code != 0) {
            print_err_line(console, "The setup window cannot open (" + error + "): run duskrend-setup with "
                                    "options.\n\n" + usage_text());
        }
        return code;
    }
    return run_cli(args, console, own_folder());
}

} // namespace setup
