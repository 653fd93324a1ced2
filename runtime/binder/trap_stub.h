#pragma once

// The 32-byte trap stub of an import that nothing provides:
//   48 89 FE              mov rsi, rdi          ; the game's first argument becomes the second
//   BF <index:32>         mov edi, index
//   48 B8 <trap:64>       movabs rax, trap
//   FF E0                 jmp rax               ; a jump, so the trap sees the game's return address
//   12 zero bytes

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTrapStubSize = 32;
inline constexpr size_t kTrapStubCodeSize = 20;

void write_trap_stub(uint8_t* slot, uint32_t import_index, uint64_t trap_address);
