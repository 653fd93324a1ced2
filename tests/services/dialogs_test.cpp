// The common, message, commerce and save-data dialogs. The save list runs against a scripted
// stand-in of the overlay's choice list that records what it was shown and answers as told.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/services/dialogs/common_dialogs.h"
#include "runtime/services/dialogs/dialog_text.h"
#include "runtime/services/dialogs/save_data_dialog.h"
#include "tests/services/save_data_fixture.h"

namespace {

// The tests take the message, commerce and save-data dialogs through one life cycle: initialise,
// open, poll the status, read the result, then close or terminate. The status is 0 when not
// initialised, 1 when initialised but not opened, and then one of the two values here. For the
// save list, a table of callbacks replaces the overlay and records what it is shown in
// g_dialog_script; a test stores an answer there and the next status update acts on it. Parameter
// and result records are raw bytes with fields at fixed offsets. Separate tests cover the choice
// of language and the cleaning of text.
constexpr int32_t kRunning = 2;
constexpr int32_t kFinished = 3;

TEST(CommonDialogsTest, MessageAndCommerceDialogs) {
    // Dialog state is shared by the whole process, so the test clears it at both ends.
    reset_common_dialogs_for_test();
    ASSERT_EQ(sceCommonDialogInitialize(), 0);
    // The GPU side sees the same initialised flag. A second Initialize returns an error instead of
    // succeeding quietly.
    EXPECT_TRUE(duskrend_gpu_common_dialog_initialized());
    EXPECT_EQ(sceCommonDialogInitialize(), static_cast<int32_t>(0x80B80002));

    uint8_t param[88] = {};
    uint8_t result[8];
    // The common initialisation is not enough: the message dialog needs its own before Open or
    // even Terminate is accepted.
    EXPECT_EQ(sceMsgDialogOpen(param), static_cast<int32_t>(0x80B80003));
    EXPECT_EQ(sceMsgDialogTerminate(), static_cast<int32_t>(0x80B80003));
    ASSERT_EQ(sceMsgDialogInitialize(), 0);
    EXPECT_EQ(sceMsgDialogInitialize(), static_cast<int32_t>(0x80B80004));
    EXPECT_EQ(sceMsgDialogOpen(nullptr), static_cast<int32_t>(0x80B8000D));
    // The refused null Open left the status at 1, so nothing was opened.
    EXPECT_EQ(sceMsgDialogUpdateStatus(), 1);

    struct Case {
        int32_t mode;
        int32_t status_after_open;
        int32_t button;
    } cases[] = {{2, kRunning, 0}, {1, kFinished, 1}, {0, kFinished, 1}};
    // The cases share one Initialize, so the loop also shows that a finished dialog can be opened
    // again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is the 32-bit integer at byte 56 of the parameter block.
        std::memcpy(param + 56, &c.mode, 4);
        testing::internal::CaptureStdout();
        ASSERT_EQ(sceMsgDialogOpen(param), 0);
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_EQ(line, c.mode == 2 ? "Runtime: MsgDialog progress bar opened (runs until closed)\n"
                                    : "Runtime: MsgDialog opened; completed immediately (no dialog UI yet)\n");
        EXPECT_EQ(sceMsgDialogUpdateStatus(), c.status_after_open);
        // A running dialog has no result yet, and Close is what finishes it. For the other modes
        // this step would fail, as they are already finished.
        if (c.status_after_open == kRunning) {
            EXPECT_EQ(sceMsgDialogGetResult(result), static_cast<int32_t>(0x80B80005));
            ASSERT_EQ(sceMsgDialogClose(), 0);
        }
        // Close is refused on a finished dialog, whether it finished by itself or through the
        // Close just above.
        EXPECT_EQ(sceMsgDialogClose(), static_cast<int32_t>(0x80B8000B));
        EXPECT_EQ(sceMsgDialogGetResult(nullptr), static_cast<int32_t>(0x80B8000D));
        // With the 0xEE fill, the zero expected in the first integer can only come from the call.
        std::memset(result, 0xEE, sizeof(result));
        ASSERT_EQ(sceMsgDialogGetResult(result), 0);
        int32_t values[2];
        std::memcpy(values, result, sizeof(values));
        EXPECT_EQ(values[0], 0);
        EXPECT_EQ(values[1], c.button);
    }
    ASSERT_EQ(sceMsgDialogTerminate(), 0);
    EXPECT_EQ(sceMsgDialogUpdateStatus(), 0);

    EXPECT_EQ(sceNpCommerceDialogOpen(param), static_cast<int32_t>(0x80B80003));
    // After Initialize but before any Open, the result is refused with the same code as for a
    // running dialog.
    ASSERT_EQ(sceNpCommerceDialogInitialize(), 0);
    EXPECT_EQ(sceNpCommerceDialogGetResult(result), static_cast<int32_t>(0x80B80005));
    testing::internal::CaptureStdout();
    // A null parameter is accepted here, unlike in the message dialog.
    ASSERT_EQ(sceNpCommerceDialogOpen(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: NpCommerceDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(sceNpCommerceDialogUpdateStatus(), kFinished);
    EXPECT_EQ(sceNpCommerceDialogClose(), static_cast<int32_t>(0x80B8000B));
    std::memset(result, 0xEE, sizeof(result));
    ASSERT_EQ(sceNpCommerceDialogGetResult(result), 0);
    // As little-endian integers this is 1 followed by 0.
    const uint8_t expected[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(result, expected, 8), 0);
    ASSERT_EQ(sceNpCommerceDialogTerminate(), 0);
    EXPECT_EQ(sceNpCommerceDialogTerminate(), static_cast<int32_t>(0x80B80003));
    reset_common_dialogs_for_test();
}

// Sets or unsets one environment variable for a scope and puts the earlier state back at its end,
// so that one case of a loop does not leak into the next.
class ScopedDialogEnv {
public:
    // A null value unsets the variable, which is not the same as setting it to an empty string;
    // the language cases use both.
    ScopedDialogEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // The old value is copied, since the pointer from getenv may no longer be valid after
        // setenv or unsetenv.
        old_ = had_ ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // had_ separates a variable that was unset from one that was empty, as old_ is empty in both
    // cases.
    ~ScopedDialogEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    bool had_;
    std::string old_;
};

TEST(DialogTextTest, LanguageRules) {
    struct Case {
        const char* ui;
        const char* language;
        const char* text;
    } cases[] = {
        {"pt-BR", "1", "Novo save"}, {"en", "7", "New save"},     {nullptr, "17", "Novo save"},
        {nullptr, "7", "Novo save"}, {nullptr, "1", "New save"},  {"", "17", "Novo save"},
        {nullptr, nullptr, "New save"}, {"pt", nullptr, "Novo save"},
    };
    // DUSKREND_UI_LANGUAGE decides when it holds text: "en" wins over 7. Unset or empty, it leaves
    // the choice to DUSKREND_LANGUAGE, where 7 and 17 give Portuguese and 1 gives English. With
    // neither set the text is English.
    for (const Case& c : cases) {
        ScopedDialogEnv ui("DUSKREND_UI_LANGUAGE", c.ui);
        ScopedDialogEnv language("DUSKREND_LANGUAGE", c.language);
        // Null is replaced in the failure message because a null char pointer must not be
        // streamed.
        EXPECT_STREQ(dialog_text(DialogText::NewSave), c.text)
            << (c.ui ? c.ui : "unset") << " " << (c.language ? c.language : "unset");
    }
    ScopedDialogEnv ui("DUSKREND_UI_LANGUAGE", "pt");
    // The expected text is spelled as UTF-8 bytes. A hex escape takes in every hex digit after it,
    // which works here because a v follows each one.
    EXPECT_STREQ(dialog_text(DialogText::PreviewUnavailable), "Pr\xC3\xA9via indispon\xC3\xADvel");
}

TEST(DialogTextTest, SanitizeUtf8) {
    struct Case {
        std::string input;
        size_t output_size;
        std::string output;
    } cases[] = {
        {"\xE9", 64, "\xC3\xA9"},                       // Latin-1 é
        {"a\x07z", 64, "a?z"},                          // control byte
        {"line\nnext", 64, "line\nnext"},               // newline stays
        {"\x7F\x80\x9F\xA0", 64, "???\xC2\xA0"},        // 0x7F to 0x9F are '?', 0xA0 two bytes
        {"\xC3\xA9", 64, "\xC3\xA9"},                   // valid two-byte sequence
        {"\xF0\x9F\x98\x80", 64, "\xF0\x9F\x98\x80"},   // valid four-byte sequence
        {"\xC0\x80", 64, "\xC3\x80?"},                  // overlong two-byte NUL
        {"\xE0\x80\x80", 64, "\xC3\xA0??"},             // overlong three-byte
        {"\xF0\x80\x80\x80", 64, "\xC3\xB0???"},        // overlong four-byte
        {"\xED\xA0\x80", 64, "\xC3\xAD\xC2\xA0?"},      // surrogate: 0xA0 is Latin-1 too
        {"\xF4\x90\x80\x80", 64, "\xC3\xB4???"},        // above U+10FFFF
        {"abcdef", 6, "ab"},                            // the cut: room for four more
        {"abcdef", 1, ""},
    };
    // A byte that starts no valid sequence is read as Latin-1 and reading goes on at the next
    // byte. So E0 80 80 becomes C3 A0 for the first byte and a '?' for each of the other two. For
    // the cut, a character is written only while four bytes and the final zero still fit: with
    // size 6, after "ab" four bytes are left and five are needed.
    for (const Case& c : cases) {
        std::vector<char> out(c.output_size + 4, 'X');
        sanitize_utf8_text(out.data(), c.output_size, c.input.data(), c.input.size());
        EXPECT_EQ(std::string(out.data()), c.output) << testing::PrintToString(c.input);
    }
    // A sequence cut by the input length, and a zero that ends the text.
    char out[16];
    // Only the first byte of the pair is inside the given length, so it is converted alone: C3 as
    // Latin-1 is C3 83 in UTF-8.
    sanitize_utf8_text(out, sizeof(out), "\xC3\xA9", 1);
    EXPECT_STREQ(out, "\xC3\x83");
    // The length of 5 covers the whole literal, yet the text ends at the zero after two
    // characters.
    sanitize_utf8_text(out, sizeof(out), "ab\0cd", 5);
    EXPECT_STREQ(out, "ab");
}

// The overlay's choice list as a script: what was shown, and the answer to give.
struct DialogScript {
    // When false, both opening callbacks return 0 and record nothing, as if there were no window
    // to draw in.
    bool window = true;
    // -1 means no answer yet, -2 cancelled, and 0 or more is the index of the chosen row or
    // button.
    int result = -1;
    // Counts openings of the list only; the overwrite question does not add to it.
    int begins = 0;
    int cancels = 0;
    std::string title;
    std::vector<std::string> labels;
    std::vector<std::string> pictures;
    // The preselected index of whatever was shown last, list or question.
    int selected = -1;
    std::string message;
    std::vector<std::string> buttons;
    size_t icon_size = 0;
    std::string caption;
    std::string missing;
};
// This has to be global: the table holds plain function pointers, so its lambdas cannot capture
// anything.
DialogScript g_dialog_script;

// The entries are, in order: show the list, read the answer, show the question with its buttons
// and preview, and cancel what is on screen. The two that show something return 1 on success and 0
// when nothing could be shown.
const SaveListChoices kDialogScriptChoices = {
    [](const char* title, const char* const* labels, const char* const* pictures, int count,
       int selected) -> int {
        // An empty list counts as not shown, just like a missing window.
        if (!g_dialog_script.window || count <= 0) {
            return 0;
        }
        ++g_dialog_script.begins;
        g_dialog_script.title = title;
        // The labels are copied into strings, so a test can read them later without relying on the
        // caller's pointers.
        g_dialog_script.labels.assign(labels, labels + count);
        g_dialog_script.pictures.clear();
        for (int i = 0; i < count; ++i) {
            // A null picture is stored as an empty string, since a std::string cannot be built
            // from null.
            g_dialog_script.pictures.emplace_back(pictures[i] != nullptr ? pictures[i] : "");
        }
        g_dialog_script.selected = selected;
        // Clears the earlier answer; otherwise the button chosen in the question would be taken as
        // a row of the reopened list.
        g_dialog_script.result = -1;
        return 1;
    },
    []() { return g_dialog_script.result; },
    [](const char* message, const char* const* labels, int count, int selected, const uint8_t* png,
       size_t png_size, const char* caption, const char* missing) -> int {
        if (!g_dialog_script.window || count <= 0) {
            return 0;
        }
        g_dialog_script.message = message;
        g_dialog_script.buttons.assign(labels, labels + count);
        g_dialog_script.selected = selected;
        // Only the size of the picture is kept, and 0 stands for no picture.
        g_dialog_script.icon_size = png != nullptr ? png_size : 0;
        g_dialog_script.caption = caption;
        g_dialog_script.missing = missing;
        // The row that led to this question is still stored as the answer, so it is cleared before
        // the next poll could read it as a button.
        g_dialog_script.result = -1;
        return 1;
    },
    []() {
        ++g_dialog_script.cancels;
        // Leaves the same answer as a cancel by the user.
        g_dialog_script.result = -2;
    },
};

class SaveDialogTest : public SaveDataFixture {
protected:
    // The language variables are unset so that the English texts expected below do not depend on
    // the host. The script is cleared before its table is installed, and the dialog is initialised
    // last.
    void SetUp() override {
        SaveDataFixture::SetUp();
        unsetenv("DUSKREND_UI_LANGUAGE");
        unsetenv("DUSKREND_LANGUAGE");
        g_dialog_script = DialogScript{};
        set_save_list_choices_for_test(&kDialogScriptChoices);
        reset_save_data_dialog_for_test();
        ASSERT_EQ(sceSaveDataDialogInitialize(), 0);
    }
    // Undoes SetUp in reverse: the dialog is reset while the scripted table is still in place, and
    // the save folders go last.
    void TearDown() override {
        reset_save_data_dialog_for_test();
        set_save_list_choices_for_test(nullptr);
        SaveDataFixture::TearDown();
    }

    // A save with a title, a detail and one time on every file.
    void make_save(const char* name, const char* title, const char* detail, time_t seconds) {
        ASSERT_EQ(mount(name, 0x24), 0);
        SaveDataParam record{};
        std::strcpy(record.title, title);
        std::strcpy(record.detail, detail);
        ASSERT_EQ(sceSaveDataSetParam("/savedata0", 0, &record, sizeof(record)), 0);
        write_whole_file(data(name) + "/slot.dat", name);
        // The save is unmounted before its file times are set, so that no later write or unmount
        // can change them.
        ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
        // Both files get the same access and modification time, so the save's date is known
        // whichever of them it is taken from.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (system(name) + "/param.bin").c_str(), times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, (data(name) + "/slot.dat").c_str(), times, 0), 0);
    }

    // Works in the host's time zone, as the expected texts show local time, so the tests hold in
    // any zone. Years count from 1900 and months from 0: May 2021 becomes 121 and 4. With tm_isdst
    // at -1, mktime works out summer time itself.
    static time_t local_time(int year, int month, int day, int hour, int minute) {
        struct tm when = {};
        when.tm_year = year - 1900;
        when.tm_mon = month - 1;
        when.tm_mday = day;
        when.tm_hour = hour;
        when.tm_min = minute;
        when.tm_isdst = -1;
        return mktime(&when);
    }

    // Opens the list dialog: mode 1, the display type, the names and optionally a new item.
    int32_t open_list(int32_t display, std::vector<std::string> names, bool new_item,
                      const std::string& icon = "") {
        // Names are packed into 32-byte slots, so name i starts at byte i * 32. A name of 32
        // characters fills its slot with no final zero, and shorter ones are padded with zeros.
        names_.assign(names.size() * 32, '\0');
        for (size_t i = 0; i < names.size(); ++i) {
            std::memcpy(&names_[i * 32], names[i].data(), std::min<size_t>(names[i].size(), 32));
        }
        // The icon, names and item records live in members, so the addresses written below stay
        // valid after this function returns. Only the outer parameter block is local.
        icon_ = icon;
        std::memset(new_item_, 0, sizeof(new_item_));
        // Without an icon the new item carries a null address and size 0.
        const uint64_t png = icon_.empty() ? 0 : reinterpret_cast<uint64_t>(icon_.data());
        const uint64_t png_size = icon_.size();
        std::memcpy(new_item_ + 8, &png, 8);
        std::memcpy(new_item_ + 16, &png_size, 8);
        std::memset(items_, 0, sizeof(items_));
        const uint64_t names_address = reinterpret_cast<uint64_t>(names_.data());
        const uint32_t count = static_cast<uint32_t>(names.size());
        // A null address here means the list gets no entry for a new save.
        const uint64_t new_item_address = new_item ? reinterpret_cast<uint64_t>(new_item_) : 0;
        // The item record holds the address of the names at byte 16, their count at 24 and the
        // address of the new item at 32.
        std::memcpy(items_ + 16, &names_address, 8);
        std::memcpy(items_ + 24, &count, 4);
        std::memcpy(items_ + 32, &new_item_address, 8);
        uint8_t param[160] = {};
        const int32_t mode = 1;
        const uint64_t items = reinterpret_cast<uint64_t>(items_);
        // An arbitrary value that the dialog must hand back unchanged in its result.
        const uint64_t user_data = 0x1234;
        std::memcpy(param + 52, &mode, 4);
        // Display type 1 shows the list for saving and 2 for loading, as the titles checked in the
        // tests show.
        std::memcpy(param + 56, &display, 4);
        std::memcpy(param + 72, &items, 8);
        std::memcpy(param + 112, &user_data, 8);
        return sceSaveDataDialogOpen(param);
    }

    struct DialogResult {
        int32_t mode, cancelled, chose;
        std::string name;
        // Looks at all 32 bytes, because an empty name alone would only prove that the first one
        // is zero.
        bool name_all_zero;
        SaveDataParam param;
        uint64_t user_data;
    };

    // Reads the result, so the dialog must be finished by now. The record takes in the addresses
    // of a name buffer and a save parameter, which the call fills, and gives back mode, cancelled
    // and chose as its first three integers.
    DialogResult result() {
        uint8_t record[40] = {};
        char name[32];
        // The 0x55 fill ensures that name_all_zero can only be true when the call itself cleared
        // the name.
        std::memset(name, 0x55, sizeof(name));
        DialogResult out{};
        const uint64_t name_address = reinterpret_cast<uint64_t>(name);
        const uint64_t param_address = reinterpret_cast<uint64_t>(&out.param);
        std::memcpy(record + 16, &name_address, 8);
        std::memcpy(record + 24, &param_address, 8);
        EXPECT_EQ(sceSaveDataDialogGetResult(record), 0);
        std::memcpy(&out.mode, record, 4);
        std::memcpy(&out.cancelled, record + 4, 4);
        std::memcpy(&out.chose, record + 8, 4);
        std::memcpy(&out.user_data, record + 32, 8);
        // The length is capped at 32 because a full-length name has no final zero.
        out.name = std::string(name, strnlen(name, sizeof(name)));
        out.name_all_zero = std::all_of(name, name + 32, [](char c) { return c == 0; });
        return out;
    }

    // Stores the answer and polls once, so the return value is the status right after the dialog
    // acted on it. What a number means depends on what is on screen: a row of the list or a button
    // of the question.
    int32_t answer(int choice) {
        g_dialog_script.result = choice;
        return sceSaveDataDialogUpdateStatus();
    }

    std::string names_;
    std::string icon_;
    uint8_t new_item_[24];
    uint8_t items_[40];
};

TEST_F(SaveDialogTest, ListOrderNewestFirstThenNamesWithoutSaves) {
    make_save("A", "Title A", "", local_time(2021, 5, 1, 9, 0));
    make_save("B", "Title B", "", local_time(2021, 5, 1, 10, 0));
    ASSERT_EQ(open_list(2, {"Z", "A", "", "Y", "B"}, false), 0);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kRunning);
    EXPECT_EQ(g_dialog_script.title, "Load game");
    // Five names give four rows because the empty one is dropped. B is an hour newer than A and
    // comes first; Y and Z have no save and follow in name order, although Z was asked for first.
    ASSERT_EQ(g_dialog_script.labels.size(), 4u);
    // Only the first line is compared here; the date follows it.
    EXPECT_EQ(g_dialog_script.labels[0].substr(0, 8), "Title B\n");
    EXPECT_EQ(g_dialog_script.labels[1].substr(0, 8), "Title A\n");
    EXPECT_EQ(g_dialog_script.labels[2], "Y\nDetails unavailable");
    EXPECT_EQ(g_dialog_script.labels[3], "Z\nDetails unavailable");
    EXPECT_EQ(g_dialog_script.pictures[0], system("B") + "/icon0.png");
    // Loading needs no question: the choice finishes the dialog.
    testing::internal::CaptureStdout();
    // Row 1 of the sorted list is A.
    EXPECT_EQ(answer(1), kFinished);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: chose A\n");
    const DialogResult got = result();
    EXPECT_EQ(got.name, "A");
    EXPECT_STREQ(got.param.title, "Title A");
    EXPECT_EQ(got.user_data, 0x1234u);
    EXPECT_EQ(got.chose, 1);
}

TEST_F(SaveDialogTest, NewSaveEntry) {
    make_save("A", "Title A", "", local_time(2021, 5, 1, 9, 0));
    ASSERT_EQ(open_list(1, {"A"}, true), 0);
    EXPECT_EQ(g_dialog_script.title, "Save game");
    ASSERT_EQ(g_dialog_script.labels.size(), 2u);
    // The entry for a new save comes before the existing ones. Its picture is empty because no
    // icon was given.
    EXPECT_EQ(g_dialog_script.labels[0], "New save");
    EXPECT_EQ(g_dialog_script.pictures[0], "");
    testing::internal::CaptureStdout();
    // A new save replaces nothing, so it finishes without the overwrite question.
    EXPECT_EQ(answer(0), kFinished);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog list: chose new save\n");
    const DialogResult got = result();
    EXPECT_EQ(got.cancelled, 0);
    EXPECT_EQ(got.chose, 1);
    // A new save is reported as chosen with a zeroed name. A cancelled list zeroes the name too,
    // so the two are told apart by cancelled and chose.
    EXPECT_TRUE(got.name_all_zero);
    EXPECT_EQ(got.mode, 1);
}

TEST_F(SaveDialogTest, OverwriteAsksCancelReopensOverwriteFinishes) {
    make_save("A", "Title A", "", local_time(2021, 5, 1, 9, 0));
    make_save("B", "Chapter 3", "Forest", local_time(2021, 5, 1, 14, 30));
    const std::string icon(100, 'P');
    ASSERT_EQ(open_list(1, {"A", "B"}, true, icon), 0);
    // Entries: New save, B, A.
    EXPECT_EQ(answer(1), kRunning);
    EXPECT_EQ(g_dialog_script.message, "Overwrite this save?\n\nChapter 3\n2021-05-01 14:30\nForest");
    EXPECT_EQ(g_dialog_script.buttons, (std::vector<std::string>{"Overwrite", "Cancel"}));
    // Button 1 is Cancel, so confirming without moving does not overwrite the save.
    EXPECT_EQ(g_dialog_script.selected, 1);
    // The picture beside the question is the icon of the new item, not the one stored with save B.
    EXPECT_EQ(g_dialog_script.icon_size, icon.size());
    EXPECT_EQ(g_dialog_script.caption, "New save");
    EXPECT_EQ(g_dialog_script.missing, "Preview unavailable");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kRunning);  // still asking

    // The same number now means the Cancel button. It goes back to a second list rather than
    // ending the dialog.
    EXPECT_EQ(answer(1), kRunning);  // Cancel
    EXPECT_EQ(g_dialog_script.begins, 2);
    EXPECT_EQ(g_dialog_script.selected, 1);  // back at B
    EXPECT_EQ(g_dialog_script.labels[1], "Chapter 3\n2021-05-01 14:30\nForest");

    // Row B again, which brings the question back; button 0 then overwrites.
    EXPECT_EQ(answer(1), kRunning);
    EXPECT_EQ(answer(0), kFinished);  // Overwrite
    const DialogResult got = result();
    EXPECT_EQ(got.cancelled, 0);
    EXPECT_EQ(got.name, "B");
    SaveDataParam expected;
    ASSERT_EQ(read_save_param(1, "B", &expected), 0);
    // The result must carry the stored save parameters byte for byte, not only the title.
    EXPECT_EQ(std::memcmp(&got.param, &expected, sizeof(expected)), 0);
}

TEST_F(SaveDialogTest, CancelledEmptyAndWindowlessLists) {
    make_save("A", "Title A", "", local_time(2021, 5, 1, 9, 0));
    ASSERT_EQ(open_list(2, {"A"}, false), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(answer(-2), kFinished);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: cancelled\n");
    DialogResult got = result();
    EXPECT_EQ(got.cancelled, 1);
    // A cancelled list sets cancelled to 1 and chose to 0, the reverse of a choice.
    EXPECT_EQ(got.chose, 0);
    EXPECT_TRUE(got.name_all_zero);

    // Opening a list with no names and no new item still succeeds; with nothing to show, it
    // finishes as cancelled.
    ASSERT_EQ(open_list(1, {}, false), 0);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kFinished);
    got = result();
    EXPECT_EQ(got.cancelled, 1);
    EXPECT_EQ(got.chose, 0);
    EXPECT_TRUE(got.name_all_zero);

    // Without a window even a filled list ends as cancelled, so the dialog does not wait for an
    // answer that cannot come.
    g_dialog_script.window = false;
    ASSERT_EQ(open_list(1, {"A"}, true), 0);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kFinished);
    EXPECT_EQ(result().cancelled, 1);
    // The first list ended by its own answer and the other two were never shown, so there was
    // nothing on screen to cancel.
    EXPECT_EQ(g_dialog_script.cancels, 0);
}

// A list the game closes or terminates is closed on the overlay too, and its later answer is
// not read.
TEST_F(SaveDialogTest, CloseAndTerminateCloseTheListOnScreen) {
    make_save("A", "Title A", "", local_time(2021, 5, 1, 9, 0));
    ASSERT_EQ(open_list(2, {"A"}, false), 0);
    ASSERT_EQ(sceSaveDataDialogClose(), 0);
    // Closing a running list takes it off the screen through the cancel callback.
    EXPECT_EQ(g_dialog_script.cancels, 1);
    EXPECT_EQ(answer(0), kFinished);
    EXPECT_EQ(sceSaveDataDialogClose(), static_cast<int32_t>(0x80B8000B));
    // The refused second Close must not cancel again.
    EXPECT_EQ(g_dialog_script.cancels, 1);

    // After Close the dialog can be opened again without another Initialize.
    ASSERT_EQ(open_list(2, {"A"}, false), 0);
    ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    // Terminate on a running list cancels it as well, which makes two in total.
    EXPECT_EQ(g_dialog_script.cancels, 2);
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), 0);
    EXPECT_EQ(sceSaveDataDialogTerminate(), static_cast<int32_t>(0x80B80003));
    EXPECT_EQ(open_list(2, {"A"}, false), static_cast<int32_t>(0x80B80003));
    // The dialog is not initialised here, yet the error is the one for a null parameter, so that
    // check comes first.
    EXPECT_EQ(sceSaveDataDialogOpen(nullptr), static_cast<int32_t>(0x80B8000D));
}

TEST_F(SaveDialogTest, OtherModesFinishAtOnceOrRunAsProgressBar) {
    uint8_t param[160] = {};
    const int32_t progress = 5;
    std::memcpy(param + 52, &progress, 4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(param), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SaveDataDialog progress bar opened (runs until closed)\n");
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kRunning);
    uint8_t record[40] = {};
    // While the bar runs there is no result to read; Close is what ends it.
    EXPECT_EQ(sceSaveDataDialogGetResult(record), static_cast<int32_t>(0x80B80005));
    ASSERT_EQ(sceSaveDataDialogClose(), 0);
    // A progress bar never used the choice list, so closing it must not cancel one.
    EXPECT_EQ(g_dialog_script.cancels, 0);
    EXPECT_EQ(result().chose, 0);

    const int32_t system_message = 3;
    std::memcpy(param + 52, &system_message, 4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataDialogOpen(param), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sceSaveDataDialogUpdateStatus(), kFinished);
    // A mode that finishes at once reports chose 1, while the closed progress bar above reported
    // 0.
    EXPECT_EQ(result().chose, 1);
    EXPECT_EQ(sceSaveDataDialogGetResult(nullptr), static_cast<int32_t>(0x80B8000D));
}

TEST_F(SaveDialogTest, DetailsText) {
    make_save("C3", "Chapter 3", "Forest", local_time(2021, 5, 1, 14, 30));
    char text[kSaveDetailsSize];
    format_save_details("C3", SaveDetailsForm::List, text);
    EXPECT_STREQ(text, "Chapter 3\n2021-05-01 14:30\nForest");
    format_save_details("C3", SaveDetailsForm::Confirmation, text);
    EXPECT_STREQ(text, "Chapter 3\n2021-05-01 14:30\nForest");
    // Without a save, the list form puts the name first so the row can be told apart; the
    // confirmation form leaves it out.
    format_save_details("NONE", SaveDetailsForm::List, text);
    EXPECT_STREQ(text, "NONE\nDetails unavailable");
    format_save_details("NONE", SaveDetailsForm::Confirmation, text);
    EXPECT_STREQ(text, "Details unavailable");

    // A subtitle, a title of Latin-1 bytes and a control byte; no detail.
    ASSERT_EQ(mount("C3", 0x2), 0);
    // The record starts zeroed and is written whole, so the earlier detail "Forest" is gone from
    // the expected texts.
    SaveDataParam record{};
    std::strcpy(record.title, "Caf\xE9\x07");
    std::strcpy(record.subtitle, "Sub");
    ASSERT_EQ(sceSaveDataSetParam("/savedata0", 0, &record, sizeof(record)), 0);
    ASSERT_EQ(sceSaveDataUmount("/savedata0"), 0);
    const time_t when = local_time(2022, 1, 2, 3, 4);
    const timespec times[2] = {{when, 0}, {when, 0}};
    // Writing the parameters changed the file times, so both files are set to a fixed time again.
    ASSERT_EQ(utimensat(AT_FDCWD, (system("C3") + "/param.bin").c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (data("C3") + "/slot.dat").c_str(), times, 0), 0);
    format_save_details("C3", SaveDetailsForm::List, text);
    // Byte E9 becomes the two-byte é and the control byte a '?'. The empty detail adds no line,
    // not even a trailing newline.
    EXPECT_STREQ(text, "Caf\xC3\xA9?\nSub\n2022-01-02 03:04");
    format_save_details("C3", SaveDetailsForm::Confirmation, text);
    // With a subtitle present, the confirmation form shows it in place of the title; without one,
    // as in the first save, it shows the title.
    EXPECT_STREQ(text, "Sub\n2022-01-02 03:04");
}

} // namespace
