#pragma once
// The Vulkan commands recorded while a census runs, counted by kind through the process-wide
// dispatcher that every recorded command calls (on whichever thread records it), with the bytes
// the push-constant calls cover. The tests and benchmarks take one around the work they watch;
// the runtime takes one for the whole run when DUSKREND_COMMAND_CENSUS is set and prints the
// commands per draw every kCensusPrintDraws draws.
#include <cstdint>
#include <map>
#include <string>

namespace Vulkan {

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

inline constexpr uint64_t kCensusPrintDraws = 20000;

// With DUSKREND_COMMAND_CENSUS set (first character not '0'), starts the run-long census once:
// from then on every kCensusPrintDraws draws print "Command census: " and their commands per draw.
void StartCommandCensusFromEnvironment();

// "name xN" for each kind, for failure messages.
std::string Describe(const CommandCensus::Counts& counts);

} // namespace Vulkan
