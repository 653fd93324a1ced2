#pragma once
// Served by the direct-memory module (runtime/kernel/memory) for the failure messages of
// this folder.
#include <cstdint>

// Sum of the sizes of the direct blocks in use.
uint64_t memory_live_direct_bytes();

// The process-wide limiter of "... failed ..., direct memory in use=..." lines: true for
// the first 16 asks of the run.
bool memory_failure_message_allowed();
