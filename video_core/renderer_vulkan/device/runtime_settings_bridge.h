#pragma once
// The runtime core's settings and services that the GPU side reads. The runtime core
// forwards its own values through the setters (its toggle-file thread for the mask);
// until it does, the mask is 0 and nothing is switched off.
#include <atomic>
#include <cstdint>

namespace RuntimeSettingsBridge::detail {
// Written only through set_gpu_disabled_optimizations_mask.
inline std::atomic<uint64_t> disabled_optimizations{0};
} // namespace RuntimeSettingsBridge::detail

// The runtime core's mask of switched-off optimisations, read without a lock. Inline: a draw
// asks for it a few dozen times.
inline uint64_t gpu_disabled_optimizations_mask() {
    return RuntimeSettingsBridge::detail::disabled_optimizations.load(std::memory_order_relaxed);
}
void set_gpu_disabled_optimizations_mask(uint64_t mask);

// Bit 17: the guest-memory copy pool is off.
inline constexpr uint64_t kDisableCopyPool = 1ull << 17;

// Whether the game runs in its Neo (PS4 Pro) mode, which decides whether guest
// surfaces use the alternative macro-tile tables. Off until the runtime core
// forwards duskrend_gpu_neo_mode().
bool gpu_neo_mode();
void set_gpu_neo_mode(bool on);

// Copies guest bytes for the GPU side; false when the range is not readable.
using GuestMemoryReader = bool (*)(uint64_t address, void* out, uint64_t size);
// Installed by the runtime core (Core::MemoryManager); until then every read
// fails with an error line naming the missing connection.
void set_gpu_guest_memory_reader(GuestMemoryReader reader);
bool gpu_read_guest_memory(uint64_t address, void* out, uint64_t size);
