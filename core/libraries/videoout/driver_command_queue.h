#pragma once
// The driver's own command queue, for a driver made without a command processor (in tests):
// says so once in the GPU log when first used.
#include <cstdint>

#include "common/unique_function.h"

namespace Libraries::VideoOut {

// The command processor's SendCommand for a driver without one: runs the command on one queue
// thread, in order.
void SendOnDriverQueue(Common::UniqueFunction<void> command);

} // namespace Libraries::VideoOut
