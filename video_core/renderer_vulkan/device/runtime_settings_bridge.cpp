/*
 * Keeps values that the runtime core hands to the GPU side in process-wide atomics, so setters and
 * readers can run on different threads without a lock. A guest read goes through whichever reader
 * function was installed last and fails until there is one.
 */
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

#include <atomic>

#include "common/gpu_log.h"

namespace {
std::atomic<bool> g_neo_mode{false};
std::atomic<GuestMemoryReader> g_reader{nullptr};
} // namespace

void set_gpu_disabled_optimizations_mask(uint64_t mask) {
    RuntimeSettingsBridge::detail::disabled_optimizations.store(mask, std::memory_order_relaxed);
}

bool gpu_neo_mode() {
    return g_neo_mode.load(std::memory_order_relaxed);
}

void set_gpu_neo_mode(bool on) {
    g_neo_mode.store(on, std::memory_order_relaxed);
}

void set_gpu_guest_memory_reader(GuestMemoryReader reader) {
    g_reader.store(reader, std::memory_order_release);
}

bool gpu_read_guest_memory(uint64_t address, void* out, uint64_t size) {
    // The acquire pairs with the setter's release store: what the installing thread wrote before
    // registering the function is visible here before the call.
    const GuestMemoryReader reader = g_reader.load(std::memory_order_acquire);
    if (!reader) {
        LOG_ERROR("Render.Vulkan",
                  "pending: guest memory reader not connected; {:#x} bytes at {:#x} not read",
                  size, address);
        return false;
    }
    return reader(address, out, size);
}
