// Logs a fixed set of messages so that tests can check the filter and the line
// format against real output. The environment decides the filter.
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/gpu_log.h"

namespace {

const char* const kClasses[] = {"Render", "Render.Vulkan", "Lib.AvPlayer", "Debug", "R"};

void LogEveryLevel(const char* log_class) {
    LOG_TRACE(log_class, "{} {}", log_class, "trace");
    LOG_DEBUG(log_class, "{} {}", log_class, "debug");
    LOG_INFO(log_class, "{} {}", log_class, "info");
    LOG_WARNING(log_class, "{} {}", log_class, "warning");
    LOG_ERROR(log_class, "{} {}", log_class, "error");
    LOG_CRITICAL(log_class, "{} {}", log_class, "critical");
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "matrix") == 0) {
        for (const char* log_class : kClasses) {
            LogEveryLevel(log_class);
        }
        return 0;
    }
    if (std::strcmp(mode, "paths") == 0) {
        GpuLogWrite("Render.Vulkan", GpuLogLevel::Warning, "/src/video_core/renderer.cpp", 12,
                    "Draw", "with slashes");
        GpuLogWrite("Lib.AvPlayer", GpuLogLevel::Info, "plain.cpp", 3, "Open", "no slash");
        GpuLogWrite("Core", GpuLogLevel::Trace, "dir/", 0, "Signal", "trailing slash");
        return 0;
    }
    if (std::strcmp(mode, "stop") == 0) {
        // Stays in the stdio buffer unless the stop flushes it.
        std::fputs("pending stdout text", stdout);
        ASSERT_MSG(argc < 0, "probe {}", 42);
    }
    return 2;
}
