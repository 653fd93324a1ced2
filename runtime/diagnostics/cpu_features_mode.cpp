/*
 * Runs the processor check and turns its result into an exit code and one line of text, with the
 * inputs passed in so that it can run without the real environment or processor.
 */
#include "runtime/diagnostics/cpu_features_mode.h"

#include <cstdlib>

int cpu_features_mode(const char* check_env, const std::function<CpuFeatureWords()>& probe,
                      std::FILE* out) {
    char names[kCpuNamesSize];
    if (!check_cpu_features_with(check_env, probe, names, out)) {
        return kCpuUnsupportedExitCode;
    }
    if (cpu_missing_mask() != 0) {
        std::fprintf(out, "CPU: missing %s\n", names);
    } else {
        std::fputs("CPU: complete\n", out);
    }
    // Missing features still give 0; only the printed line tells the two cases apart.
    return 0;
}

int run_cpu_features_mode() {
    return cpu_features_mode(std::getenv("DUSKREND_CPU_CHECK"), probe_cpu_features, stdout);
}
