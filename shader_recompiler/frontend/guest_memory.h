#pragma once
// The recompiler's reads of guest memory (fetch shaders and their V# tables). The program
// answers them with the runtime's queries (guest_memory_runtime.cpp); the sanitizer fuzz
// programs link a stand-in over their own bytes instead.
#include <cstdint>

namespace Shader {

// How many of `size` bytes from `address` lie in contiguously mapped guest memory.
uint64_t GuestMappedBytes(uint64_t address, uint64_t size);
// Copies mapped bytes (ask GuestMappedBytes first); guest page protection does not stop it.
void ReadGuestBytes(uint64_t address, void* out, uint64_t size);
// True when all `size` bytes at `address` are mapped and equal `bytes` (compared in place).
bool GuestBytesEqual(uint64_t address, const void* bytes, uint64_t size);
// The runtime's mask of switched-off optimisations.
uint64_t GuestDisabledOptimizations();

} // namespace Shader
