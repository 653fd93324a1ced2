/*
 * Turns the argument list into options, combines them with the setup folder's paths.ini into an
 * install request, and runs the install while reporting to the console. Bad usage travels as text
 * in the parse result, while failures after parsing travel as exceptions that the run turns into
 * exit codes. One table of value-taking options serves both the parser and the later path check.
 * The request has to be complete before the install starts, because the defaults come from the
 * paths.ini of the previous setup.
 */
#include "setup/cli/command_line.h"

#include <exception>

#include "setup/core/desktop_shortcut.h"
#include "setup/core/paths.h"
#include "setup/core/setup_error.h"
#include "setup/core/state_files.h"
#include "setup/core/version_check.h"
#include "setup/install/folder_checks.h"
#include "setup/install/install_pipeline.h"

namespace setup {

namespace {

using OptionalText = std::optional<std::string> CommandLineOptions::*;

// Pairs an option's spelling with the member it fills, so one loop can assign or read such options
// without a branch for each.
struct ValueOption {
    const char* name;
    OptionalText field;
};

// A row here is enough for an option to be parsed and to have its path checked in run_cli; the
// usage text is kept separately.
constexpr ValueOption kValueOptions[] = {
    {"--game", &CommandLineOptions::game},
    {"--update", &CommandLineOptions::update},
    {"--save", &CommandLineOptions::save},
    {"--shortcut", &CommandLineOptions::shortcut},
};

// Applies a flag; false when `arg` is none.
bool apply_flag(const std::string& arg, CommandLineOptions& options) {
    if (arg == "--no-update") {
        options.no_update = true;
    } else if (arg == "--copy-saves") {
        options.copy_saves = true;
    } else if (arg == "--skip-intro") {
        options.skip_intro = true;
    } else if (arg == "--play-intro") {
        // False is not the same as unset: it asks for the intro to be shown again, while unset
        // leaves the setting alone. After "--skip-intro --play-intro" the value is false.
        options.skip_intro = false;
    } else if (arg == "--prepare") {
        options.prepare = true;
    } else {
        return false;
    }
    return true;
}

// Treats an empty value like a missing one, so --save "" falls back to the default folder and
// --game "" is a usage error.
bool given(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// Takes paths already read, so that both callers share one rule. The test for missing paths must
// stay first, since the others dereference them.
std::optional<std::string> copy_saves_source_of(const std::optional<SavedPaths>& paths, const std::string& save_folder) {
    if (!paths || same_path(paths->save, save_folder) || !has_saves(paths->save) || has_saves(save_folder)) {
        return std::nullopt;
    }
    return paths->save;
}

} // namespace

const std::string& usage_text() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid.
    static const std::string text =
        "usage: duskrend-setup --game <dump or eboot.bin> [--update <folder>|--no-update]\n"
        "                         [--save <folder>] [--copy-saves] [--skip-intro|--play-intro]\n"
        "                         [--shortcut <folder>|desktop] [--prepare]\n"
        "  --game        the decrypted game dump (eboot.bin, sce_module, sce_sys, stream.dat); only ever read\n"
        "  --update      the decrypted update (patch, e.g. CUSA98765-patch), served over the dump; its\n"
        "                version is the one played (default: the one paths.ini names); --no-update plays\n"
        "                the dump's own version\n"
        "  --save        where your saves go (default: the one paths.ini names, else save/ here)\n"
        "  --copy-saves  when --save changes, copy the saves from the old save folder\n"
        "  --skip-intro, --play-intro\n"
        "                skip the start-up logos and notices, or show them again\n"
        "                (settings.ini skip_intro; default: leave it as it is)\n"
        "  --shortcut    also write the game's shortcut into this folder, or onto the Desktop\n"
        "  --prepare     for launchers: also print \"progress <0..1> <step>\" lines; the\n"
        "                update is only --update's folder, if it exists (it may be update/ here)\n"
        "Sets up the folder this program is in. With no arguments, opens the setup window.";
    return text;
}

// Stops at the first argument it cannot use, leaving the options half filled; callers must look at
// usage_error before using them.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    CommandLineOptions& options = parsed.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            parsed.usage_error = usage_text();
            return parsed;
        }
        if (apply_flag(arg, options)) {
            continue;
        }
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : kValueOptions) {
            if (arg == candidate.name) {
                option = &candidate;
            }
        }
        // Covers an unknown argument and a value option with nothing after it: for the single
        // argument "--game", i + 1 is 1, the size, so the message ends in "unexpected: --game".
        if (option == nullptr || i + 1 == args.size()) {
            parsed.usage_error = usage_text() + "\n\nunexpected: " + arg;
            return parsed;
        }
        // The increment consumes the value, so it is not examined as an option: "--save --prepare"
        // names a folder called "--prepare" and leaves prepare false.
        options.*(option->field) = args[++i];
    }
    // Tested only after the loop, because --game may stand anywhere in the list.
    if (!given(options.game)) {
        parsed.usage_error = usage_text() + "\n\n--game is required";
    }
    return parsed;
}

std::optional<std::string> copy_saves_source(const std::string& setup_folder, const std::string& save_folder) {
    return copy_saves_source_of(try_read_paths_ini(setup_folder), save_folder);
}

// Reads paths.ini once and takes every default from that one result. A value on the command line
// goes before the saved one.
InstallRequest install_request_for(const CommandLineOptions& options, const std::string& setup_folder) {
    const std::optional<SavedPaths> paths = try_read_paths_ini(setup_folder);
    InstallRequest request;
    request.setup_dir = setup_folder;
    request.game = options.game.value_or("");
    // An empty --save is taken as not given: there is no empty folder to save into.
    request.save = given(options.save) ? *options.save
                   : paths            ? paths->save
                                      : join_path(setup_folder, "save");
    // --no-update wins over --update in either order. The next test asks for presence, not
    // content, so --update "" replaces the saved folder with an empty one.
    if (options.no_update) {
        request.update.clear();
    } else if (options.update) {
        request.update = *options.update;
    } else if (paths) {
        request.update = paths->update;
    }
    // Has to follow the choice above, since it replaces the update picked there.
    if (options.prepare) {
        // A launcher names the update itself; the one paths.ini names is not used.
        request.update = options.no_update ? std::string{} : prepare_update_folder(options.update.value_or(""));
        request.prepare_mode = true;
    }
    if (options.copy_saves) {
        // paths.ini as read above: the install has not rewritten it yet.
        const std::optional<std::string> from = copy_saves_source_of(paths, request.save);
        // With no suitable source the flag simply has no effect: copy_saves stays false and
        // copy_from is empty.
        request.copy_saves = from.has_value();
        request.copy_from = from.value_or("");
    }
    request.skip_intro = options.skip_intro;
    return request;
}

int run_cli(const std::vector<std::string>& args, const ConsoleHandles& console, const std::string& setup_folder) {
    const ParsedCommandLine parsed = parse_command_line(args);
    if (!parsed.usage_error.empty()) {
        print_err_line(console, parsed.usage_error);
        return 2;
    }
    const CommandLineOptions& options = parsed.options;
    try {
        // Runs before the request is built from these values. An option that was not given is
        // checked as an empty string, and the label reads, for example, "The --save path".
        for (const ValueOption& option : kValueOptions) {
            refuse_line_break(std::string{"The "} + option.name + " path", (options.*(option.field)).value_or(""));
        }
        const InstallRequest request = install_request_for(options, setup_folder);

        // Warnings go to the error stream and do not stop the install.
        const std::string warnings = version_warnings(request.game, request.update);
        if (!warnings.empty()) {
            print_err_line(console, "Warning:\n" + warnings + "\n");
        }

        // Holds references to request and console, which outlive the install call. In prepare mode
        // a progress line follows directly after the line it was derived from; an empty result
        // means that line marks no progress.
        const LineCallback report = [&](const std::string& line) {
            print_out_line(console, line);
            if (request.prepare_mode) {
                const std::string progress = progress_line_for(line);
                if (!progress.empty()) {
                    print_out_line(console, progress);
                }
            }
        };
        const std::string runtime = run_install(request, report);

        // Needs the runtime path the install returns, so it comes last; an error here gives exit
        // code 1 although the install has finished. Only the exact word "desktop" is special:
        // "./desktop" is an ordinary folder.
        if (options.shortcut) {
            const std::string folder = *options.shortcut == "desktop" ? desktop_folder() : *options.shortcut;
            const std::string link = join_path(folder, kShortcutFileName);
            create_shortcut(runtime, link);
            print_out_line(console, "shortcut " + link);
        }
        print_out_line(console, "\nDone. Run " + runtime);
        return 0;
    } catch (const Error& error) {
        print_err_line(console, error.message);
        return 1;
    } catch (const std::exception& error) {
        // Other standard exceptions, such as a failed allocation, also end in exit code 1 instead
        // of leaving this function.
        print_err_line(console, std::string{"Setup stopped: "} + error.what());
        return 1;
    }
}

} // namespace setup
