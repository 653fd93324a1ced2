#include "shader_recompiler/backend/spirv/pending_device_switches.h"

#include <atomic>

namespace Shader::Backend::SPIRV {

namespace {
std::atomic<bool> g_guest_multisampling_off{false};
}

bool GuestMultisamplingOff() {
    return g_guest_multisampling_off.load(std::memory_order_relaxed);
}

void SetGuestMultisamplingOff(bool off) {
    g_guest_multisampling_off.store(off, std::memory_order_relaxed);
}

} // namespace Shader::Backend::SPIRV
