#pragma once

// Guest code reads its thread-control block with `mov rax, gs:[0]`. On the host gs addresses
// the thread's pseudo-TEB, whose TLS slot holds the TCB address, so each such load is rewritten
// to read that slot instead.

#include <cstdint>
#include <vector>

struct BootSegment;

// The TEB offset of TLS slot `slot` (below 64): the inline slot array starts at 0x1480.
inline constexpr uint32_t teb_tls_slot_offset(uint32_t slot) {
    return 0x1480 + 8 * slot;
}

// Rewrites the displacement of every `65 48 8B 04 25 00 00 00 00` wholly inside an executable
// segment to `slot_offset`; returns how many were rewritten. The image must be writable.
uint64_t redirect_tcb_loads(uint8_t* image_base, const std::vector<BootSegment>& segments,
                            uint32_t slot_offset);
