#pragma once
// Stand-ins for services of modules that do not exist yet; each says what replaces it.
#include <cstdint>

// Live direct-memory bytes for failure messages; 0 until the direct-memory module
// provides its counter.
uint64_t memory_live_direct_bytes();

// The direct-memory module's limiter of repeated failure messages; allows every
// message until that module exists.
bool memory_failure_message_allowed();
