/*
 * Answers the recompiler's guest memory queries by passing each one, arguments unchanged, to a
 * runtime function; it keeps no state and adds no checks of its own.
 */
#include "shader_recompiler/frontend/guest_memory.h"

#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"

namespace Shader {

uint64_t GuestMappedBytes(uint64_t address, uint64_t size) {
    return clamp_to_mapped(address, size);
}

void ReadGuestBytes(uint64_t address, void* out, uint64_t size) {
    read_guest_memory_sparse(address, out, size);
}

bool GuestBytesEqual(uint64_t address, const void* bytes, uint64_t size) {
    return guest_memory_mapped_equals(address, bytes, size);
}

uint64_t GuestDisabledOptimizations() {
    return disabled_optimizations();
}

} // namespace Shader
