#pragma once
// Stand-ins for services of modules that do not exist yet; each says what replaces it.
#include <cstdint>

// The runtime core's verbose switch (DUSKREND_VERBOSE on for a leading '1', read once);
// to be replaced by verbose_enabled of the process-services module.
bool memory_verbose_enabled();

// Live direct-memory bytes for failure messages; 0 until the direct-memory module
// provides its counter.
uint64_t memory_live_direct_bytes();

// The direct-memory module's limiter of repeated failure messages; allows every
// message until that module exists.
bool memory_failure_message_allowed();
