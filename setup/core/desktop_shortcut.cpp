/*
 * Writes a desktop entry that starts a program and finds the folder such an entry can be put in.
 * The entry's command goes through two layers, argument quoting and then string escaping, and
 * their order matters because the reader undoes them in reverse. The desktop lookup goes from the
 * environment to the user's configuration file to a default name, and checks that the result
 * exists. Failures of both tasks reach the caller as setup errors.
 */
#include "setup/core/desktop_shortcut.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/replace_file.h"
#include "setup/core/files.h"
#include "setup/core/paths.h"
#include "setup/core/setup_error.h"

namespace setup {

namespace {

namespace fs = std::filesystem;

// Characters that make a launcher need the argument in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The first layer: "/opt/a b" gets double quotes, while "/opt/50%" becomes "/opt/50%%" without
// them, as a percent sign is not in kReserved. An empty argument is quoted too, or it would vanish
// from the line.
std::string quote_exec_argument(const std::string& arg) {
    std::string out;
    const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quoted) {
        out.push_back('"');
    }
    for (char c : arg) {
        if (c == '%') {
            out += "%%"; // a lone % starts a field code
        } else if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            // These four characters are all in kReserved, so an argument containing one is sure to
            // be quoted and the escape is never skipped.
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    if (quoted) {
        out.push_back('"');
    }
    return out;
}

// The general escapes of a string value, applied after the quoting above.
std::string escape_string_value(std::string_view text) {
    // Backslashes added by the quoting are doubled here: a dollar sign becomes \$ and then \\$,
    // and a single backslash in the path ends up as four.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A variable set to nothing counts as unset. The pointer refers to the environment itself, so it
// must not be freed.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The XDG_DESKTOP_DIR line of user-dirs.dirs: "$HOME/..." or an absolute path, in
// double quotes with shell backslash escapes.
std::optional<std::string> desktop_from_user_dirs(const std::string& home) {
    // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder.
    const char* config_home = non_empty_env("XDG_CONFIG_HOME");
    const std::string config =
        config_home != nullptr && config_home[0] == '/' ? config_home : join_path(home, ".config");
    const std::string file = join_path(config, "user-dirs.dirs");
    if (!is_regular_file(file)) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = read_file_bytes(file);
    } catch (const Error&) {
        // An unreadable file is treated like a missing one, so the caller goes on to its default.
        return std::nullopt;
    }
    std::optional<std::string> found;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    size_t start = 0;
    // Runs through the whole file without stopping at a match, so the last usable line wins;
    // malformed ones are passed over and do not clear an earlier result.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line = std::string_view{text}.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || !line.substr(first).starts_with(kKey)) {
            continue;
        }
        std::string_view raw = line.substr(first + kKey.size());
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
            raw.remove_suffix(1);
        }
        // The size test keeps a single quote character from serving as both the opening and the
        // closing one.
        if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
            continue;
        }
        raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                ++i;
            }
            value.push_back(raw[i]);
        }
        // Skips the 5 characters of "$HOME", so with home "/home/u" the value "$HOME/Desk" gives
        // "/home/u/Desk". The slash in the test keeps "$HOMES/Desk" from matching.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            found = home + value.substr(5);
        } else if (value.starts_with('/')) {
            found = value;
        }
    }
    return found;
}

} // namespace

std::string desktop_exec_value(const std::vector<std::string>& args) {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            line.push_back(' ');
        }
        line += quote_exec_argument(args[i]);
    }
    return escape_string_value(line);
}

// The target is passed as a single argument, so blanks in it do not split it. Path holds one plain
// value and therefore gets the string escapes but no quoting.
std::string desktop_entry_for(const std::string& target) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Duskrend\n"
           "Comment=Play Duskrend\n"
           "Exec=" + desktop_exec_value({target}) + "\n"
           "Path=" + escape_string_value(fs::path{target}.parent_path().string()) + "\n"
           "Terminal=false\n"
           "Categories=Game;\n";
}

void create_shortcut(const std::string& target, const std::string& link) {
    const std::string entry = desktop_entry_for(target);
    int error = Platform::ReplaceFileContents(link, entry.data(), entry.size());
    if (error == 0) {
        // Desktops start only entries marked executable.
        std::error_code ec;
        // Adds the execute bits to whatever the file already has. The error code form does not
        // throw, so a failure here ends in the same message as a failed write.
        fs::permissions(link, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        error = ec.value();
    }
    if (error != 0) {
        throw_setup_error("Cannot create the shortcut " + link + " (" +
                          Platform::ErrorCodeText(error).value_or("error " + std::to_string(error)) +
                          ")");
    }
}

std::string desktop_folder() {
    std::optional<std::string> folder;
    const char* home = non_empty_env("HOME");
    // An absolute path here works even without HOME; a relative one is passed over and the lookup
    // goes on.
    if (const char* named = non_empty_env("XDG_DESKTOP_DIR"); named != nullptr && named[0] == '/') {
        folder = named;
    } else if (home != nullptr) {
        folder = desktop_from_user_dirs(home);
        if (!folder) {
            folder = join_path(home, "Desktop");
        }
    }
    // Applies to whichever source answered: a configured folder that does not exist is an error,
    // not a reason to try ~/Desktop.
    if (!folder || !is_folder(*folder)) {
        throw_setup_error("Cannot find the Desktop folder");
    }
    return normal_path(*folder);
}

} // namespace setup
