/*
 * Reads paths.ini into the folder texts of a PathsIni. read_paths_ini loads the file,
 * parse_paths_ini splits it into lines of limited length, and apply_line trims each one and stores
 * the value of a known key as a resolved path. Lines that do not fit are skipped without an error,
 * so the caller has to check that the entries it needs are filled.
 */
#include "runtime/launcher/paths_ini.h"

#include <cstdio>
#include <strings.h>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_trailing(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string cut(std::string text) {
    if (text.size() > kLauncherTextLimit) {
        text.resize(kLauncherTextLimit);
    }
    return text;
}

void apply_line(std::string_view line, const std::string& program_folder, PathsIni* paths) {
    if (line.substr(0, 3) == "\xEF\xBB\xBF") {
        line.remove_prefix(3);
    }
    // The "=" is found before anything is trimmed.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    const std::string_view whole = trim_launcher_text(line);
    if (whole.empty() || whole[0] == '#' || whole[0] == ';' || whole[0] == '[') {
        return;
    }
    // Key and value are the trimmed line's parts on either side of that "=".
    const size_t start = static_cast<size_t>(whole.data() - line.data());
    // For "  game = x" the "=" is at 7 and the trimmed text starts at 2, so the key is its first 5
    // bytes, "game ", trimmed again. Trimming cannot remove the "=", so the subtraction does not
    // wrap.
    const std::string key(trim_launcher_text(whole.substr(0, equals - start)));
    const std::string_view value = trim_launcher_text(whole.substr(equals - start + 1));
    // An empty value keeps what an earlier line set.
    if (value.empty()) {
        return;
    }
    struct Slot {
        const char* name;
        std::string* text;
    };
    const Slot slots[] = {{"game", &paths->game},
                          {"save", &paths->save},
                          {"cache", &paths->cache},
                          {"dlc", &paths->dlc},
                          {"update", &paths->update}};
    for (const Slot& slot : slots) {
        if (strcasecmp(key.c_str(), slot.name) == 0) {
            *slot.text = resolve_launcher_path(program_folder, value);
            return;
        }
    }
}

} // namespace

std::string_view trim_launcher_text(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_trailing(text.back())) {
        text.remove_suffix(1);
    }
    // The length test keeps a lone quote from counting as both ends. Blanks inside the quotes
    // stay.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

std::string resolve_launcher_path(const std::string& program_folder, std::string_view value) {
    const bool absolute =
        (value.size() >= 2 && value[1] == ':') || (!value.empty() && (value[0] == '\\' || value[0] == '/'));
    if (absolute) {
        return cut(std::string(value));
    }
    return cut(program_folder + "/" + std::string(value));
}

void parse_paths_ini(std::string_view text, const std::string& program_folder, PathsIni* paths) {
    while (!text.empty()) {
        size_t length = text.find('\n');
        // The line end stays in the piece, so length is at least 1 and the loop ends.
        length = length == std::string_view::npos ? text.size() : length + 1;
        // The rest of a longer line is handled as a line of its own: 1500 bytes become 1103 and
        // 397.
        if (length > kPathsIniLineLimit) {
            length = kPathsIniLineLimit;
        }
        apply_line(text.substr(0, length), program_folder, paths);
        text.remove_prefix(length);
    }
}

bool read_paths_ini(const std::string& program_folder, PathsIni* paths) {
    const std::string path = program_folder + "/paths.ini";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, got);
    }
    std::fclose(file);
    parse_paths_ini(text, program_folder, paths);
    return true;
}
