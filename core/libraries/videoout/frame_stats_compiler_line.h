#pragma once
// The frame statistics' compiler line: the pipeline cache of the presenter's rasterizer prints it.
// The presenter's side installs the printer; with none (drivers without a presenter) the frame
// statistics print no compiler line.
#include <functional>

namespace Libraries::VideoOut {

// Replaces the printer; an empty function disconnects. Waits for a print in progress.
void SetCompilerStatsPrinter(std::function<void()> printer);
// Runs the installed printer, if any.
void PrintCompilerStats();

} // namespace Libraries::VideoOut
