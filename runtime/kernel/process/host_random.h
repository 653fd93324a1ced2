#pragma once
// Random bytes from the system's cryptographic generator.
#include <cstddef>

// Fills the buffer in pieces of at most 0x10000000 bytes: 0, or -1 at the first failure.
int fill_random(void* buffer, size_t size);
