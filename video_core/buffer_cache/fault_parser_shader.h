#pragma once
// The compute program that collects the set bits of the fault buffer into a download slot.
#include <cstdint>
#include <vector>

namespace VideoCore {

// One invocation per u32 word of `word_count` fault-buffer words (64 per group): the word is
// read and cleared, and each set bit's page address (page << page_bits, as two u32 halves) goes
// to the slot after an atomic count in slot word 0; at `max_faults` the invocation stops.
std::vector<uint32_t> FaultParserSpirv(uint32_t page_bits, uint32_t max_faults, uint64_t word_count);

} // namespace VideoCore
