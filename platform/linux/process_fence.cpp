#include "platform/process_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

long Membarrier(int command) {
    return syscall(SYS_membarrier, command, 0, 0);
}

} // namespace

bool HeavyProcessFenceAvailable() {
    // The expedited barrier needs the process registered first; a kernel or a sandbox without
    // it leaves the light side on full fences.
    static const bool available = [] {
        const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }();
    return available;
}

bool HeavyProcessFence() {
    return HeavyProcessFenceAvailable() && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

} // namespace Platform
