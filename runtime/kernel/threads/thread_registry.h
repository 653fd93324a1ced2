#pragma once
// The process-wide registry of guest thread records and attribute objects.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/kernel/threads/guest_thread.h"

struct ThreadRegistry {
    std::mutex mutex;
    GuestThread* threads = nullptr;        // newest first
    GuestThreadAttr* attributes = nullptr; // newest first
    uint64_t created = 0;
    uint64_t exited = 0;
    uint64_t joined = 0;
    std::atomic<uint32_t> next_thread_id{0};
    std::atomic<uint64_t> guest_yields{0};
    std::atomic<uint64_t> zero_sleeps{0};
};

// Leaked on purpose: threads may still use it while the process exits.
ThreadRegistry& thread_registry();

// DUSKREND_THREAD_FRONT, read once.
bool thread_front_enabled();

// Pushes a record on the live-thread list (takes the registry).
void push_live_thread(GuestThread* record);
// True when the handle names a live record; moves it to the front when the switch is on.
// The caller holds the registry.
bool find_thread_locked(ThreadRegistry& registry, const GuestThread* handle);
// The same, taking the registry itself.
bool find_thread(const GuestThread* handle);
// True when the object is in the live-attribute list with its magic. The caller holds the
// registry.
bool find_attr_locked(ThreadRegistry& registry, const GuestThreadAttr* attr);

// 0 when the variable names a live attribute object, else the kernel EINVAL.
int32_t validate_attr_variable(GuestThreadAttr* const* variable);

// Switches that tests set directly; each reads the environment on first use otherwise.
void thread_front_set_for_test(bool on);
