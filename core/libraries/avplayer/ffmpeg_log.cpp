/*
 * Makes WriteLine FFmpeg's process-wide log callback: a message has to pass FFmpeg's own level and
 * then the GPU log's filter before it is formatted and written as one line.
 */
#include "core/libraries/avplayer/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "common/gpu_log.h"

namespace Libraries::AvPlayer {

namespace {

// FFmpeg's numbers grow with verbosity, so the first bound that holds decides: AV_LOG_VERBOSE (40)
// lies above AV_LOG_INFO (32) and becomes Debug.
GpuLogLevel LevelFor(int level) {
    if (level <= AV_LOG_FATAL) {
        return GpuLogLevel::Critical;
    }
    if (level <= AV_LOG_ERROR) {
        return GpuLogLevel::Error;
    }
    if (level <= AV_LOG_WARNING) {
        return GpuLogLevel::Warning;
    }
    if (level <= AV_LOG_INFO) {
        return GpuLogLevel::Info;
    }
    if (level <= AV_LOG_DEBUG) {
        return GpuLogLevel::Debug;
    }
    return GpuLogLevel::Trace;
}

void WriteLine(void* object, int level, const char* format, va_list arguments) {
    // FFmpeg leaves the level check to the callback; without it av_log_set_level would have no
    // effect.
    if (level > av_log_get_level()) {
        return;
    }
    const GpuLogLevel gpu_level = LevelFor(level);
    if (!GpuLogFilter("Lib.AvPlayer", gpu_level)) {
        return;
    }
    char line[1024];
    int prefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof(line), &prefix);
    std::string_view text(line);
    // A message of nothing but line ends becomes empty here and is dropped.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    if (!text.empty()) {
        GpuLogWrite("Lib.AvPlayer", gpu_level, __FILE__, __LINE__, "FFmpeg", text);
    }
}

} // namespace

void RouteFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&WriteLine); });
}

} // namespace Libraries::AvPlayer
