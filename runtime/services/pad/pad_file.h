#pragma once
// The pad file's words and the replay file's samples: plain readers of outside text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PadFileWords {
    uint32_t buttons = 0;
    int32_t sticks[4] = {-1, -1, -1, -1};  // lx, ly, rx, ry; -1 not set
    bool replay = false;
    bool reconnect = false;
    std::vector<int32_t> settings_rows;  // one per settings word, in order
    std::vector<std::string> ignored;    // words not known or with a bad number, at most 8
};

// Words separated by white space, at most 63 characters each (a longer run is read as several
// words); words not known, or whose number cannot be read, are ignored.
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

struct PadReplay {
    std::vector<PadReplaySample> samples;
    size_t stop_line = 0;  // 1-based line where reading stopped early; 0 when it read all
};

// One sample a line of eight unsigned decimal numbers; reading stops at the first line that
// does not give eight (a last line that is empty is no stop).
PadReplay parse_pad_replay(std::string_view text);
