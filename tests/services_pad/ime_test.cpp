// The IME dialog and keyboard: codes, the preset text, the prompt's answers and the text
// written back into the game's buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/crt/process_natives.h"
#include "runtime/services/ime/ime_dialog.h"
#include "runtime/services/ime/ime_text.h"

namespace {

// The dialog's parameter record as the game lays it out.
struct ImeParam {
    // Zeroed, so a field a test does not set reads as 0 or null.
    uint8_t bytes[160] = {};
    // Copies the lowest bytes of the value, which works for 4-byte and 8-byte fields alike on a
    // little-endian host. The offset plus the size must stay within the 160 bytes.
    void Set(size_t offset, uint64_t value, size_t size) {
        std::memcpy(bytes + offset, &value, size);
    }
};

// The maximum length is 4 bytes at 36, the text buffer's address is at 40 and the title's at 72.
// Only addresses are stored, so the caller's buffer and title must outlive the dialog.
ImeParam dialog_param(char16_t* text, uint32_t max_length, const char16_t* title = nullptr) {
    ImeParam param;
    param.Set(36, max_length, 4);
    param.Set(40, reinterpret_cast<uint64_t>(text), 8);
    param.Set(72, reinterpret_cast<uint64_t>(title), 8);
    return param;
}

// What the fake prompt will answer and what it was asked. Tests change it between calls to act as
// the player.
struct FakePrompt {
    int shown = 1;  // what begin answers
    // 0 keeps the dialog running, 1 accepts the text, and 2 or -1 ends it without accepting.
    int answer = 0;
    std::string text;
    std::string begun_text;
    std::string begun_title;
    int cancels = 0;
};
FakePrompt g_prompt;

// The entries are plain function pointers, so the lambdas capture nothing and reach the test only
// through g_prompt.
const ImePrompt kFakePrompt = {
    [](const char* initial, const char* title) {
        g_prompt.begun_text = initial;
        g_prompt.begun_title = title;
        return g_prompt.shown;
    },
    [](char* out, size_t size) {
        std::snprintf(out, size, "%s", g_prompt.text.c_str());
        return g_prompt.answer;
    },
    [] { ++g_prompt.cancels; },
};

class ImeTest : public ::testing::Test {
protected:
    // Also called inside loops, to give each case a closed dialog and a fresh prompt. The variable
    // is removed because a preset text in the caller's environment would finish dialogs without a
    // prompt.
    void SetUp() override {
        reset_ime_for_test();
        g_prompt = FakePrompt{};
        set_ime_prompt_for_test(&kFakePrompt);
        unsetenv("DUSKREND_IME_TEXT");
    }
    void TearDown() override {
        reset_ime_for_test();
        set_ime_prompt_for_test(nullptr);
        unsetenv("DUSKREND_IME_TEXT");
    }
    static uint32_t Result() {
        // Filled with 0xFF so that a result of 0 proves all four bytes were written.
        uint8_t result[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(sceImeDialogGetResult(result), 0);
        uint32_t value = 0;
        std::memcpy(&value, result, sizeof(value));
        return value;
    }
};

TEST_F(ImeTest, PresetTextFinishesAtOnce) {
    setenv("DUSKREND_IME_TEXT", "Ana", 1);
    char16_t text[17] = u"Old";
    const ImeParam param = dialog_param(text, 16);
    ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
    EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished);
    EXPECT_EQ(std::u16string(text), u"Ana");
    EXPECT_EQ(Result(), 0u);
    EXPECT_TRUE(g_prompt.begun_text.empty());  // nothing shown
}

TEST_F(ImeTest, PromptAnswers) {
    struct Case {
        const char* typed;
        int answer;
        uint32_t result;
        const char16_t* buffer;
    };
    // Accepting an empty text is still a success: the result is 0 and the buffer is emptied,
    // whereas the cancelled cases keep "Kim".
    const Case cases[] = {
        {"Zed", 1, 0, u"Zed"},
        {"Zed", 2, 1, u"Kim"},   // Escape or Circle: the buffer stays as it was
        {"Zed", -1, 1, u"Kim"},
        {"", 1, 0, u""},
    };
    for (const Case& c : cases) {
        SetUp();
        char16_t text[9] = u"Kim";
        const char16_t title[] = u"Your name";
        const ImeParam param = dialog_param(text, 8, title);
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        EXPECT_EQ(g_prompt.begun_text, "Kim");
        EXPECT_EQ(g_prompt.begun_title, "Your name");
        g_prompt.text = c.typed;
        // The answer is still 0, so repeated polling must not end the dialog.
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusRunning);
        }
        // Null is passed on purpose: while the dialog runs, the answer is "not finished" and not a
        // complaint about the pointer.
        EXPECT_EQ(sceImeDialogGetResult(nullptr), kImeDialogErrorNotFinished);
        EXPECT_EQ(sceImeDialogInit(param.bytes, nullptr), kImeDialogErrorBusy);
        g_prompt.answer = c.answer;
        // This poll is what picks up the prompt's answer.
        EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished);
        EXPECT_EQ(Result(), c.result) << c.answer;
        EXPECT_EQ(std::u16string(text), c.buffer) << c.answer;
        EXPECT_EQ(sceImeDialogTerm(), 0);
        EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusNone);
    }
}

// A dialog the game ends while its prompt is open takes the prompt off the screen, where it
// would keep the pad neutral until the player answered it.
TEST_F(ImeTest, TermTakesAnOpenPromptOffTheScreen) {
    struct Case {
        const char* name;
        int answer;  // of the prompt before the end, -1 for none
        int cancels;
    };
    const Case cases[] = {
        {"still open", -1, 1},
        {"accepted", 1, 0},
        {"cancelled", 2, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        char16_t text[9] = u"Kim";
        const ImeParam param = dialog_param(text, 8);
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        // The case's -1 is never handed to the fake, where it would count as an answer. The prompt
        // simply stays at 0, still open.
        if (c.answer >= 0) {
            g_prompt.answer = c.answer;
            ASSERT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished) << c.name;
        }
        EXPECT_EQ(sceImeDialogTerm(), 0);
        EXPECT_EQ(g_prompt.cancels, c.cancels) << c.name;
        EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusNone) << c.name;
        // Ending a dialog that is already gone succeeds and must not cancel the prompt again.
        EXPECT_EQ(sceImeDialogTerm(), 0);
        EXPECT_EQ(g_prompt.cancels, c.cancels) << c.name << ": a second end";
    }
}

TEST_F(ImeTest, WithoutAWindowTheInitialTextOrPlayerIsAccepted) {
    g_prompt.shown = 0;
    struct Case {
        std::u16string initial;
        const char16_t* title;
        std::string shown_title;
        std::u16string accepted;
    };
    const Case cases[] = {
        {u"Kim", nullptr, "Text", u"Kim"},
        {u"", u"Name", "Name", u"Player"},
    };
    for (const Case& c : cases) {
        // Resets only the dialog, because SetUp would replace g_prompt and put shown back to 1.
        reset_ime_for_test();
        // 16 units and a terminator; the zero fill ends the copied initial text.
        std::vector<char16_t> text(17, 0);
        std::copy(c.initial.begin(), c.initial.end(), text.begin());
        const ImeParam param = dialog_param(text.data(), 16, c.title);
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        std::fflush(stdout);
        // The line about the missing window is start-up detail, only for DUSKREND_VERBOSE.
        const std::string detail = verbose_enabled() ? "Runtime: ImeDialog: no window shows the text prompt\n" : "";
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  detail + "Runtime: ImeDialog text: " + std::string(c.accepted.begin(), c.accepted.end()) + "\n");
        // The prompt is asked even though it cannot show, and a null title reaches it as "Text".
        EXPECT_EQ(g_prompt.begun_title, c.shown_title);
        EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished);
        EXPECT_EQ(Result(), 0u);
        EXPECT_EQ(std::u16string(text.data()), c.accepted);
    }
}

// The maximum counts UTF-16 units, not characters or bytes. In "ab" plus an emoji with a maximum
// of 3, one unit is left but the surrogate pair needs two, so the emoji is dropped whole; a
// maximum of 4 fits it. In the cut sequence, 0xC3 contributes its low five bits, 3, which becomes
// U+0003 before the "b".
TEST_F(ImeTest, AcceptedTextKeepsWithinTheMaximum) {
    struct Case {
        const char* typed;
        uint32_t max_length;
        std::u16string buffer;
    };
    const Case cases[] = {
        {"Zo\xC3\xAB!", 3, u"Zo\u00EB"},
        {"ab\xF0\x9F\x98\x80", 3, u"ab"},              // the emoji needs two units
        {"ab\xF0\x9F\x98\x80", 4, u"ab\U0001F600"},
        {"\xE2\x82\xAC" "5", 8, u"\u20AC5"},
        {"a\xC3" "b", 8, u"a\u0003b"},                // a cut sequence keeps its value so far
        {"\xF7\xBF\xBF\xBF", 8, u"\uFFFD"},            // beyond Unicode
        {"\x80\xBFx", 8, u"?x"},                       // a stray continuation byte leads
    };
    for (const Case& c : cases) {
        SetUp();
        // Room for the maximum, the terminator and one guard unit. With a maximum of 3 that is 5
        // units, and index 4 must still hold '#'.
        std::vector<char16_t> text(c.max_length + 2, u'#');
        text[0] = 0;
        const ImeParam param = dialog_param(text.data(), c.max_length);
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        g_prompt.text = c.typed;
        g_prompt.answer = 1;
        ASSERT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished);
        EXPECT_EQ(std::u16string(text.data(), c.buffer.size()), c.buffer) << c.typed;
        EXPECT_EQ(text[c.buffer.size()], 0) << c.typed;
        EXPECT_EQ(text[c.max_length + 1], u'#') << c.typed;  // nothing past the room
    }
}

TEST(ImeText, Utf16ToUtf8) {
    struct Case {
        std::u16string units;
        size_t count;
        size_t output_size;
        std::string text;
    };
    // Surrogates without a partner are encoded as three bytes each instead of being replaced:
    // 0xD83D alone gives ED A0 BD. The room check is cautious: with 6 bytes, "a" and "b" are
    // written, then 2 + 4 reaches 6 and writing stops, although more letters would fit. A size of
    // 1 leaves just the terminator.
    const Case cases[] = {
        {u"Ana", 3, 16, "Ana"},
        {u"Ana", 2, 16, "An"},
        {u"Zo\u00EB\u20AC", 4, 16, "Zo\xC3\xAB\xE2\x82\xAC"},
        {u"\U0001F600", 2, 16, "\xF0\x9F\x98\x80"},
        {u"\U0001F600", 1, 16, "\xED\xA0\xBD"},    // the pair cut by the count
        {std::u16string(1, u'\xDC00') + u"a", 2, 16, "\xED\xB0\x80" "a"},
        {u"abcdef", 6, 6, "ab"},                    // stops once 4 more bytes reach the end
        {u"abcdef", 6, 1, ""},
    };
    for (const Case& c : cases) {
        // One byte more than the function is told about, to catch a write past the end.
        std::vector<char> out(c.output_size + 1, '#');
        utf16_to_utf8(c.units.c_str(), c.count, out.data(), c.output_size);
        EXPECT_EQ(std::string(out.data()), c.text);
        EXPECT_EQ(out[c.output_size], '#');
    }
    // A null source gives an empty text even with a count of 5; the old letters show that the
    // terminator was really written.
    char out[4] = "xyz";
    utf16_to_utf8(nullptr, 5, out, sizeof(out));
    EXPECT_EQ(out[0], '\0');
}

TEST_F(ImeTest, Codes) {
    char16_t text[4] = {};
    ImeParam good = dialog_param(text, 3);
    ImeParam no_buffer = dialog_param(nullptr, 3);
    ImeParam no_length = dialog_param(text, 0);
    uint32_t width = 0;
    uint32_t height = 0;
    EXPECT_EQ(sceImeDialogGetPanelSize(good.bytes, &width, &height), 0);
    EXPECT_EQ(width, 793u);
    EXPECT_EQ(height, 408u);
    EXPECT_EQ(sceImeDialogGetPanelSize(good.bytes, nullptr, &height), kImeErrorParameter);
    EXPECT_EQ(sceImeDialogInit(nullptr, nullptr), kImeErrorParameter);
    EXPECT_EQ(sceImeDialogInit(no_buffer.bytes, nullptr), kImeErrorParameter);
    EXPECT_EQ(sceImeDialogInit(no_length.bytes, nullptr), kImeErrorParameter);
    // The refused calls above must not leave a dialog behind.
    EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusNone);
    EXPECT_EQ(sceImeDialogGetResult(nullptr), kImeDialogErrorNotFinished);

    ImeParam keyboard;
    // The handler's address, which only has to be non-null for these calls.
    keyboard.Set(16, 0x1234, 8);
    struct Case {
        const char* what;
        size_t offset;  // field changed from the good record, or SIZE_MAX for none
        uint64_t value;
        int32_t user;
        int32_t expected;
    };
    // The order matters. The first five rows must fail without opening anything, "options 0x3F"
    // opens the keyboard, and "again" is busy only because of that. 0x3F sets the six lowest
    // option bits, which are accepted together, while 0x40 is the next bit up and is refused.
    const Case cases[] = {
        {"null handler", 16, 0, 1, kImeErrorNullHandler},
        {"options 0x40", 0, 0x40, 1, kImeErrorOption},
        {"user -1", SIZE_MAX, 0, -1, kImeErrorUser},
        {"field at 4", 4, 1, 1, kImeErrorReserved},
        {"field at 24", 24, 1, 1, kImeErrorReserved},
        {"options 0x3F", 0, 0x3F, 1, 0},
        {"again", SIZE_MAX, 0, 1, kImeErrorBusy},
    };
    EXPECT_EQ(sceImeKeyboardOpen(1, nullptr), kImeErrorNullParam);
    EXPECT_EQ(sceImeUpdate(nullptr), kImeErrorNotOpened);
    for (const Case& c : cases) {
        ImeParam param = keyboard;
        if (c.offset != SIZE_MAX) {
            // The fields at 16 and 24 take 8 bytes and the others 4, so a change at 4 stays out of
            // the bytes from 8 on.
            param.Set(c.offset, c.value, c.offset == 16 || c.offset == 24 ? 8 : 4);
        }
        EXPECT_EQ(sceImeKeyboardOpen(c.user, param.bytes), c.expected) << c.what;
    }
    EXPECT_EQ(sceImeUpdate(nullptr), 0);
    // A bad user is refused without closing, as the next call still finds the keyboard open.
    EXPECT_EQ(sceImeKeyboardClose(-1), kImeErrorUser);
    EXPECT_EQ(sceImeKeyboardClose(1), 0);
    EXPECT_EQ(sceImeKeyboardClose(1), kImeErrorNotOpened);
    EXPECT_EQ(sceImeUpdate(nullptr), kImeErrorNotOpened);
}

} // namespace
