#pragma once
// `duskrend --cpu-features`: the processor check alone. The setup program reads its exit code
// (20: this processor cannot run the game) and whether "CPU: missing" appears (a rewrite table
// must be made).

#include <cstdio>
#include <functional>

#include "runtime/cpu/cpu_check.h"

inline constexpr int kCpuUnsupportedExitCode = 20;

int run_cpu_features_mode();
// The mode with its inputs given: the DUSKREND_CPU_CHECK value, the probe and the output stream.
int cpu_features_mode(const char* check_env, const std::function<CpuFeatureWords()>& probe,
                      std::FILE* out);
