#pragma once
// The pad file's words and the replay file's samples: plain readers of outside text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct PadFileWords {
    uint32_t buttons = 0;
    int32_t sticks[4] = {-1, -1, -1, -1};  // lx, ly, rx, ry; -1 not set
    bool replay = false;
    bool reconnect = false;
    std::vector<int32_t> settings_rows;  // one per settings word, in order
};

// Words separated by white space, at most 63 characters each (a longer run is read as several
// words); words not known are ignored.
PadFileWords parse_pad_file(std::string_view text);

struct PadReplaySample {
    uint32_t time_ms;
    uint32_t buttons;
    uint8_t sticks[4];
    uint8_t l2;
    uint8_t r2;
    uint8_t reserved[2];
};
static_assert(sizeof(PadReplaySample) == 16);

// One sample a line of eight unsigned decimal numbers; reading stops at the first line that
// does not give eight.
std::vector<PadReplaySample> parse_pad_replay(std::string_view text);
