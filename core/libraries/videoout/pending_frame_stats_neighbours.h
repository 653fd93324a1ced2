#pragma once
// What the frame statistics need of neighbours not reachable yet: the pipeline cache's compiler
// statistics line, which belongs to the presenter's rasterizer. Says so once when reached.

namespace Libraries::VideoOut {

void PendingPrintCompilerStats();

} // namespace Libraries::VideoOut
