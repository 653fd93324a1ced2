/*
 * Keeps the process-wide lists that decide whether a thread or attribute pointer from the guest is
 * valid. Pointers are searched for by address, so an unknown one is compared but not dereferenced.
 * The functions ending in _locked need registry.mutex held by the caller. find_thread,
 * push_live_thread and validate_attr_variable lock it themselves, and as std::mutex is not
 * recursive they must not be called with it held.
 */
#include "runtime/kernel/threads/thread_registry.h"

#include <cstdlib>

#include "runtime/kernel/threads/kernel_error.h"

namespace {

// -1 means no override; 0 and 1 force the switch off or on.
std::atomic<int> g_front_override{-1};

} // namespace

ThreadRegistry& thread_registry() {
    static auto* registry = new ThreadRegistry;
    return *registry;
}

bool thread_front_enabled() {
    const int forced = g_front_override.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return forced != 0;
    }
    // Only a value that starts with '0' turns the switch off; unset or "1" leaves it on.
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_THREAD_FRONT");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

void thread_front_set_for_test(bool on) {
    g_front_override.store(on ? 1 : 0, std::memory_order_relaxed);
}

uint32_t next_guest_thread_id() {
    // fetch_add returns the old value, so the first id is 1.
    return thread_registry().next_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

void fill_record_defaults(GuestThread* record) {
    GuestThreadAttr& attr = record->attr;
    attr.magic = kGuestThreadAttrMagic;
    attr.detach_state = 0;
    attr.sched_policy = 1;
    attr.priority = kDefaultGuestPriority;
    attr.inherit_sched = 0;
    attr.stack_size = kDefaultGuestStackSize;
    attr.guard_size = 0;
    attr.affinity_mask = kDefaultAffinityMask;
    attr.stack_addr = 0;
    attr.next = nullptr;
}

void push_live_thread(GuestThread* record) {
    ThreadRegistry& registry = thread_registry();
    std::lock_guard lock(registry.mutex);
    record->next = registry.threads;
    registry.threads = record;
}

bool find_thread_locked(ThreadRegistry& registry, const GuestThread* handle) {
    if (handle == nullptr) {
        return false;
    }
    GuestThread* previous = nullptr;
    for (GuestThread* record = registry.threads; record != nullptr; record = record->next) {
        if (record != handle) {
            previous = record;
            continue;
        }
        // Moving the record to the head makes the next lookup of the same handle end at once: A,
        // B, C becomes C, A, B after a search for C. Lookups can thus rewrite the list, which is
        // why even they need the lock.
        if (previous != nullptr && thread_front_enabled()) {
            previous->next = record->next;
            record->next = registry.threads;
            registry.threads = record;
        }
        return true;
    }
    return false;
}

bool find_thread(const GuestThread* handle) {
    ThreadRegistry& registry = thread_registry();
    std::lock_guard lock(registry.mutex);
    return find_thread_locked(registry, handle);
}

bool find_attr_locked(ThreadRegistry& registry, const GuestThreadAttr* attr) {
    for (const GuestThreadAttr* live = registry.attributes; live != nullptr; live = live->next) {
        if (live == attr) {
            // An address match settles the search, so a wrong magic fails without looking further.
            return live->magic == kGuestThreadAttrMagic;
        }
    }
    return false;
}

int32_t validate_attr_variable(GuestThreadAttr* const* variable) {
    if (variable == nullptr || *variable == nullptr) {
        return kKernelEINVAL;
    }
    ThreadRegistry& registry = thread_registry();
    std::lock_guard lock(registry.mutex);
    return find_attr_locked(registry, *variable) ? 0 : kKernelEINVAL;
}
