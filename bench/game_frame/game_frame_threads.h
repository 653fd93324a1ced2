#pragma once
// CPU time of another process's threads from /proc/<pid>/task/*/schedstat (nanoseconds on the
// processor) with their names, and the runtime run that the game-frame benchmark times.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace GameFrameBench {

// Thread id -> (name, ns on the processor).
struct ThreadTime {
    std::string name;
    uint64_t ns = 0;
};
using ThreadTimes = std::map<int, ThreadTime>;

ThreadTimes ReadThreadTimes(int pid);
// The first field of a schedstat line; 0 when it has none.
uint64_t SchedstatNs(std::string_view line);
// Per name, the time the threads spent between the two snapshots (a thread that started after
// `before` counts from 0).
std::map<std::string, uint64_t> TimeByName(const ThreadTimes& before, const ThreadTimes& after);

struct RuntimeRun {
    int exit_code = -1;
    bool pixels_match = false;
    uint32_t frames = 0;  // measured frames
    double wall_ns = 0;   // from the guest's "warm" line to its "frames measured" line
    std::map<std::string, uint64_t> cpu_by_name; // over the same span
    std::string output;   // everything the process printed on stdout
};

// Runs `runtime image --user user --timeout 600` with the environment as it is, reading the
// guest's lines from its standard output and the threads' times at the two marks.
RuntimeRun RunRuntime(const std::string& runtime, const std::string& image,
                      const std::string& user);

} // namespace GameFrameBench
