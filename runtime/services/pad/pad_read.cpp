// The game's read: the published state with the runtime's input rules on top (overlay,
// recorder, pad file, replay, title-screen exit, touch click, intro skip, suppression).
// Everything here runs under the pad-open lock.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/game/intro_skip.h"
#include "runtime/services/pad/pad_file.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_internal.h"
#include "runtime/services/pad/pad_read.h"
#include "runtime/settings/settings_store.h"

namespace {

// The pad file's time and size are looked up at most once in 20 ms, however often the game reads.
constexpr uint64_t kPadFileLookUs = 20'000;
constexpr uint64_t kReplayTailMs = 500;
// These three shape a synthetic click on the touch pad. The touch appears first, the button bit
// follows 50 ms later, the press ends no sooner than 100 ms after its start, and the touch stays
// 100 ms longer.
constexpr uint64_t kClickBitFromUs = 50'000;
constexpr uint64_t kClickShortestUs = 100'000;
constexpr uint64_t kClickLingerUs = 100'000;
constexpr uint64_t kIntroFirstPressUs = 150'000;
constexpr uint64_t kIntroPressUs = 150'000;
constexpr uint64_t kIntroPeriodUs = 300'000;
constexpr uint16_t kClickTouchX = 960;
constexpr uint16_t kClickTouchY = 471;
constexpr size_t kLargestPadFile = 1 << 20;

enum ReplayState { kReplayOff = 0, kReplayPlaying = 1, kReplayFinished = 2 };

// What is compared to notice a change in the pad file. A missing file equals the default value, so
// a file that was never there causes no work.
struct PadFileStatus {
    bool exists = false;
    std::filesystem::file_time_type modified{};
    uintmax_t size = 0;
    bool operator==(const PadFileStatus&) const = default;
};

// What one read leaves for the next. The members are plain values because the pad-open lock covers
// their use, and the test reset replaces the whole structure.
struct ReadValues {
    bool suppress = false;
    bool previous_circle = false;
    bool click_active = false;
    bool click_released = false;
    uint64_t click_start_us = 0;
    uint64_t click_release_us = 0;

    bool environment_read = false;
    std::string record_path;
    std::string pad_file_path;

    bool f9_down = false;
    std::FILE* record_file = nullptr;
    uint64_t record_start_us = 0;
    PadReplaySample last_written{};
    bool last_written_valid = false;

    uint32_t override_buttons = 0;
    // -1 leaves the axis alone; a value from 0 upwards replaces it. The order is left x, left y,
    // right x, right y.
    int32_t override_sticks[4] = {-1, -1, -1, -1};
    bool pad_file_looked = false;
    uint64_t pad_file_look_us = 0;
    PadFileStatus pad_file_status;

    int replay_state = kReplayOff;
    bool replay_loaded = false;
    std::vector<PadReplaySample> samples;
    size_t replay_position = 0;
    uint64_t replay_start_us = 0;
};

ReadValues g_read;

const char* environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Later changes to these two variables go unnoticed until the test reset. The replay path is not
// read here but when the first replay starts.
void read_environment_once() {
    if (g_read.environment_read) {
        return;
    }
    g_read.environment_read = true;
    g_read.record_path = environment_text("DUSKREND_PAD_RECORD");
    g_read.pad_file_path = environment_text("DUSKREND_PAD_FILE");
}

// At most `limit` bytes of the file.
bool read_text_file(const std::string& path, size_t limit, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    text->clear();
    char chunk[4096];
    // The last, partial chunk sets the stream's fail state but still has a gcount above 0, so it
    // is appended; the next read gets 0 and ends the loop. An empty file gives an empty text and
    // true.
    while (text->size() < limit && file.read(chunk, sizeof(chunk)).gcount() > 0) {
        text->append(chunk, std::min<size_t>(static_cast<size_t>(file.gcount()),
                                             limit - text->size()));
    }
    return true;
}

PadReplaySample sample_of(const PadState& state, uint32_t time_ms) {
    PadReplaySample sample{};
    sample.time_ms = time_ms;
    sample.buttons = state.buttons;
    sample.sticks[0] = state.left_x;
    sample.sticks[1] = state.left_y;
    sample.sticks[2] = state.right_x;
    sample.sticks[3] = state.right_y;
    sample.l2 = state.l2;
    sample.r2 = state.r2;
    return sample;
}

// Leaves out time_ms, so that a held input counts as unchanged while time goes on.
bool same_input(const PadReplaySample& a, const PadReplaySample& b) {
    return a.buttons == b.buttons && std::memcmp(a.sticks, b.sticks, sizeof(a.sticks)) == 0 &&
           a.l2 == b.l2 && a.r2 == b.r2;
}

// Runs before the pad file and the replay touch the state, so it records the published input and
// not what those two add. Lines are written just for changes, with times in milliseconds since the
// recording began.
void run_recorder(const PadState& state, uint64_t now) {
    // Without a record path the recorder is off. The acquire load keeps the keyboard from being
    // asked for before the host thread has tried to start SDL.
    if (g_read.record_path.empty() || !pad_shared().sdl_tried.load(std::memory_order_acquire)) {
        return;
    }
    int count = 0;
    const uint8_t* keys = pad_hooks().keyboard(&count);
    const bool f9 = keys != nullptr && SDL_SCANCODE_F9 < count && keys[SDL_SCANCODE_F9] != 0;
    // Acts on the moment F9 goes down, so holding it over many reads toggles the recording once.
    if (f9 && !g_read.f9_down) {
        if (g_read.record_file == nullptr) {
            // Mode "w" empties the file, so a second recording replaces the first. If the open
            // fails, the recorder stays off and the next press tries again.
            g_read.record_file = std::fopen(g_read.record_path.c_str(), "w");
            if (g_read.record_file != nullptr) {
                g_read.record_start_us = now;
                // Forces the first sample out even if it equals the last one of an earlier
                // recording.
                g_read.last_written_valid = false;
                std::printf("Runtime: pad recording started (%s, F9 stops)\n",
                            g_read.record_path.c_str());
            }
        } else {
            std::fclose(g_read.record_file);
            g_read.record_file = nullptr;
            std::printf("Runtime: pad recording stopped (%s)\n", g_read.record_path.c_str());
        }
    }
    g_read.f9_down = f9;
    if (g_read.record_file == nullptr) {
        return;
    }
    const auto time_ms = static_cast<uint32_t>((now - g_read.record_start_us) / 1000);
    const PadReplaySample sample = sample_of(state, time_ms);
    if (g_read.last_written_valid && same_input(sample, g_read.last_written)) {
        return;
    }
    std::fprintf(g_read.record_file, "%u %u %u %u %u %u %u %u\n", sample.time_ms,
                 sample.buttons, sample.sticks[0], sample.sticks[1], sample.sticks[2],
                 sample.sticks[3], sample.l2, sample.r2);
    // Flushed line by line, so that the samples so far reach the file even if the process ends
    // without closing it.
    std::fflush(g_read.record_file);
    g_read.last_written = sample;
    g_read.last_written_valid = true;
}

void start_replay(uint64_t now) {
    if (!g_read.replay_loaded) {
        // Set before the attempt: the file is loaded once, and later replays reuse the samples. If
        // it can't be read, the list stays empty and run_replay finishes at once.
        g_read.replay_loaded = true;
        const char* path = std::getenv("DUSKREND_PAD_REPLAY");
        std::string text;
        PadReplay replay;
        if (path != nullptr && read_text_file(path, SIZE_MAX, &text)) {
            replay = parse_pad_replay(text);
        }
        g_read.samples = std::move(replay.samples);
        std::printf("Runtime: pad replay of %zu samples from %s\n", g_read.samples.size(),
                    path != nullptr ? path : "(unset)");
        if (replay.stop_line != 0) {
            std::printf("Runtime: pad replay: line %zu is not eight numbers; the samples end "
                        "before it\n",
                        replay.stop_line);
        }
    }
    g_read.replay_state = kReplayPlaying;
    g_read.replay_start_us = now;
    g_read.replay_position = 0;
}

void finish_replay() {
    g_read.replay_state = kReplayFinished;
    std::printf("Runtime: pad replay finished\n");
}

// The new contents replace the earlier overrides as a whole, so a button no longer named is let
// go. The settings rows, replay and reconnect words are instead acted on once per change of the
// file.
void apply_pad_file(const PadFileWords& words, uint64_t now) {
    g_read.override_buttons = words.buttons;
    std::copy(std::begin(words.sticks), std::end(words.sticks), g_read.override_sticks);
    for (const int32_t row : words.settings_rows) {
        pad_hooks().open_display_settings_at(row);
    }
    // A replay word is passed over while a replay plays; after it has finished, the word starts it
    // again from the first sample.
    if (words.replay && g_read.replay_state != kReplayPlaying) {
        start_replay(now);
    }
    if (words.reconnect) {
        pad_shared().reconnect_request.store(true);
    }
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", g_read.override_buttons,
                g_read.override_sticks[0], g_read.override_sticks[1], g_read.override_sticks[2],
                g_read.override_sticks[3]);
    for (const std::string& word : words.ignored) {
        std::printf("Runtime: pad file: word \"%s\" ignored\n", word.c_str());
    }
}

void look_at_pad_file(uint64_t now) {
    if (g_read.pad_file_path.empty() ||
        (g_read.pad_file_looked && now - g_read.pad_file_look_us < kPadFileLookUs)) {
        return;
    }
    g_read.pad_file_looked = true;
    g_read.pad_file_look_us = now;
    PadFileStatus status;
    std::error_code error;
    const std::filesystem::path path(g_read.pad_file_path);
    status.modified = std::filesystem::last_write_time(path, error);
    if (!error) {
        status.size = std::filesystem::file_size(path, error);
        status.exists = !error;
    }
    // Clears a time or size left by a failed lookup, so that repeated looks at a missing file
    // compare equal.
    if (!status.exists) {
        status = PadFileStatus{};
    }
    if (status == g_read.pad_file_status) {
        return;
    }
    // Stored before the contents are read, so one change of time or size is handled once.
    g_read.pad_file_status = status;
    std::string text;
    if (!status.exists || !read_text_file(g_read.pad_file_path, kLargestPadFile, &text)) {
        // A pad file that went away stops driving the pad.
        g_read.override_buttons = 0;
        std::fill(std::begin(g_read.override_sticks), std::end(g_read.override_sticks), -1);
        return;
    }
    apply_pad_file(parse_pad_file(text), now);
}

// Each sample holds until the next is due, and replaces buttons, sticks and triggers. With samples
// at 0, 100 and 250 ms, a read at 120 ms has position 2 and plays the sample of 100 ms; the last
// one holds up to 750 ms.
void run_replay(PadState* state, uint64_t now) {
    if (g_read.replay_state != kReplayPlaying) {
        return;
    }
    const std::vector<PadReplaySample>& samples = g_read.samples;
    if (samples.empty()) {
        // Nothing to play: it is over at once rather than playing nothing forever.
        finish_replay();
        return;
    }
    const uint64_t elapsed_ms = (now - g_read.replay_start_us) / 1000;
    while (g_read.replay_position < samples.size() &&
           samples[g_read.replay_position].time_ms <= elapsed_ms) {
        ++g_read.replay_position;
    }
    // The first sample is not due yet, so the player's own input stays.
    if (g_read.replay_position == 0) {
        return;
    }
    const PadReplaySample& sample = samples[g_read.replay_position - 1];
    // The subtraction can't wrap: the position reaches the end when the last sample's time has
    // been passed. The read that finishes the replay already returns the live input.
    if (g_read.replay_position == samples.size() &&
        elapsed_ms - samples.back().time_ms > kReplayTailMs) {
        finish_replay();
        return;
    }
    state->buttons = sample.buttons;
    state->left_x = sample.sticks[0];
    state->left_y = sample.sticks[1];
    state->right_x = sample.sticks[2];
    state->right_y = sample.sticks[3];
    state->l2 = sample.l2;
    state->r2 = sample.r2;
}

void apply_overrides(PadState* state) {
    // Buttons are added and not replaced, so the pad file can press a button but can't release one
    // the player or the replay holds.
    state->buttons |= g_read.override_buttons;
    // A trigger pressed by its button bit also gets full analogue travel, so the two agree.
    if ((g_read.override_buttons & kPadL2) != 0) {
        state->l2 = 255;
    }
    if ((g_read.override_buttons & kPadR2) != 0) {
        state->r2 = 255;
    }
    uint8_t* sticks[] = {&state->left_x, &state->left_y, &state->right_x, &state->right_y};
    for (size_t axis = 0; axis < std::size(sticks); ++axis) {
        if (g_read.override_sticks[axis] >= 0) {
            *sticks[axis] = static_cast<uint8_t>(g_read.override_sticks[axis]);
        }
    }
}

// Turns a fresh press of Circle on the title screen into the exit prompt and hides that press from
// the game in this read, provided the setting is on.
void title_screen_back(PadState* state) {
    const bool circle = (state->buttons & kPadCircle) != 0;
    if (circle && !g_read.previous_circle &&
        intro_skip_state().title_screen.load(std::memory_order_relaxed) && GetTitleBackExits()) {
        state->buttons &= ~kPadCircle;
        pad_hooks().ask_exit();
        std::printf("Runtime: Back on the title screen; asking whether to close the game\n");
    }
    // Keeps the button as it came in, even when it was removed above, so that one long press asks
    // once.
    g_read.previous_circle = circle;
}

// Gives a click that has no finger position, or a back tap, a touch near the middle of the pad and
// a minimum length. Started at 0 and released by 30 ms, it shows the touch from 0, the button from
// 50 to 100 ms and the touch until 200 ms. Released at 250 ms, the button ends at 250 and the
// touch at 350.
void touch_click(PadState* state, bool back_tap) {
    const uint64_t t = state->timestamp_us;
    const bool bare_click = (state->buttons & kPadTouchClick) != 0 && state->touch_count == 0;
    // The bit is taken out here and put back below once the touch has been visible for 50 ms.
    if (bare_click) {
        state->buttons &= ~kPadTouchClick;
    }
    if (bare_click || back_tap) {
        // A new press during the time after a release starts a fresh click; a held one keeps its
        // start time.
        if (!g_read.click_active || g_read.click_released) {
            g_read.click_active = true;
            g_read.click_released = false;
            g_read.click_start_us = t;
        }
    } else if (g_read.click_active && !g_read.click_released) {
        g_read.click_released = true;
        g_read.click_release_us = t;
    } else if (!g_read.click_active) {
        return;
    }
    // While the press is held there is no end, so the button bit stays on.
    const uint64_t end = g_read.click_released
                             ? std::max(g_read.click_start_us + kClickShortestUs,
                                        g_read.click_release_us)
                             : UINT64_MAX;
    if (g_read.click_released && t >= end + kClickLingerUs) {
        g_read.click_active = false;
        return;
    }
    // The touch takes the next free slot after the real ones. With both slots in use none is
    // added, but the button bit below still applies.
    if (state->touch_count < 2) {
        PadTouch& touch = state->touches[state->touch_count];
        touch = PadTouch{kClickTouchX, kClickTouchY, state->touch_count, {}};
        ++state->touch_count;
    }
    if (t >= g_read.click_start_us + kClickBitFromUs && t < end) {
        state->buttons |= kPadTouchClick;
    }
}

// Presses the requested button in pulses counted from the last screen change: nothing for 150 ms,
// then 150 ms down and 150 ms up. A change at 0 gives presses at 150 to 300 ms and 450 to 600 ms.
void intro_auto_press(PadState* state) {
    const IntroSkipState& intro = intro_skip_state();
    const int32_t button = intro.auto_press_button.load(std::memory_order_relaxed);
    if (button == kIntroPressNone) {
        return;
    }
    const uint64_t changed = intro.last_screen_change_us.load(std::memory_order_relaxed);
    const uint64_t t = state->timestamp_us;
    // Also keeps the unsigned subtraction below from wrapping.
    if (t < changed + kIntroFirstPressUs) {
        return;
    }
    if ((t - changed - kIntroFirstPressUs) % kIntroPeriodUs < kIntroPressUs) {
        state->buttons |= button == kIntroPressOptions ? kPadOptions : kPadCross;
    }
}

} // namespace

// Copies the published state, then lets the rules edit the copy in a fixed order. The replay
// overwrites, so the pad file's overrides come after it, and the title-screen and touch rules
// follow so that they also see replayed and pad-file buttons.
void pad_read_locked(PadState* out) {
    PadShared& shared = pad_shared();
    PadState state;
    {
        std::lock_guard lock(shared.state_mutex);
        state = shared.published;
    }
    // Nothing has been published yet: the game still gets a connected pad at rest, with its sticks
    // centred at 128.
    if (state.connected == 0) {
        state.left_x = state.left_y = state.right_x = state.right_y = 128;
        state.orientation[3] = 1.0f;
        state.connection_count = 1;
        state.connected = 1;
    }
    const uint64_t now = pad_hooks().now_us();
    state.timestamp_us = now;

    if (pad_hooks().overlay_modal()) {
        // Set on each read under a modal overlay, so the button that closes it does not reach the
        // game. The other rules wait meanwhile, and a click in progress is dropped.
        g_read.suppress = true;
        g_read.click_active = false;
        // Held as if pressed: the Circle that closes a prompt must not open the exit prompt.
        g_read.previous_circle = true;
        *out = state;
        return;
    }
    read_environment_once();
    run_recorder(state, now);
    look_at_pad_file(now);
    run_replay(&state, now);
    apply_overrides(&state);
    title_screen_back(&state);
    // The back tap is a bit for touch_click alone; it is removed before the state goes to the
    // game.
    const bool back_tap = (state.buttons & kPadBackTap) != 0;
    state.buttons &= ~kPadBackTap;
    touch_click(&state, back_tap);
    intro_auto_press(&state);
    // Buttons stay hidden until one read finds none pressed. If Cross closed the overlay and is
    // still held, the game sees 0 until it is let go, and the next press passes. Sticks and
    // triggers are not held back.
    if (g_read.suppress) {
        if (state.buttons != 0) {
            state.buttons = 0;
        } else {
            g_read.suppress = false;
        }
    }
    *out = state;
}

void pad_read_reset_for_test() {
    // Closed first, since the assignment below would lose the file pointer.
    if (g_read.record_file != nullptr) {
        std::fclose(g_read.record_file);
    }
    g_read = ReadValues{};
}
