#pragma once
// The Vulkan commands a row records per draw, counted through the dispatcher outside the
// timing: what the peer loop of one draw's calls stands beside.
#include <cstdint>
#include <string>

#include "draw_record_bench_common.h"

namespace DrawRecordBench {

// Counts the draw-path commands recorded while it lives.
class CommandCensus {
public:
    CommandCensus();
    ~CommandCensus();
    CommandCensus(const CommandCensus&) = delete;
    CommandCensus& operator=(const CommandCensus&) = delete;

    // " name xN" per command recorded, N per draw over `draws`; the total per draw.
    static std::string Text(uint64_t draws, double* per_draw);
};

// Prints the label's commands per draw on stderr, the first time only.
void SayCommandsOnce(const char* label, const std::string& text);

// Runs one pass of kDrawsPerPass draws under the census; the commands per draw.
template <typename Pass>
double CountCommands(const char* label, Pass&& pass) {
    double per_draw = 0;
    std::string text;
    {
        const CommandCensus census;
        pass();
        text = CommandCensus::Text(kDrawsPerPass, &per_draw);
    }
    SayCommandsOnce(label, text);
    return per_draw;
}

} // namespace DrawRecordBench
