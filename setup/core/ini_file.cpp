/*
 * Reads and rewrites single keys of a key=value text, split at line feeds by one helper that the
 * reader and the writer share. Both recognise their line through ini_line_key, so they agree on
 * which lines carry a key. Reading takes the last matching line, while writing leaves just one,
 * which the next read then finds.
 */
#include "setup/core/ini_file.h"

#include "setup/core/files.h"
#include "setup/core/text.h"

namespace setup {

namespace {

// Calls visit(line, has_line_feed) for every line; the last may lack its line feed.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    // "a\nb" gives "a" with a line feed and "b" without; "a\n" gives just "a", with no empty line
    // after it. A carriage return stays part of the line.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start), false);
            return;
        }
        visit(text.substr(start, end - start), true);
        start = end + 1;
    }
}

} // namespace

std::string ini_line_key(std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return {};
    }
    // Trimming comes before the comment test, so an indented "# x=1" is a comment too.
    const std::wstring key = lower_text(trim_text(utf8_to_wide(line.substr(0, equals))));
    if (key.empty() || key[0] == L'#' || key[0] == L';') {
        return {};
    }
    return wide_to_utf8(key);
}

std::optional<std::string> ini_value(const std::string& path, std::string_view key) {
    if (!is_regular_file(path)) {
        return std::nullopt;
    }
    const std::string text = read_file_bytes(path);
    std::optional<std::string> value;
    for_each_line(text, [&](std::string_view line, bool) {
        if (ini_line_key(line) == key) {
            // A matching non-empty key proves the line has a '='. Only the first one splits, so
            // "a=b=c" gives "b=c"; each later match overwrites the value.
            value = wide_to_utf8(trim_text(utf8_to_wide(line.substr(line.find('=') + 1))));
        }
    });
    return value;
}

void ini_set_value(const std::string& path, std::string_view key, std::string_view value) {
    const std::string text = read_file_bytes(path);
    // The key must come in lower case: it is compared with lowered keys, and one with capitals
    // would match no line and be appended again on each call.
    std::string new_line = std::string{key} + "=" + std::string{value};
    std::string out;
    out.reserve(text.size() + new_line.size() + 2);
    bool replaced = false;
    // Setting a to 9 in "A=1\r\nb=2\na=3" gives "a=9\r\nb=2\n": the first match keeps its CRLF,
    // the repeat vanishes.
    for_each_line(text, [&](std::string_view line, bool has_line_feed) {
        if (ini_line_key(line) != key) {
            out.append(line);
        } else if (!replaced) {
            replaced = true;
            out.append(new_line);
            if (line.ends_with('\r')) {
                out.push_back('\r');
            }
        } else {
            return; // a repeat goes together with its line feed
        }
        if (has_line_feed) {
            out.push_back('\n');
        }
    });
    if (!replaced) {
        // A last line without its line feed is closed first, or the new key would be glued to its
        // value.
        if (!out.empty() && !out.ends_with('\n')) {
            out.append("\r\n");
        }
        out.append(new_line).append("\r\n");
    }
    write_file_bytes(path, out);
}

} // namespace setup
