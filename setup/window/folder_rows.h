#pragma once
// The three folder rows: their fixed texts and the status a typed folder gives.
#include <string>
#include <string_view>

#include "setup/window/window_layout.h"

namespace setup::window {

const char* row_label(RowKind row);
const char* picker_title(RowKind row);

struct RowStatus {
    std::string text;
    bool ok = false;  // whether the row allows an install
};

// The status of a row for the field's text (already read with read_field_text).
RowStatus row_status(RowKind row, const std::string& text);

// A field's text as the rows and the install read it: blanks, tabs and double quotes
// removed at both ends, so that a pasted path in quotes works.
std::string read_field_text(std::string_view text);

} // namespace setup::window
