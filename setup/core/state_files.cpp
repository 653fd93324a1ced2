/*
 * Answers what a setup folder, a save folder or an update folder already holds, and maps report
 * lines to progress lines. read_paths_ini parses the saved folders and may throw;
 * try_read_paths_ini wraps it for callers such as is_set_up that need only a yes or no. The other
 * queries turn missing or unreadable files into a default answer. No state is kept between calls,
 * so each answer reflects the disk at that moment.
 */
#include "setup/core/state_files.h"

#include <filesystem>
#include <string_view>

#include "setup/core/files.h"
#include "setup/core/ini_file.h"
#include "setup/core/paths.h"
#include "setup/core/setup_error.h"
#include "setup/core/text.h"

namespace setup {

namespace {

namespace fs = std::filesystem;

// Who printed a report line: the setup itself, or a program it runs. progress_line_for tells them
// apart by indentation.
enum class LineSource { Own, Child };

struct ProgressStep {
    std::string_view beginning;
    LineSource source;
    std::string_view line;
};

// Each X row of the included table becomes one ProgressStep. Its second argument must be the bare
// word Own or Child, because the macro puts LineSource:: before it.
constexpr ProgressStep kProgressSteps[] = {
#define X(beginning, source, line) {beginning, LineSource::source, line},
#include "setup/core/progress_steps.inc"
#undef X
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

std::optional<SavedPaths> read_paths_ini(const std::string& setup_folder) {
    const std::string path = join_path(setup_folder, "paths.ini");
    if (!is_regular_file(path)) {
        return std::nullopt;
    }
    std::string_view text;
    // text is a view into bytes, so bytes must stay alive and unchanged until the loop is done.
    const std::string bytes = read_file_bytes(path);
    text = bytes;
    // The mark is not in the trimmed set; left in place it would become part of the first key, and
    // a first line "game=..." would not be recognised.
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    SavedPaths paths;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack its line feed; taking the whole rest then empties text and ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string key = ini_line_key(line);
        std::string* field = key == "game" ? &paths.game
                           : key == "save" ? &paths.save
                           : key == "update" ? &paths.update
                                             : nullptr;
        const std::string value = valid_utf8(trim_text(line.substr(line.find('=') + 1)));
        // A relative value counts from the setup folder, an absolute one replaces it: with setup
        // folder "/opt/s", "../save" gives "/opt/save". A repeated key overwrites the earlier
        // value, but an empty repeat leaves it.
        if (field != nullptr && !value.empty()) {
            *field = normal_path(join_path(setup_folder, value));
        }
    }
    if (paths.game.empty() || paths.save.empty()) {
        return std::nullopt;
    }
    return paths;
}

std::optional<SavedPaths> try_read_paths_ini(const std::string& setup_folder) {
    try {
        return read_paths_ini(setup_folder);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string default_save_folder() {
    return join_path(own_folder(), "save");
}

bool is_set_up(const std::string& setup_folder) {
    if (!try_read_paths_ini(setup_folder)) {
        return false;
    }
    const std::string prepared_marker = join_path(join_path(setup_folder, "game"), "release.txt");
    const std::string release_marker = join_path(setup_folder, "release.txt");
    if (!is_regular_file(join_path(setup_folder, kRuntimeProgramName)) ||
        !is_regular_file(prepared_marker) || !is_regular_file(release_marker)) {
        return false;
    }
    // Both files were there a moment ago but may still fail to read; that counts as not set up.
    try {
        return read_file_bytes(prepared_marker) == read_file_bytes(release_marker);
    } catch (const Error&) {
        return false;
    }
}

bool read_skip_intro(const std::string& setup_folder, const std::string& save_folder) {
    std::string path = join_path(save_folder, "settings.ini");
    // The choice is made by file, not by key: once the save folder has a settings.ini, the setup
    // folder's is not asked, even if the key is missing.
    if (!is_regular_file(path)) {
        path = join_path(setup_folder, "settings.ini");
    }
    try {
        const std::optional<std::string> value = ini_value(path, "skip_intro");
        if (!value) {
            return true;
        }
        const std::string lowered = wide_to_utf8(lower_text(utf8_to_wide(*value)));
        // Any other value present in the file, even an empty one, means off; only a missing key or
        // a failed read gives the default of on.
        return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
    } catch (const Error&) {
        return true;
    }
}

bool has_saves(const std::string& folder) {
    const std::string saves = join_path(folder, "savedata");
    if (!is_folder(saves)) {
        return false;
    }
    std::error_code ec;
    // Looking at the first entry is enough, and any kind of entry counts. A folder that cannot be
    // listed is reported as having no saves.
    const fs::directory_iterator first{saves, ec};
    return !ec && first != fs::directory_iterator{};
}

std::string prepare_update_folder(const std::string& folder) {
    if (folder.empty() || !is_folder(folder)) {
        return {};
    }
    if (is_update_folder(folder)) {
        return folder;
    }
    std::error_code ec;
    // Both the opening and each step report through ec, so a failed listing ends the search
    // instead of throwing. The listing order is unspecified: with several update folders inside,
    // any of them may be returned.
    for (fs::directory_iterator it{folder, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        const std::string candidate = join_path(folder, it->path().filename().string());
        if (is_folder(candidate) && is_update_folder(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::string progress_line_for(const std::string& line) {
    // Only blanks count as indentation: "  abc" has first == 2 and is a child's line, while a line
    // starting with a tab is the setup's own.
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const std::string_view rest = std::string_view{line}.substr(first);
    // A program the setup runs may print anything, also the beginning of one of the setup's
    // own steps: its lines come indented, the setup's own never.
    const LineSource source = first == 0 ? LineSource::Own : LineSource::Child;
    // The first matching row wins, so a beginning that is a prefix of another must stand after it
    // in the table. Child rows match indented and unindented lines alike; Own rows need an
    // unindented one.
    for (const ProgressStep& step : kProgressSteps) {
        if ((step.source == LineSource::Child || step.source == source) && rest.starts_with(step.beginning)) {
            return std::string{step.line};
        }
    }
    return {};
}

} // namespace setup
