#include "common/gpu_switches.h"

#include <atomic>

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

} // namespace Common
