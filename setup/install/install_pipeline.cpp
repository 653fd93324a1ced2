/*
 * Runs an install as one straight sequence: resolve the chosen folders, check them, run the
 * release's Python preparation and the runtime's processor check as child processes, then write
 * the settings, the saves and paths.ini. One Folders value is built at the start and handed
 * read-only to the steps, and a step that cannot go on throws, which ends the run there. The order
 * carries meaning: checks that write nothing come first, the output folder's release.txt is
 * removed before the preparation and put back only after the processor steps pass, and paths.ini
 * comes last.
 */
#include "setup/install/install_pipeline.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "setup/core/child_process.h"
#include "setup/core/files.h"
#include "setup/core/ini_file.h"
#include "setup/core/paths.h"
#include "setup/core/setup_error.h"
#include "setup/core/state_files.h"
#include "setup/install/folder_checks.h"
#include "setup/install/python_command.h"

namespace setup {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIncomplete = "\n\nThis folder is incomplete: unpack the whole release again.";
// The runtime's answer that this processor cannot run the game.
constexpr uint32_t kCpuUnsupportedExitCode = 20;

// The paths under `setup` are joined after it has been normalised, so the later steps share one
// spelling of each folder instead of joining their own.
struct Folders {
    std::string setup;    // S
    std::string game;     // G, the dump
    std::string save;     // V
    std::string update;   // U, empty without an update
    std::string prepare;  // S/prepare
    std::string output;   // S/game, the prepared game folder
    std::string runtime;  // S/duskrend
};

// The request may name the dump by its folder or by its eboot.bin, and dump_folder_of reduces both
// to the folder. An absent update stays an empty string, because later steps read emptiness as "no
// update". The paths that end up in paths.ini are refused here, before the long preparation,
// rather than when that file is written.
Folders resolve_folders(const InstallRequest& request) {
    Folders f;
    f.setup = normal_path(request.setup_dir);
    f.game = dump_folder_of(request.game);
    f.save = normal_path(request.save);
    f.update = request.update.empty() ? std::string{} : normal_path(request.update);
    f.prepare = join_path(f.setup, "prepare");
    f.output = join_path(f.setup, "game");
    f.runtime = join_path(f.setup, kRuntimeProgramName);
    refuse_unstorable_path("The game folder's path", f.game);
    refuse_unstorable_path("The save folder's path", f.save);
    refuse_unstorable_path("The update folder's path", f.update);
    return f;
}

// is_within also counts equality, so with the game in /g both /g and /g/saves are refused as save
// folders.
void check_placement(const Folders& f, bool prepare_mode) {
    if (is_within(f.save, f.game)) {
        throw_setup_error("Choose a save folder outside the game folder. Setup never writes into the game folder.");
    }
    // Both directions matter because the prepared game is written to setup/game: a setup folder
    // inside the dump would put that output into the dump, and a dump lying at setup/game would be
    // source and output at once.
    if (is_within(f.setup, f.game) || is_within(f.game, f.setup)) {
        throw_setup_error("Keep the game folder and this folder apart (neither inside the other).");
    }
    if (f.update.empty()) {
        return;
    }
    if (!is_update_folder(f.update)) {
        throw_setup_error("This folder isn't a decrypted Duskrend update (eboot.bin and sce_sys/param.sfo):\n" +
                          f.update + "\n\nChoose another one, or leave it empty to play the dump's own version.");
    }
    // The launcher may keep an update below setup/update, which the rule against nesting would
    // refuse. With setup in /s, /s/update/p1 passes in launcher mode and fails otherwise, while
    // /s/other fails in both. The exception lifts only that one test: an update that contains the
    // setup folder or equals the game folder is still refused.
    const bool launcher_update = prepare_mode && is_within(f.update, join_path(f.setup, "update"));
    if (is_within(f.setup, f.update) || (is_within(f.update, f.setup) && !launcher_update) ||
        same_place(f.update, f.game)) {
        throw_setup_error("Keep the update folder apart from the game folder and this folder.");
    }
}

// The release's own files are checked up front because later steps depend on them; a missing
// release.txt would otherwise show only after the whole preparation, when run_install copies it.
void check_contents(const Folders& f) {
    const std::vector<std::string> missing = missing_dump_files(f.game);
    if (!missing.empty()) {
        throw_setup_error("This folder isn't a decrypted Duskrend dump:\n" + f.game + "\n\nMissing: " +
                          join_with_commas(missing));
    }
    for (const std::string& file :
         {f.runtime, join_path(f.prepare, "run.py"), join_path(f.setup, "release.txt")}) {
        if (!is_regular_file(file)) {
            throw_setup_error(file + " is missing." + kIncomplete);
        }
    }
}

// Called before run_install removes the old marker, so a missing Python leaves an earlier prepared
// game as it was.
std::vector<std::string> require_python(const Folders& f) {
    std::vector<std::string> python = python_command(f.prepare);
    if (python.empty()) {
        throw_setup_error("Setup needs Python 3.10 or newer to prepare the game. Install it from your "
                          "distribution's packages (python3), then run setup again.");
    }
    return python;
}

// Used for files that may not be there. The error_code overload does not throw on a failed
// removal, so the run goes on either way.
void remove_ignoring_errors(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Takes the command by value, so the interpreter command that both script steps start from is not
// changed.
std::vector<std::string> with_arguments(std::vector<std::string> command, std::initializer_list<std::string> more) {
    command.insert(command.end(), more);
    return command;
}

void prepare_game(const Folders& f, const std::vector<std::string>& python, const LineCallback& log) {
    std::vector<std::string> args =
        with_arguments(python, {join_path(f.prepare, "run.py"), "prepare", "--game", f.game, "--out", f.output});
    // The option and its folder are added together or not at all, so the script never receives an
    // empty update path.
    if (!f.update.empty()) {
        args.insert(args.end(), {"--update", f.update});
    }
    // Kept for the rest of the run: every later child writes its output as UTF-8 too.
    setenv("PYTHONIOENCODING", "utf-8", 1);
    const uint32_t code = run_child(args, f.prepare, log, nullptr);
    if (code != 0) {
        throw_setup_error("Preparing the game failed (exit code " + std::to_string(code) + "). The log says why.");
    }
}

// The runtime's processor check; returns its output.
std::string check_processor(const Folders& f, const LineCallback& log) {
    std::string output;
    // The output is logged and also captured: the message below quotes it, and
    // rewrite_instructions searches it.
    const uint32_t code = run_child({f.runtime, "--cpu-features"}, f.setup, log, &output);
    // Tested before the general failure, which would blame an incomplete folder for a processor
    // that is too old.
    if (code == kCpuUnsupportedExitCode) {
        throw_setup_error("This PC's CPU cannot run the game:\n" + output);
    }
    if (code != 0) {
        throw_setup_error("The game does not start (exit code " + std::to_string(code) + ")." + kIncomplete);
    }
    return output;
}

// A processor can pass the check with exit code 0 and still have "CPU: missing" in its report;
// only then is the rewrite script run. It reads boot-linked.bin from the output folder, so
// prepare_game must have finished.
void rewrite_instructions(const Folders& f, const std::vector<std::string>& python, const std::string& cpu_report,
                          const LineCallback& log) {
    if (cpu_report.find("CPU: missing") == std::string::npos) {
        // A table left by an earlier run on another processor must not be applied here.
        remove_ignoring_errors(join_path(f.output, "isa-rewrite.bin"));
        return;
    }
    const std::vector<std::string> args = with_arguments(
        python, {join_path(join_path(f.prepare, "scripts"), "isa_rewrite.py"), join_path(f.output, "boot-linked.bin"),
                 "--out", f.output});
    if (run_child(args, f.prepare, log, nullptr) != 0) {
        throw_setup_error("This CPU lacks instructions the game uses, and rewriting them failed. That step needs "
                          "the Python package iced-x86 (pip install iced-x86); the log says more.");
    }
}

void create_settings(const Folders& f, const LineCallback& log) {
    const std::string settings = join_path(f.setup, "settings.ini");
    std::error_code ec;
    // An existing file is kept, so the user's own settings survive a second run. When the test
    // itself fails, exists() gives false and the copy is tried.
    if (fs::exists(settings, ec)) {
        return;
    }
    // Through a temporary file: an interrupted copy must not leave a partial settings.ini
    // that later runs would keep.
    try {
        write_file_bytes(settings, read_file_bytes(join_path(f.prepare, "settings.example.ini")));
    } catch (const Error&) {
        throw_setup_error("cannot write " + settings);
    }
    log("wrote    settings.ini");
}

void create_save_folder(const Folders& f) {
    std::error_code ec;
    fs::create_directories(f.save, ec);
    // The outcome is judged by what is there afterwards, not by `ec`: a folder that already
    // existed passes, and a plain file of that name fails.
    if (!is_folder(f.save)) {
        throw_setup_error("Cannot create the save folder " + f.save);
    }
}

// Needs create_save_folder first, since fs::copy creates the savedata folder itself but not its
// parents. Copying a folder onto itself is skipped.
void copy_old_saves(const Folders& f, const InstallRequest& request, const LineCallback& log) {
    if (!request.copy_saves || same_path(request.copy_from, f.save)) {
        return;
    }
    const std::string from = join_path(request.copy_from, "savedata");
    if (is_folder(from)) {
        std::error_code ec;
        // With skip_existing, files already in the new save folder win, so running setup again
        // does not put old saves over newer ones.
        fs::copy(from, join_path(f.save, "savedata"), fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
        if (ec) {
            throw_setup_error("Cannot copy " + from + " to " + f.save + ": " + ec.message());
        }
    }
    log("copied   saves from " + request.copy_from);
}

// The option has three states: absent changes nothing, while true and false are both written, as 1
// and 0.
void apply_skip_intro(const Folders& f, const InstallRequest& request, const LineCallback& log) {
    if (!request.skip_intro) {
        return;
    }
    const std::string value = *request.skip_intro ? "1" : "0";
    // Only files that exist are changed. The setup folder's settings.ini is there because
    // create_settings ran earlier; the save folder may have one of its own, and then both get the
    // same value.
    for (const std::string& folder : {f.setup, f.save}) {
        const std::string settings = join_path(folder, "settings.ini");
        if (is_regular_file(settings)) {
            ini_set_value(settings, "skip_intro", value);
            log("set      skip_intro=" + value + " in " + settings);
        }
    }
}

} // namespace

// Paths are written raw, without quoting or escaping, which is why resolve_folders refuses those
// that would not read back the same. Without an update the key is left out altogether: /g, /v and
// "" give just game=/g and save=/v under [paths].
std::string paths_ini_text(const std::string& game, const std::string& save, const std::string& update) {
    std::string text =
        "; Written by duskrend-setup. Run it again to change these folders.\r\n"
        "; game: your dump (eboot.bin, sce_module, sce_sys, stream.dat). It is only ever read.\r\n"
        "; save: your saves, and duskrend.log in its log folder.\r\n"
        "; update: optional, the decrypted update (patch); its files replace the dump's.\r\n"
        "; Shader caches are kept in shaders/ next to the game (cache=<folder> moves them).\r\n"
        "[paths]\r\n";
    text += "game=" + game + "\r\n";
    text += "save=" + save + "\r\n";
    if (!update.empty()) {
        text += "update=" + update + "\r\n";
    }
    return text;
}

std::string run_install(const InstallRequest& request, const LineCallback& log) {
    const Folders f = resolve_folders(request);
    check_placement(f, request.prepare_mode);
    check_contents(f);
    const std::vector<std::string> python = require_python(f);

    log("Preparing the game from " + f.game + (f.update.empty() ? "" : " with the update " + f.update));
    // Written again only once the game is prepared and this processor can run it, so an
    // interrupted run leaves the folder marked as not set up.
    remove_ignoring_errors(join_path(f.output, "release.txt"));
    prepare_game(f, python, log);
    const std::string cpu_report = check_processor(f, log);
    rewrite_instructions(f, python, cpu_report, log);
    // The marker is a byte-for-byte copy of the release's own file, so it matches the release that
    // prepared this folder.
    write_file_bytes(join_path(f.output, "release.txt"), read_file_bytes(join_path(f.setup, "release.txt")));
    log("prepared " + f.output);

    // A failure from here on leaves a game marked as prepared but paths.ini not yet rewritten.
    // Settings must exist before apply_skip_intro, and the save folder before copy_old_saves.
    create_settings(f, log);
    create_save_folder(f);
    copy_old_saves(f, request, log);
    apply_skip_intro(f, request, log);
    write_file_bytes(join_path(f.setup, "paths.ini"), paths_ini_text(f.game, f.save, f.update));
    log("wrote    paths.ini (game " + f.game + ", save " + f.save + (f.update.empty() ? "" : ", update " + f.update) +
        ")");
    return f.runtime;
}

} // namespace setup
