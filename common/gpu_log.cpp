/*
 * Decides whether a GPU log line is wanted and writes the accepted ones. The filter is a snapshot
 * that is not changed after it is published through an atomic pointer, so checking a line takes no
 * lock; a check that finds no snapshot yet has one built from the environment. Writing goes to a
 * replaceable sink or, under a mutex, to standard error.
 */
#include "common/gpu_log.h"
#include "common/gpu_log_testing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct LogOverride {
    std::string prefix;
    GpuLogLevel level;
};

struct LogFilterState {
    GpuLogLevel threshold = GpuLogLevel::Error;
    std::vector<LogOverride> overrides;
};

// Leaked on purpose: threads may still log while the process ends.
std::atomic<const LogFilterState*> g_filter{nullptr};
std::once_flag g_filter_once;
std::mutex g_log_lock;

// Both name tables are indexed by the numeric value of GpuLogLevel, so their order must follow the
// enum.
constexpr const char* kLevelConfigNames[] = {"trace", "debug", "info", "warning", "error", "critical"};
constexpr const char* kLevelPrintNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

std::atomic<GpuLogSink> g_sink{nullptr};

const LogFilterState* MakeFilter(const char* verbose, const char* filter_text) {
    auto* state = new LogFilterState;
    if (verbose && verbose[0] == '1') {
        state->threshold = GpuLogLevel::Warning;
    }
    // The text is a list of words split at blanks. For example, "info Render:debug" sets the
    // threshold to info and adds a debug override for classes starting with "Render". A later bare
    // level replaces an earlier one and the verbose setting; a word whose level does not parse is
    // skipped.
    std::string_view rest = filter_text ? filter_text : "";
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        if (word.empty()) {
            continue;
        }
        // Splitting at the last colon lets a prefix contain colons itself: "A:B:debug" gives the
        // prefix "A:B".
        const size_t colon = word.rfind(':');
        GpuLogLevel level;
        if (colon == std::string_view::npos) {
            if (ParseGpuLogLevel(word, &level)) {
                state->threshold = level;
            }
        } else if (ParseGpuLogLevel(word.substr(colon + 1), &level)) {
            state->overrides.push_back({std::string(word.substr(0, colon)), level});
        }
    }
    return state;
}

void BuildFilter() {
    g_filter.store(MakeFilter(std::getenv("DUSKREND_VERBOSE"), std::getenv("DUSKREND_GPU_LOG")),
                   std::memory_order_release);
}

} // namespace

void GpuLogInit() {
    std::call_once(g_filter_once, BuildFilter);
}

void GpuLogSetFilterForTesting(const char* verbose, const char* gpu_log) {
    // Uses up the once flag first, so that a later GpuLogInit cannot replace the test's filter
    // with the environment's.
    GpuLogInit();
    // The replaced filter stays allocated: another thread may still be reading it.
    g_filter.store(MakeFilter(verbose, gpu_log), std::memory_order_release);
}

void GpuLogSetSinkForTesting(GpuLogSink sink) {
    g_sink.store(sink, std::memory_order_release);
}

bool ParseGpuLogLevel(std::string_view text, GpuLogLevel* level) {
    for (int i = 0; i < 6; ++i) {
        if (text == kLevelConfigNames[i]) {
            *level = static_cast<GpuLogLevel>(i);
            return true;
        }
    }
    return false;
}

bool GpuLogFilter(std::string_view log_class, GpuLogLevel level) {
    const LogFilterState* filter = g_filter.load(std::memory_order_acquire);
    if (!filter) [[unlikely]] {
        GpuLogInit();
        filter = g_filter.load(std::memory_order_acquire);
    }
    // The first matching override in configured order decides, not the longest one, and the
    // threshold is then ignored. With "Render:error Render.Pass:trace", a debug line of
    // "Render.Pass" is dropped.
    for (const LogOverride& o : filter->overrides) {
        if (o.prefix.size() <= log_class.size() &&
            log_class.compare(0, o.prefix.size(), o.prefix) == 0) {
            return level >= o.level;
        }
    }
    return level >= filter->threshold;
}

void GpuLogWrite(std::string_view log_class, GpuLogLevel level, const char* file, int line,
                 const char* function, std::string_view message) {
    if (!file) {
        file = "";
    }
    const char* slash = std::strrchr(file, '/');
    const char* file_name = slash ? slash + 1 : file;
    // The sink runs before the mutex is taken, so calls from several threads can overlap in it.
    if (const GpuLogSink sink = g_sink.load(std::memory_order_acquire)) [[unlikely]] {
        sink(log_class, level, function ? function : "", message);
        return;
    }
    const int index = static_cast<int>(level);
    const char* level_name = index >= 0 && index < 6 ? kLevelPrintNames[index] : "Unknown";
    std::lock_guard lock{g_log_lock};
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %.*s\n", static_cast<int>(log_class.size()),
                 log_class.data(), level_name, file_name, line, function ? function : "",
                 static_cast<int>(message.size()), message.data());
}
