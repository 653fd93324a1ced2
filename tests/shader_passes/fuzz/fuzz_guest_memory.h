#pragma once
// The sanitizer fuzz programs' guest memory: one run of bytes at an address, nothing else
// mapped. It stands in for the runtime's queries behind shader_recompiler/frontend/guest_memory.h.
#include <cstdint>
#include <vector>

namespace Shader::Test {

void SetFuzzGuestMemory(uint64_t address, std::vector<uint8_t> bytes);
// Writes into the run (the caller keeps inside it).
void PokeFuzzGuestMemory(uint64_t address, uint8_t value);
void SetFuzzDisabledOptimizations(uint64_t mask);

} // namespace Shader::Test
