#include "core/libraries/videoout/frame_stats_compiler_line.h"

#include <mutex>
#include <utility>

namespace Libraries::VideoOut {

namespace {

// Held while printing, so that the presenter's side cannot go away under a print on the flip.
std::mutex printer_mutex;
std::function<void()> compiler_stats_printer;

} // namespace

void SetCompilerStatsPrinter(std::function<void()> printer) {
    std::scoped_lock lock{printer_mutex};
    compiler_stats_printer = std::move(printer);
}

void PrintCompilerStats() {
    std::scoped_lock lock{printer_mutex};
    if (compiler_stats_printer) {
        compiler_stats_printer();
    }
}

} // namespace Libraries::VideoOut
