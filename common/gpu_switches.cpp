/*
 * Keeps two process-wide flags: a relaxed atomic that can be set at any time and orders no other
 * memory, and one fixed at its first read.
 */
#include "common/gpu_switches.h"

#include <atomic>

#include "common/env.h"

namespace Common {
namespace {
std::atomic<bool> g_guest_msaa_off{false};
}

bool GuestMsaaOff() {
    return g_guest_msaa_off.load(std::memory_order_relaxed);
}

void SetGuestMsaaOff(bool off) {
    g_guest_msaa_off.store(off, std::memory_order_relaxed);
}

bool DirectMemoryAccess() {
    static const bool enabled = EnvFlag("DUSKREND_DIRECT_MEMORY_ACCESS", false);
    return enabled;
}

} // namespace Common
