// The pad file's words, its loading at most every 20 ms, and a recording replayed at its times.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/services/pad/pad_file.h"
#include "runtime/services/pad/pad_testing.h"
#include "tests/services_pad/pad_fixture.h"
#include "tests/support/temp_file.h"

namespace {

// A row lists everything the parse must give for its text. What the text doesn't mention stays at
// its default: no buttons, -1 for an axis, false flags, empty lists.
TEST(PadFileWords, Table) {
    struct Case {
        const char* text;
        uint32_t buttons;
        // In the order lx, ly, rx, ry. -1 marks an axis the text leaves unset, so it can't be
        // confused with 0, a stick pushed to its end.
        int32_t sticks[4];
        bool replay;
        bool reconnect;
        // Rows asked for by the settings words, in text order. A bare "settings" counts as row 0,
        // and a negative row is passed on unchanged.
        std::vector<int32_t> rows;
        // Words that weren't understood, in text order. The list stops at eight: of the ten words
        // "a" to "j" the last row keeps "a" to "h".
        std::vector<std::string> ignored;
    };
    // The first 63 characters become one ignored word and the rest is read as a word of its own,
    // so this text still presses Cross. The string has to outlive the table, which holds just a
    // pointer to it.
    const std::string long_word = std::string(63, 'x') + "cross";
    // Axis values are clamped to 0..255: 300 gives 255, -5 gives 0, and a number too long for an
    // integer gives 255. A value with trailing letters or no digits is ignored as a whole word and
    // leaves the axis alone, so the later lx=7 still applies. Names are case-sensitive.
    const Case cases[] = {
        {"", 0, {-1, -1, -1, -1}, false, false, {}, {}},
        {"cross circle\nsquare\ttriangle", kPadCross | kPadCircle | kPadSquare | kPadTriangle,
         {-1, -1, -1, -1}, false, false, {}, {}},
        {"l1 r1 l2 r2 l3 r3 options",
         kPadL1 | kPadR1 | kPadL2 | kPadR2 | kPadL3 | kPadR3 | kPadOptions,
         {-1, -1, -1, -1}, false, false, {}, {}},
        {"up down left right touchpad", kPadUp | kPadDown | kPadLeft | kPadRight | kPadBackTap,
         {-1, -1, -1, -1}, false, false, {}, {}},
        {"lstick_up lstick_down lstick_left lstick_right",
         kPadLeftStickUp | kPadLeftStickDown | kPadLeftStickLeft | kPadLeftStickRight,
         {-1, -1, -1, -1}, false, false, {}, {}},
        {"rstick_up rstick_down rstick_left rstick_right",
         kPadRightStickUp | kPadRightStickDown | kPadRightStickLeft | kPadRightStickRight,
         {-1, -1, -1, -1}, false, false, {}, {}},
        {"lx=0 ly=255 rx=300 ry=-5", 0, {0, 255, 255, 0}, false, false, {}, {}},
        {"lx=12x ly= rx=99999999999999999999 lx=7", 0, {7, -1, 255, -1}, false, false, {},
         {"lx=12x", "ly="}},
        {"replay reconnect", 0, {-1, -1, -1, -1}, true, true, {}, {}},
        {"settings settings=5 settings=-2 settings=x", 0, {-1, -1, -1, -1}, false, false,
         {0, 5, -2}, {"settings=x"}},
        {"Cross CROSS jump crossx", 0, {-1, -1, -1, -1}, false, false, {},
         {"Cross", "CROSS", "jump", "crossx"}},
        // Words are read 63 characters at a time.
        {long_word.c_str(), kPadCross, {-1, -1, -1, -1}, false, false, {},
         {std::string(63, 'x')}},
        {"a b c d e f g h i j", 0, {-1, -1, -1, -1}, false, false, {},
         {"a", "b", "c", "d", "e", "f", "g", "h"}},
    };
    for (const Case& c : cases) {
        const PadFileWords words = parse_pad_file(c.text);
        EXPECT_EQ(words.buttons, c.buttons) << c.text;
        for (int axis = 0; axis < 4; ++axis) {
            EXPECT_EQ(words.sticks[axis], c.sticks[axis]) << c.text << " axis " << axis;
        }
        EXPECT_EQ(words.replay, c.replay) << c.text;
        EXPECT_EQ(words.reconnect, c.reconnect) << c.text;
        EXPECT_EQ(words.settings_rows, c.rows) << c.text;
        EXPECT_EQ(words.ignored, c.ignored) << c.text;
    }
}

TEST(PadReplaySamples, StopAtTheFirstLineWithoutEight) {
    struct Case {
        const char* text;
        size_t samples;
        size_t stop_line;
    };
    // A line needs eight unsigned decimal numbers that fit 32 bits: -7, 4294967296 and 7x all
    // refuse it. Samples before the refused line are kept, those after it are dropped, even if
    // well formed.
    const Case cases[] = {
        {"", 0, 0},
        {"0 16384 128 128 128 128 0 0\n", 1, 0},
        {"0 1 2 3 4 5 6 7\n10 1 2 3 4 5 6 7", 2, 0},
        {"0 1 2 3 4 5 6 7 8 9\n", 1, 0},  // more than eight: the first eight count
        {"0 1 2 3 4 5 6\n10 1 2 3 4 5 6 7\n", 0, 1},
        {"0 1 2 3 4 5 6 7\n\n10 1 2 3 4 5 6 7\n", 1, 2},
        {"0 1 2 3 4 5 6 7\n \n\t\n", 1, 0},  // blank lines at the end
        {"0 1 2 3 4 5 6 -7\n", 0, 1},
        {"0 1 2 3 4 5 6 4294967296\n", 0, 1},
        {"0 1 2 3 4 5 6 7x\n", 0, 1},
        {"  0\t1 2 3 4 5 6 7 \r\n", 1, 0},
    };
    for (const Case& c : cases) {
        const PadReplay replay = parse_pad_replay(c.text);
        EXPECT_EQ(replay.samples.size(), c.samples) << c.text;
        EXPECT_EQ(replay.stop_line, c.stop_line) << c.text;
    }
    // The columns are time, buttons, four sticks, l2 and r2. Unlike the pad file's words, sticks
    // and triggers keep their low eight bits instead of being clamped: 256 gives 0, 511 gives 255,
    // 258 gives 2 and 300 gives 44.
    const auto samples = parse_pad_replay("250 4294967295 256 511 1 2 258 300\n").samples;
    // Stops the test here, because samples[0] below must exist.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].time_ms, 250u);
    EXPECT_EQ(samples[0].buttons, 4294967295u);
    EXPECT_EQ(samples[0].sticks[0], 0);
    EXPECT_EQ(samples[0].sticks[1], 255);
    EXPECT_EQ(samples[0].l2, 2);
    EXPECT_EQ(samples[0].r2, 44);
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Replaces the old contents. The stream closes on return, so the text is on disk before the next
// pass looks at the file.
void rewrite(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

class PadFileTest : public PadTest {
protected:
    // The variables belong to the process, so a path left set would reach the tests that run
    // later. The replay test also calls this halfway through to begin a second session.
    void TearDown() override {
        unsetenv("DUSKREND_PAD_FILE");
        unsetenv("DUSKREND_PAD_RECORD");
        unsetenv("DUSKREND_PAD_REPLAY");
        PadTest::TearDown();
    }
};

TEST_F(PadFileTest, WordsDriveThePadAndAreReadAgainWhenTheFileChanges) {
    TempFile file(bytes_of("cross l2 lx=10 ry=250 settings=3 settings jump"), ".txt");
    setenv("DUSKREND_PAD_FILE", file.path().c_str(), 1);
    // Text printed earlier and still buffered must not end up in the capture, which is compared in
    // full.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    // 0x4100 is Cross (0x4000) plus L2 (0x100). The log shows -1 for the axes the file leaves
    // unset, while the read gives them as centred, 128.
    const PadState state = PassAndRead(0);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: pad file: buttons 0x4100 sticks 10 -1 -1 250\n"
              "Runtime: pad file: word \"jump\" ignored\n");
    EXPECT_EQ(state.buttons, kPadCross | kPadL2);
    // The l2 word presses the button and also pulls the analog trigger fully.
    EXPECT_EQ(state.l2, 255);
    EXPECT_EQ(state.left_x, 10);
    EXPECT_EQ(state.left_y, 128);
    EXPECT_EQ(state.right_y, 250);
    EXPECT_EQ(world().settings_rows, (std::vector<int32_t>{3, 0}));

    // New contents replace the old words rather than adding to them. At 19 ms the words loaded at
    // 0 still hold; at 20 ms the file is due again.
    rewrite(file.path(), "circle lstick_left");
    EXPECT_EQ(PassAndRead(19).buttons, kPadCross | kPadL2);  // looked at every 20 ms only
    const PadState changed = PassAndRead(20);
    EXPECT_EQ(changed.buttons, kPadCircle | kPadLeftStickLeft);
    // The lstick words set button bits and don't move the axis; lx=10 is gone with the old text.
    EXPECT_EQ(changed.left_x, 128);
    // Still the two rows from the first load: the pass at 19 ms, working from the same words,
    // didn't ask for them again.
    EXPECT_EQ(world().settings_rows.size(), 2u);

    // A file that has disappeared releases what it held, once the next load is due.
    std::remove(file.path().c_str());
    EXPECT_EQ(PassAndRead(40).buttons, 0u);
}

TEST_F(PadFileTest, ReconnectDropsAndReopensTheGamepad) {
    VirtualController pad;
    TempFile file(bytes_of(""), ".txt");
    setenv("DUSKREND_PAD_FILE", file.path().c_str(), 1);
    // The empty file leaves the gamepad connected, which gives the count that the reconnect must
    // raise.
    EXPECT_EQ(PassAndRead(0).connection_count, 1);
    rewrite(file.path(), "reconnect");
    PassAndRead(20);  // the file is read; the pass after it drops the gamepad
    PassAndRead(30);
    // By 90 ms after the drop the gamepad is open again, and the game sees this as a second
    // connection.
    EXPECT_EQ(PassAndRead(120).connection_count, 2);
}

TEST_F(PadFileTest, RecordingReplaysAtItsTimes) {
    VirtualController pad;
    const std::string recording = ::testing::TempDir() + "pad_recording.txt";
    // A recording left by an earlier run must not mix with this one, since the whole file is
    // compared below.
    std::remove(recording.c_str());
    setenv("DUSKREND_PAD_RECORD", recording.c_str(), 1);
    PassAndRead(0);
    Key(SDL_SCANCODE_F9, true);
    PassAndRead(1000);  // recording starts: time 0
    Key(SDL_SCANCODE_F9, false);

    struct Input {
        uint64_t ms;  // since the recording started
        bool cross;
        int16_t left_x;
        int16_t trigger;  // reading of the right trigger
    };
    // A reading of 3968 is already enough for R2 to count as pressed, with r2 at 255. The stick's
    // ends, -32768 and 32767, become 0 and 255.
    const Input inputs[] = {{100, true, 0, 0}, {250, false, -32768, 0}, {400, false, 0, 3968},
                            {700, true, 32767, 32767}};
    for (const Input& in : inputs) {
        pad.Button(SDL_CONTROLLER_BUTTON_A, in.cross);
        pad.Axis(SDL_CONTROLLER_AXIS_LEFTX, in.left_x);
        pad.Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
                 pad.RawForReading(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, in.trigger));
        PassAndRead(1000 + in.ms);
        PassAndRead(1000 + in.ms + 5);  // unchanged: nothing written
    }
    Key(SDL_SCANCODE_F9, true);
    PassAndRead(1800);
    Key(SDL_SCANCODE_F9, false);
    // With the gamepad gone, the input seen in the second half can come from the replay alone.
    pad.Detach();

    std::ifstream written(recording);
    std::stringstream text;
    text << written.rdbuf();
    // The line at 0 is the neutral state when recording started; the others are the four changes.
    // 16896 is Cross (16384) plus R2 (512).
    EXPECT_EQ(text.str(), "0 0 128 128 128 128 0 0\n"
                          "100 16384 128 128 128 128 0 0\n"
                          "250 0 0 128 128 128 0 0\n"
                          "400 512 128 128 128 128 0 255\n"
                          "700 16896 255 128 128 128 0 255\n");

    // Starts a fresh pad session within the same test. The replay variables must be set after
    // this, because TearDown clears them along with the recording path.
    TearDown();
    SetUp();
    TempFile pad_file(bytes_of("replay"), ".txt");
    setenv("DUSKREND_PAD_REPLAY", recording.c_str(), 1);
    setenv("DUSKREND_PAD_FILE", pad_file.path().c_str(), 1);
    struct Expected {
        uint64_t ms;  // since the replay started
        uint32_t buttons;
        uint8_t left_x;
        uint8_t r2;
    };
    // A sample holds until the time of the next one: 99 ms is still neutral, 100 ms presses Cross.
    // The last sample holds for 500 ms more, so 700 + 500 = 1200 still shows it and 1201 is
    // neutral.
    const Expected expected[] = {
        {0, 0, 128, 0},           {99, 0, 128, 0},         {100, kPadCross, 128, 0},
        {249, kPadCross, 128, 0}, {250, 0, 0, 0},          {400, kPadR2, 128, 255},
        {700, kPadCross | kPadR2, 255, 255}, {1200, kPadCross | kPadR2, 255, 255},
        {1201, 0, 128, 0},        {1500, 0, 128, 0},
    };
    for (const Expected& e : expected) {
        // The first pass, at 2000, sets the replay's time 0.
        const PadState state = PassAndRead(2000 + e.ms);
        EXPECT_EQ(state.buttons, e.buttons) << e.ms << " ms";
        EXPECT_EQ(state.left_x, e.left_x) << e.ms << " ms";
        EXPECT_EQ(state.r2, e.r2) << e.ms << " ms";
    }
    std::remove(recording.c_str());
}

} // namespace
