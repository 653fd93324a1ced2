#pragma once
// The Vulkan commands recorded while a census lives, counted by kind through the process-wide
// dispatcher that every recorded command calls (on whichever thread records it), with the bytes
// the push-constant calls cover. Shared by the draw-scene tests and the draw-recording benchmark.
#include <cstdint>
#include <map>
#include <string>

namespace VulkanTest {

class CommandCensus {
public:
    CommandCensus();
    ~CommandCensus();
    CommandCensus(const CommandCensus&) = delete;
    CommandCensus& operator=(const CommandCensus&) = delete;

    // Commands by name without the "vkCmd" prefix ("Draw", "BindPipeline", ...), those counted
    // at least once.
    using Counts = std::map<std::string, uint64_t>;
    static Counts Taken();
    static uint64_t PushedBytes();
    // " vkCmdName xN" per kind recorded, N per draw over `draws`; the total per draw.
    static std::string PerDrawText(uint64_t draws, double* per_draw);
};

// "name xN" for each kind, for failure messages.
std::string Describe(const CommandCensus::Counts& counts);

} // namespace VulkanTest
