#pragma once
// One line of "trophy_names.txt": "id=name" or "id=name|description", '#' for comments.
#include <cstdint>
#include <string>

struct TrophyNameLine {
    uint32_t id;
    std::string name;         // at most 63 characters
    std::string description;  // at most 159 characters
};

// True when the line names a trophy (the line without its end-of-line characters or with them).
bool parse_trophy_name_line(const char* line, TrophyNameLine* out);
