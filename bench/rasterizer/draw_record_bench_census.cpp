/*
 * Keeps a process-wide set of the labels already printed, so a repeated label prints nothing, even
 * with different text.
 */
#include "draw_record_bench_census.h"

#include <cstdio>
#include <set>

namespace DrawRecordBench {

void SayCommandsOnce(const char* label, const std::string& text) {
    static std::set<std::string> said;
    if (said.insert(label).second) {
        std::fprintf(stderr, "%s: Vulkan commands per draw:%s\n", label, text.c_str());
    }
}

} // namespace DrawRecordBench
