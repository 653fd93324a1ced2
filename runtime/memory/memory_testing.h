#pragma once
// Hooks for unit tests only: they throw away the process-wide state of this folder.
#include <cstdint>

// Gives back the reservation, the backing section and its host view, empties every
// table and switch, and moves the range to [base, end) for the next reservation.
void guest_memory_reset_for_test(uint64_t base, uint64_t end);

// Fresh low allocator over the given areas (blocks given out before are abandoned).
void low_memory_reset_for_test(uint64_t map_start, uint64_t map_end, uint64_t handles_start,
                               uint64_t handles_end);
