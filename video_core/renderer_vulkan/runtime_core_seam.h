#pragma once
// Seam: runtime-core services the device layer reads, held here until the GPU
// side is linked with the runtime core. The runtime core forwards its own values
// through the setters (its toggle-file thread for the mask); until it does, the
// mask is 0 and nothing is switched off.
#include <cstdint>

// The runtime core's mask of switched-off optimisations, read without a lock.
uint64_t gpu_disabled_optimizations_mask();
void set_gpu_disabled_optimizations_mask(uint64_t mask);

// Bit 17: the guest-memory copy pool is off.
inline constexpr uint64_t kDisableCopyPool = 1ull << 17;
