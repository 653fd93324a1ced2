#pragma once
// FFmpeg's own messages go to the GPU log under "Lib.AvPlayer" instead of straight to standard
// error, so that they follow the log's levels and filters.

namespace Libraries::AvPlayer {

// Installs the route once per process; later calls do nothing.
void RouteFfmpegLog();

} // namespace Libraries::AvPlayer
