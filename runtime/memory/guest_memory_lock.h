#pragma once
// The one lock of guest memory: a reader-writer lock, re-entrant per thread in both
// modes. memory_generation is odd exactly while some thread holds it exclusively and
// changes with every exclusive section, so per-thread caches compare it to know they
// are stale. A thread that holds the lock only shared must not ask for it exclusively.
#include <cstdint>

void lock_guest_memory_exclusive();
void unlock_guest_memory_exclusive();
void lock_guest_memory_shared();
void unlock_guest_memory_shared();

uint64_t memory_generation();
// True when the calling thread holds the lock exclusively.
bool guest_memory_held_exclusive();
// True when the calling thread holds the lock in either mode.
bool guest_memory_held();
// How often the calling thread has taken the lock, in either mode (nested holds not counted).
uint64_t guest_memory_lock_takes();

struct GuestMemoryExclusive {
    GuestMemoryExclusive() { lock_guest_memory_exclusive(); }
    ~GuestMemoryExclusive() { unlock_guest_memory_exclusive(); }
    GuestMemoryExclusive(const GuestMemoryExclusive&) = delete;
    GuestMemoryExclusive& operator=(const GuestMemoryExclusive&) = delete;
};

struct GuestMemoryShared {
    GuestMemoryShared() { lock_guest_memory_shared(); }
    ~GuestMemoryShared() { unlock_guest_memory_shared(); }
    GuestMemoryShared(const GuestMemoryShared&) = delete;
    GuestMemoryShared& operator=(const GuestMemoryShared&) = delete;
};
