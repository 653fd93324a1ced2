/*
 * Gives the folder rows their fixed texts and judges what is typed in them by looking at the disk
 * on each call, with no state kept. read_field_text comes first and row_status works on its
 * result, so a field holding only blanks counts as empty.
 */
#include "setup/window/folder_rows.h"

#include <algorithm>
#include <vector>

#include "setup/core/files.h"
#include "setup/core/paths.h"

namespace setup::window {

const char* row_label(RowKind row) {
    // The row's value is the index, so the entries must stay in RowKind's order.
    constexpr const char* kLabels[kRowCount] = {"Game folder", "Update folder (optional)", "Save folder"};
    return kLabels[static_cast<int>(row)];
}

const char* picker_title(RowKind row) {
    constexpr const char* kTitles[kRowCount] = {
        "Select the game folder (the one with eboot.bin)",
        "Select the update folder (e.g. CUSA98765-patch)",
        "Select the save folder",
    };
    return kTitles[static_cast<int>(row)];
}

RowStatus row_status(RowKind row, const std::string& text) {
    switch (row) {
    case RowKind::Game: {
        if (text.empty()) {
            return {"Required: your decrypted dump", false};
        }
        // Asked before the dump's files are, so that a mistyped path is not reported as a dump
        // with a missing file.
        if (!is_folder(dump_folder_of(text))) {
            return {"Folder not found", false};
        }
        // The row names just the first missing file; the check during the install lists them all.
        const std::vector<std::string> missing = missing_dump_files(text);
        if (missing.empty()) {
            return {"Duskrend dump found", true};
        }
        // The name as the user knows it from the release notes, with backslashes.
        std::string name = missing.front();
        std::replace(name.begin(), name.end(), '/', '\\');
        return {"Not a Duskrend dump: no " + name, false};
    }
    case RowKind::Update:
        if (text.empty()) {
            return {"Optional: the dump's own version", true};
        }
        if (is_update_folder(text)) {
            return {"Update found", true};
        }
        return {"Not an update folder", false};
    case RowKind::Save:
        if (text.empty()) {
            return {"Required", false};
        }
        return {is_folder(text) ? "Folder found" : "Created when you install", true};
    }
    // Reached only by a value outside the cases above; the default status does not allow an
    // install.
    return {};
}

std::string read_field_text(std::string_view text) {
    constexpr std::string_view kTrimmed = " \t\"";
    const size_t first = text.find_first_not_of(kTrimmed);
    // Nothing but trimmed characters: without this return, substr would throw on the npos
    // position.
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kTrimmed);
    // Both positions are inclusive, hence the + 1: "/a" typed with its quotes has first 1 and last
    // 2, giving the two characters /a. Blanks inside a path stay.
    return std::string{text.substr(first, last - first + 1)};
}

} // namespace setup::window
