#pragma once

// The effective runtime capabilities of the boot image and the guest stack canary they decide.

#include <cstdint>

// Stores the capabilities; with bit 0 set draws the stack canary from the system's
// cryptographic random source ("Cannot initialize stack canary" and exit code 1 on failure).
void set_runtime_capabilities(uint64_t capabilities);
uint64_t runtime_capabilities();

// The 64-bit object the data import __stack_chk_guard points at; 0 unless bit 0 is set.
uint64_t* guest_stack_canary_address();

// The canary from two random 32-bit halves: low half first, lowest byte cleared so a string
// overrun that copies a terminating NUL still cannot reproduce it.
inline uint64_t compose_stack_canary(uint32_t low, uint32_t high) {
    return ((static_cast<uint64_t>(high) << 32) | low) & ~uint64_t{0xFF};
}
