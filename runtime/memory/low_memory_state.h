#pragma once
// The two low areas and their cursors, shared by the low map and the low allocator.
#include <cstdint>

#include "platform/virtual_memory.h"

struct LowArea {
    uint64_t start;
    uint64_t end;
    uint64_t cursor;
};

struct LowAreas {
    LowArea map{0x800000000ull, 0xF00000000ull, 0x800000000ull};
    LowArea handles{0xF00000000ull, 0x1000000000ull, 0xF00000000ull};
};

LowAreas& low_areas();

// Places size bytes at the area's cursor, under the exclusive guest-memory lock. Each
// try moves the cursor by size + 64 KiB, so placements never touch and an occupied
// address is skipped by the same step. 0 when nothing fits below the area's end.
uint64_t place_at_cursor(LowArea& area, uint64_t size, Platform::HostProtection protection);
