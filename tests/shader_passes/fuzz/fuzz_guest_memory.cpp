/*
 * Serves the shader recompiler's guest-memory queries from one byte vector at a settable base
 * address. The setters fill file-wide state that the queries read, so a program sets the memory
 * before it parses.
 */
#include "tests/shader_passes/fuzz/fuzz_guest_memory.h"

#include <cstring>
#include "shader_recompiler/frontend/guest_memory.h"

namespace {
uint64_t g_address = 0;
std::vector<uint8_t> g_bytes;
uint64_t g_disabled = 0;
} // namespace

namespace Shader::Test {

void SetFuzzGuestMemory(uint64_t address, std::vector<uint8_t> bytes) {
    g_address = address;
    g_bytes = std::move(bytes);
}

void PokeFuzzGuestMemory(uint64_t address, uint8_t value) {
    // An address below the base wraps to a huge index, which at() rejects by throwing.
    g_bytes.at(address - g_address) = value;
}

void SetFuzzDisabledOptimizations(uint64_t mask) {
    g_disabled = mask;
}

} // namespace Shader::Test

namespace Shader {

uint64_t GuestMappedBytes(uint64_t address, uint64_t size) {
    if (address < g_address || address - g_address >= g_bytes.size()) {
        return 0;
    }
    // With 16 bytes at 0x1000, asking for 8 at 0x100C gives 4.
    const uint64_t left = g_bytes.size() - (address - g_address);
    return size < left ? size : left;
}

void ReadGuestBytes(uint64_t address, void* out, uint64_t size) {
    // Only mapped bytes are ever asked for: anything else is a finding.
    if (GuestMappedBytes(address, size) < size) {
        __builtin_trap();
    }
    std::memcpy(out, g_bytes.data() + (address - g_address), size);
}

bool GuestBytesEqual(uint64_t address, const void* bytes, uint64_t size) {
    // Zero bytes compare equal at any address, mapped or not.
    return GuestMappedBytes(address, size) == size &&
           (size == 0 || std::memcmp(bytes, g_bytes.data() + (address - g_address), size) == 0);
}

uint64_t GuestDisabledOptimizations() {
    return g_disabled;
}

} // namespace Shader
