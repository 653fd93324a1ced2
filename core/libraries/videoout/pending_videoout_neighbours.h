#pragma once
// Stand-in for the command processor of a driver made without one (in tests): says so once in
// the GPU log when first reached.
#include <cstdint>

#include "common/unique_function.h"

namespace Libraries::VideoOut {

// The command processor's SendCommand for a driver without one: runs the command on one queue
// thread, in order.
void PendingSendCommand(Common::UniqueFunction<void> command);

} // namespace Libraries::VideoOut
