#pragma once
// Test hooks of the GPU log, apart from gpu_log.h so that the many files including that one do
// not see them.
#include <string_view>

#include "common/gpu_log.h"

// Tests: rebuilds the filter as DUSKREND_VERBOSE and DUSKREND_GPU_LOG with these values would
// (null: unset).
void GpuLogSetFilterForTesting(const char* verbose, const char* gpu_log);
// Tests: while a sink is set, written lines go to it instead of standard error; null restores.
using GpuLogSink = void (*)(std::string_view log_class, GpuLogLevel level, const char* function,
                            std::string_view message);
void GpuLogSetSinkForTesting(GpuLogSink sink);
