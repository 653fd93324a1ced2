// The folder rows' statuses over small fixture folders.
#include <gtest/gtest.h>

#include "setup/window/folder_rows.h"
#include "tests/setup/setup_tree.h"

namespace {

using setup::window::RowKind;
using setup::window::row_status;

TEST(SetupWindowRows, StatusOfTypedFolders) {
    setup_tree::SetupTree tree;
    const std::string root = Str(tree.root());
    // The dump is complete but for libc.prx, so the status has to name that file and not
    // eboot.bin.
    tree.MakeDump(root + "/no-libc");
    std::filesystem::remove(root + "/no-libc/sce_module/libc.prx");
    tree.MakeDump(root + "/patch", "01.03");
    // An eboot.bin alone doesn't make an update: the .sfo beside it has another name than
    // param.sfo.
    tree.Write("half-update/eboot.bin", "eboot");
    tree.Write("half-update/sce_sys/other.sfo", "x");
    tree.Write("a-file", "x");
    // ok is separate from the text because an empty field means different things: for the update
    // row it is fine, for the game and save rows it is not. The same goes for a folder that isn't
    // there, which the save row accepts since the install creates it, while the other rows refuse
    // it.
    const struct {
        RowKind row;
        std::string text;
        std::string status;
        bool ok;
    } cases[] = {
        {RowKind::Game, "", "Required: your decrypted dump", false},
        {RowKind::Game, tree.dump(), "Duskrend dump found", true},
        {RowKind::Game, tree.dump() + "/eboot.bin", "Duskrend dump found", true},
        {RowKind::Game, tree.dump() + "/", "Duskrend dump found", true},
        {RowKind::Game, root + "/nowhere", "Folder not found", false},
        {RowKind::Game, root + "/no-libc", "Not a Duskrend dump: no sce_module\\libc.prx", false},
        {RowKind::Game, root, "Not a Duskrend dump: no eboot.bin", false},
        {RowKind::Update, "", "Optional: the dump's own version", true},
        {RowKind::Update, root + "/patch", "Update found", true},
        {RowKind::Update, root + "/half-update", "Not an update folder", false},
        {RowKind::Update, root + "/nowhere", "Not an update folder", false},
        {RowKind::Save, "", "Required", false},
        {RowKind::Save, root, "Folder found", true},
        {RowKind::Save, root + "/not-yet", "Created when you install", true},
        {RowKind::Save, root + "/a-file", "Created when you install", true},
    };
    for (const auto& c : cases) {
        const setup::window::RowStatus status = row_status(c.row, c.text);
        EXPECT_EQ(status.text, c.status) << c.text;
        EXPECT_EQ(status.ok, c.ok) << c.text;
    }
}

TEST(SetupWindowRows, FieldTextLosesQuotesAndBlanksAtBothEnds) {
    // Quotes are stripped without pairing them: a single quote mark at the end goes too, and a
    // field of nothing but blanks and quotes reads as empty. Quotes inside the path stay.
    const struct {
        const char* typed;
        const char* read;
    } cases[] = {
        {"\"/games/dump\"", "/games/dump"},
        {" \t/games/my dump \"", "/games/my dump"},
        {"/games/\"quoted\"/x", "/games/\"quoted\"/x"},
        {" \" \t", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setup::window::read_field_text(c.typed), c.read) << c.typed;
    }
}

} // namespace
