#pragma once
// Stand-ins for what the VideoOut driver needs of neighbours that are not built yet: the
// command processor's command queue. Each says so once in the GPU log when first reached.
#include <cstdint>

#include "common/unique_function.h"

namespace Libraries::VideoOut {

struct VideoOutPort;

// The command processor's SendCommand: runs the command on one queue thread, in order.
void PendingSendCommand(Common::UniqueFunction<void> command);
// The command processor keeps the port to recognise waits on its buffer labels.
void PendingSetCommandProcessorPort(VideoOutPort* port);

} // namespace Libraries::VideoOut
