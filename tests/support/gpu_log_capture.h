#pragma once
// Captures the GPU log's lines for one test, under a filter the test chooses; on destruction the
// filter is rebuilt from the environment and lines go to standard error again.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/gpu_log_testing.h"

namespace TestSupport {

struct GpuLogLine {
    std::string log_class;
    GpuLogLevel level;
    std::string function;
    std::string message;
};

// Sets the filter for one scope as DUSKREND_GPU_LOG with this value would, whatever the process
// read at its first line; on destruction the filter is rebuilt from the environment. Lines still
// go to standard error.
class ScopedGpuLogFilter {
public:
    explicit ScopedGpuLogFilter(const char* gpu_log) {
        GpuLogSetFilterForTesting(nullptr, gpu_log);
    }
    ~ScopedGpuLogFilter() {
        GpuLogSetFilterForTesting(std::getenv("DUSKREND_VERBOSE"), std::getenv("DUSKREND_GPU_LOG"));
    }
    ScopedGpuLogFilter(const ScopedGpuLogFilter&) = delete;
    ScopedGpuLogFilter& operator=(const ScopedGpuLogFilter&) = delete;
};

class GpuLogCapture {
public:
    // `gpu_log` as DUSKREND_GPU_LOG would give it (null: unset, the default threshold).
    explicit GpuLogCapture(const char* gpu_log) {
        Take();
        GpuLogSetFilterForTesting(nullptr, gpu_log);
        GpuLogSetSinkForTesting(&Sink);
    }
    ~GpuLogCapture() {
        GpuLogSetSinkForTesting(nullptr);
        GpuLogSetFilterForTesting(std::getenv("DUSKREND_VERBOSE"), std::getenv("DUSKREND_GPU_LOG"));
    }
    GpuLogCapture(const GpuLogCapture&) = delete;
    GpuLogCapture& operator=(const GpuLogCapture&) = delete;

    // The lines written since the last call, in order.
    static std::vector<GpuLogLine> Take() {
        std::scoped_lock lock{State().mutex};
        return std::exchange(State().lines, {});
    }

private:
    struct Captured {
        std::mutex mutex;
        std::vector<GpuLogLine> lines;
    };
    static Captured& State() {
        static Captured captured;
        return captured;
    }
    static void Sink(std::string_view log_class, GpuLogLevel level, const char* function,
                     std::string_view message) {
        std::scoped_lock lock{State().mutex};
        State().lines.push_back(
            {std::string(log_class), level, std::string(function), std::string(message)});
    }
};

} // namespace TestSupport
