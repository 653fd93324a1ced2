/*
 * Parses one line of the trophy text file into an id, a name and an optional description. The part
 * before the first '=' gives the id, and the part after it is trimmed and split at the first '|'.
 * The output is written only after every check has passed, so a refused line leaves it untouched.
 */
#include "runtime/services/trophies/trophy_names.h"

#include <cstring>
#include <string_view>

namespace {

constexpr size_t kNameLimit = 63;
constexpr size_t kDescriptionLimit = 159;

std::string_view trim(std::string_view text, const char* blanks) {
    const size_t first = text.find_first_not_of(blanks);
    // Text made only of blanks gives an empty view.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

bool parse_trophy_name_line(const char* line, TrophyNameLine* out) {
    std::string_view text(line);
    // A UTF-8 byte order mark may come before the first line and would hide its id or '#'.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    const size_t equals = text.find('=');
    if (text.empty() || text[0] == '#' || equals == std::string_view::npos) {
        return false;
    }
    size_t p = 0;
    while (p < equals && (text[p] == ' ' || text[p] == '\t')) {
        ++p;
    }
    uint32_t id = 0;
    size_t digits = 0;
    // The bound on id prevents overflow: "12345" stops at 1234, which the range check then
    // refuses.
    for (; p < equals && text[p] >= '0' && text[p] <= '9' && id < 1000; ++p, ++digits) {
        id = id * 10 + static_cast<uint32_t>(text[p] - '0');
    }
    if (digits == 0 || id > 127) {
        return false;
    }
    std::string_view value = text.substr(equals + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    std::string_view name = value;
    std::string_view description;
    // Later bars stay in the description: "5=Hero|Win a|b" gives "Hero" and "Win a|b".
    if (const size_t bar = value.find('|'); bar != std::string_view::npos) {
        name = trim(value.substr(0, bar), " ");
        description = trim(value.substr(bar + 1), " ");
    }
    if (name.empty()) {
        return false;
    }
    out->id = id;
    out->name = std::string(name.substr(0, kNameLimit));
    out->description = std::string(description.substr(0, kDescriptionLimit));
    return true;
}
