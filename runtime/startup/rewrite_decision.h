#pragma once

// Whether and how the instruction-set rewrite runs, from DUSKREND_ISA_REWRITE and the mask of
// optional instruction sets this CPU lacks.

#include <cstdint>

// Every site is rewritten, whatever the CPU has.
inline constexpr uint64_t kIsaRewriteForced = ~uint64_t{0};

// Exactly "0": off (0). Exactly "1": forced. Anything else, or unset (nullptr): the missing
// mask, so the rewrite covers just what this CPU lacks.
uint64_t isa_rewrite_mode(const char* env_value, uint64_t missing_mask);
