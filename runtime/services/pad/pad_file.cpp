/*
 * Turns outside text into plain values with two independent readers that keep no state between
 * calls. parse_pad_file cuts its text into words and gives each to apply_pad_word, which tries the
 * fixed words, then the ones with numbers, then the button table. parse_pad_replay goes line by
 * line and turns eight numbers into one sample until a line falls short. Bad input never raises an
 * error here; it shows up in the result, as an ignored word or a stop line.
 */
#include "runtime/services/pad/pad_file.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "runtime/services/pad/pad.h"

namespace {

constexpr size_t kMaxPadWord = 63;
// Bounds the list for a file full of unknown words; those past the eighth are dropped and leave no
// trace in the result.
constexpr size_t kMaxIgnoredWords = 8;

struct PadWordBit {
    std::string_view word;
    uint32_t bit;
};

// "touchpad" sets the Back tap bit and not kPadTouchClick, so it takes the same way through the
// read as a tap of Back.
constexpr PadWordBit kPadWordBits[] = {
    {"cross", kPadCross},
    {"circle", kPadCircle},
    {"square", kPadSquare},
    {"triangle", kPadTriangle},
    {"l1", kPadL1},
    {"r1", kPadR1},
    {"l2", kPadL2},
    {"r2", kPadR2},
    {"l3", kPadL3},
    {"r3", kPadR3},
    {"options", kPadOptions},
    {"up", kPadUp},
    {"down", kPadDown},
    {"left", kPadLeft},
    {"right", kPadRight},
    {"touchpad", kPadBackTap},
    {"lstick_up", kPadLeftStickUp},
    {"lstick_down", kPadLeftStickDown},
    {"lstick_left", kPadLeftStickLeft},
    {"lstick_right", kPadLeftStickRight},
    {"rstick_up", kPadRightStickUp},
    {"rstick_down", kPadRightStickDown},
    {"rstick_left", kPadRightStickLeft},
    {"rstick_right", kPadRightStickRight},
};

// The order is that of PadFileWords::sticks, and each prefix must be three characters long because
// the number is cut off at offset 3.
constexpr std::string_view kStickWords[] = {"lx=", "ly=", "rx=", "ry="};

// Compares plain characters, so the result does not depend on the locale and bytes above 0x7F need
// no cast.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A signed decimal that fills the whole text, saturated to the 32-bit range; false otherwise.
bool parse_saturated_int(std::string_view text, int32_t* value) {
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign are no number, so "lx=" and "lx=-" end up among the ignored
    // words.
    if (i == text.size()) {
        return false;
    }
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        // The cap of 2^32 lies outside the 32-bit range on both sides and keeps the next
        // multiplication far from overflow. "99999999999" stops at 4294967296 and is clamped to
        // 2147483647 below. The loop still runs to the end, so a stray letter after many digits is
        // refused.
        magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), int64_t{1} << 32);
    }
    const int64_t signed_value = negative ? -magnitude : magnitude;
    *value = static_cast<int32_t>(std::clamp<int64_t>(signed_value, INT32_MIN, INT32_MAX));
    return true;
}

// False for a word not known or with a number that cannot be read.
bool apply_pad_word(std::string_view word, PadFileWords* words) {
    if (word == "replay") {
        words->replay = true;
        return true;
    }
    if (word == "reconnect") {
        words->reconnect = true;
        return true;
    }
    if (word == "settings") {
        // The bare word means row 0, the same as "settings=0".
        words->settings_rows.push_back(0);
        return true;
    }
    int32_t value = 0;
    if (word.starts_with("settings=")) {
        if (!parse_saturated_int(word.substr(9), &value)) {
            return false;
        }
        words->settings_rows.push_back(value);
        return true;
    }
    for (size_t axis = 0; axis < std::size(kStickWords); ++axis) {
        if (word.starts_with(kStickWords[axis])) {
            if (!parse_saturated_int(word.substr(3), &value)) {
                return false;
            }
            // "lx=300" gives 255 and "lx=-5" gives 0, so a file can never produce the -1 that
            // means not set. When an axis is repeated, the last word wins.
            words->sticks[axis] = std::clamp(value, 0, 255);
            return true;
        }
    }
    for (const PadWordBit& entry : kPadWordBits) {
        if (word == entry.word) {
            words->buttons |= entry.bit;
            return true;
        }
    }
    return false;
}

} // namespace

PadFileWords parse_pad_file(std::string_view text) {
    PadFileWords words;
    size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        // A run of 70 characters becomes one word of 63 and one of 7, each looked up on its own.
        while (end < text.size() && end - i < kMaxPadWord && !is_space(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(i, end - i);
        if (!apply_pad_word(word, &words) && words.ignored.size() < kMaxIgnoredWords) {
            // The word is only a view into the caller's text; storing it as a string copies it, so
            // the result may outlive that text.
            words.ignored.emplace_back(word);
        }
        i = end;
    }
    return words;
}

PadReplay parse_pad_replay(std::string_view text) {
    PadReplay replay;
    size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // From here on text holds only what follows this line, which the blank check below relies
        // on.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

        uint32_t values[8];
        size_t count = 0;
        size_t i = 0;
        // The loop leaves after the eighth number, so anything further on the line is not looked
        // at.
        while (count < std::size(values)) {
            while (i < line.size() && is_space(line[i])) {
                ++i;
            }
            size_t end = i;
            while (end < line.size() && !is_space(line[end])) {
                ++end;
            }
            const char* first = line.data() + i;
            const char* last = line.data() + end;
            if (first == last || *first < '0' || *first > '9') {
                break;
            }
            const auto [stop, error] = std::from_chars(first, last, values[count]);
            // "4294967296" does not fit 32 bits and "12x" leaves characters over; either one ends
            // the count, and with it the reading.
            if (error != std::errc() || stop != last) {
                break;
            }
            ++count;
            i = end;
        }
        if (count < std::size(values)) {
            const bool blank_to_the_end =
                std::all_of(line.begin(), line.end(), is_space) &&
                std::all_of(text.begin(), text.end(), is_space);
            replay.stop_line = blank_to_the_end ? 0 : line_number;
            break;
        }
        // Value-initialised so that the reserved bytes of the 16-byte record are 0.
        PadReplaySample sample{};
        sample.time_ms = values[0];
        sample.buttons = values[1];
        for (size_t axis = 0; axis < 4; ++axis) {
            sample.sticks[axis] = static_cast<uint8_t>(values[2 + axis]);
        }
        sample.l2 = static_cast<uint8_t>(values[6]);
        sample.r2 = static_cast<uint8_t>(values[7]);
        replay.samples.push_back(sample);
    }
    return replay;
}
