#pragma once
// The Vulkan commands a row records per draw, counted through the dispatcher outside the
// timing: what the peer loop of one draw's calls stands beside.
#include <cstdint>
#include <string>

#include "draw_record_bench_common.h"
#include "tests/vulkan/harness/command_census.h"

namespace DrawRecordBench {

// Prints the label's commands per draw on stderr, the first time only.
void SayCommandsOnce(const char* label, const std::string& text);

// Runs one pass of kDrawsPerPass draws under the census; the commands per draw.
template <typename Pass>
double CountCommands(const char* label, Pass&& pass) {
    double per_draw = 0;
    std::string text;
    {
        const VulkanTest::CommandCensus census;
        pass();
        text = VulkanTest::CommandCensus::PerDrawText(kDrawsPerPass, &per_draw);
    }
    SayCommandsOnce(label, text);
    return per_draw;
}

} // namespace DrawRecordBench
