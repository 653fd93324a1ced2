#pragma once
// The GPU side's log: a per-class, per-level filter checked before any
// formatting, and a line writer that serialises whole lines.
#include <cstdint>
#include <string_view>
#include <fmt/format.h>

enum class GpuLogLevel : int32_t { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5 };

// Builds the filter from DUSKREND_VERBOSE and DUSKREND_GPU_LOG; runs once.
void GpuLogInit();
bool GpuLogFilter(std::string_view log_class, GpuLogLevel level);
void GpuLogWrite(std::string_view log_class, GpuLogLevel level, const char* file, int line,
                 const char* function, std::string_view message);
// The six configuration names, exact and lower case.
bool ParseGpuLogLevel(std::string_view text, GpuLogLevel* level);

#define DUSKREND_GPU_LOG_AT(log_class, level, ...)                                                 \
    do {                                                                                           \
        if (GpuLogFilter(log_class, level)) {                                                      \
            GpuLogWrite(log_class, level, __FILE__, __LINE__, __func__,                            \
                        fmt::format(__VA_ARGS__));                                                 \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) DUSKREND_GPU_LOG_AT(log_class, GpuLogLevel::Critical, __VA_ARGS__)
