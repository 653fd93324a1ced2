/*
 * Decides how folders lie relative to each other and whether a path can be stored in paths.ini.
 * The comparisons go through placed_path, so two spellings or a symbolic link leading to the same
 * folder count as one place. The refuse functions throw a message for the user, built around the
 * caller's name for the path, while the has functions only test.
 */
#include "setup/install/folder_checks.h"

#include <filesystem>

#include "setup/core/paths.h"
#include "setup/core/setup_error.h"

namespace setup {

namespace {

std::string placed_path(const std::string& path) {
    const std::string normal = normal_path(path);
    std::error_code ec;
    // weakly_canonical resolves links in the part that exists and keeps the rest, so a folder
    // still to be created can be compared too. If it fails, the purely textual form is used.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(normal, ec);
    if (ec || resolved.empty()) {
        return normal;
    }
    // Without a trailing separator, as normal_path gives it.
    return normal_path(resolved.string());
}

} // namespace

bool is_within(const std::string& a, const std::string& b) {
    const std::string inner = placed_path(a);
    const std::string outer = placed_path(b);
    if (inner.empty() || outer.empty()) {
        return false;
    }
    if (inner == outer) {
        return true;
    }
    // The prefix must end at a separator: "/a/b/c" is within "/a/b", but "/a/bc" is not. The root
    // already ends in '/' and needs no further one.
    return inner.starts_with(outer) &&
           (outer.back() == '/' || (inner.size() > outer.size() && inner[outer.size()] == '/'));
}

bool same_place(const std::string& a, const std::string& b) {
    // Two paths that both come out empty are not the same place.
    const std::string first = placed_path(a);
    return !first.empty() && first == placed_path(b);
}

std::string join_with_commas(const std::vector<std::string>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        joined += i == 0 ? "" : ", ";
        joined += items[i];
    }
    return joined;
}

bool has_line_break(const std::string& path) {
    return path.find_first_of("\r\n") != std::string::npos;
}

void refuse_line_break(const std::string& what, const std::string& path) {
    if (has_line_break(path)) {
        throw_setup_error(what + " contains a line break, which paths.ini cannot hold. "
                                 "Rename the folder, or choose another one.");
    }
}

bool has_trimmed_end(const std::string& path) {
    // These are the characters trim_text removes when paths.ini is read: "/games/x " would come
    // back as "/games/x", a different folder. Line breaks, which it also trims, are left to
    // has_line_break.
    return !path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '"');
}

void refuse_unstorable_path(const std::string& what, const std::string& path) {
    // Checked first, so a path with both problems gets the line break message.
    refuse_line_break(what, path);
    if (has_trimmed_end(path)) {
        throw_setup_error(what + " ends in a blank, a tab or a double quote, which paths.ini cannot keep. "
                                 "Rename the folder, or choose another one.");
    }
}

} // namespace setup
