#pragma once
// The system's cryptographic random source.
#include <cstddef>

namespace Platform {

// Fills the buffer from the system's preferred cryptographic generator; false on failure.
bool FillRandomBytes(void* buffer, size_t size);

} // namespace Platform
