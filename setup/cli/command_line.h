#pragma once
// The command-line mode: options, the install request they make, and the run.
#include <optional>
#include <string>
#include <vector>

#include "setup/cli/console_output.h"
#include "setup/install/install_request.h"

namespace setup {

struct CommandLineOptions {
    std::optional<std::string> game;
    std::optional<std::string> update;
    std::optional<std::string> save;
    std::optional<std::string> shortcut;
    bool no_update = false;
    bool copy_saves = false;
    bool prepare = false;
    std::optional<bool> skip_intro;
};

struct ParsedCommandLine {
    CommandLineOptions options;
    // Not empty: the run ends with exit code 2 after this text (and a line feed) goes to
    // the error stream.
    std::string usage_error;
};

// The usage text, without a line feed after its last line.
const std::string& usage_text();

// Options are matched exactly; one that takes a value takes the next argument whatever
// it is. Later values win.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The old save folder whose saves are to be copied into `save_folder`: the one paths.ini
// names, when it is another folder that has saves and `save_folder` has none.
std::optional<std::string> copy_saves_source(const std::string& setup_folder, const std::string& save_folder);

// The install request the options make for this setup folder.
InstallRequest install_request_for(const CommandLineOptions& options, const std::string& setup_folder);

// The whole command-line run; returns the exit code: 0 set up, 1 a setup error (its
// message on the error stream), 2 bad usage.
int run_cli(const std::vector<std::string>& args, const ConsoleHandles& console, const std::string& setup_folder);

} // namespace setup
