#pragma once
// Blocking on a 32-bit word that another thread changes, straight in the kernel: no spin and no
// yield before the block (the standard library's atomic wait yields several times first).
#include <atomic>
#include <cstdint>

namespace Platform {

// Blocks while `word` holds `seen`; returns at once when it differs. May return early; callers
// re-test their condition.
void WaitWord(const std::atomic<uint32_t>& word, uint32_t seen);
// Wakes one thread blocked in WaitWord on `word`.
void WakeWordOne(const std::atomic<uint32_t>& word);
// Wakes every thread blocked in WaitWord on `word`.
void WakeWordAll(const std::atomic<uint32_t>& word);

} // namespace Platform
