#pragma once
// One key of a key=value text file such as settings.ini. Sections are not
// recognised: a key matches on any line.
#include <optional>
#include <string>
#include <string_view>

namespace setup {

// The line's key: the text before its first '=', trimmed and lower-cased; empty for a
// line without '=', an empty key, or a comment or section line (';' or '#' first).
std::string ini_line_key(std::string_view line);

// The trimmed value of the last line whose key is `key` (lower case); nothing when
// the path is not a regular file or no line has the key.
std::optional<std::string> ini_value(const std::string& path, std::string_view key);

// Rewrites the file with key=value: the first line of the key replaced (keeping its
// line ending), later ones dropped, or a new CRLF line appended. The file must exist.
void ini_set_value(const std::string& path, std::string_view key, std::string_view value);

} // namespace setup
