#pragma once
// The built-in shader programs the embedded-shader exports bind, and their one copy in guest
// memory: each program 256-byte aligned below 2^40, directly followed by its binary-information
// block, in pages the GPU side's guest-memory checks count as mapped.
#include <cstddef>
#include <cstdint>
#include <span>

namespace Libraries::GnmDriver {

enum class BuiltinProgramId : uint8_t { Vs0, Ps0, Ps1 };
inline constexpr size_t kBuiltinProgramCount = 3;

struct BuiltinProgram {
    std::span<const uint32_t> code; // GCN machine words in program order
    uint32_t info_low_bits;         // bits 0-9 of the block's length word
    uint64_t hash;
};

const BuiltinProgram& GetBuiltinProgram(BuiltinProgramId id);

// The 32-byte binary-information block that follows a program.
inline constexpr size_t kBinaryInfoBytes = 32;

// Guest address of each program's copy, placed on the first call (a racing caller waits);
// null after logging the reason when the guest memory could not be had (a later call tries
// again).
struct BuiltinProgramAddresses {
    uint64_t address[kBuiltinProgramCount];
};
const BuiltinProgramAddresses* PlaceBuiltinPrograms();

// Forgets the copy (tests that throw the guest memory away); the next call places it anew.
void ForgetBuiltinProgramsForTesting();

} // namespace Libraries::GnmDriver
