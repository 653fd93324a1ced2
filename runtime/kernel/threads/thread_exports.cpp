// Thread creation, join, detach, exit and the per-thread getters and setters.

#include "runtime/kernel/threads/thread_exports.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/guest_tls.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/kernel/threads/thread_internal.h"
#include "runtime/kernel/threads/thread_registry.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "runtime/memory/low_alloc.h"

namespace {

// The creator publishes the host id only after the host thread exists, while the handle is
// visible to other threads before that; a join or detach that races the creation waits here.
Platform::HostThreadId host_thread_of(GuestThread* record) {
    // A host_thread of 0 means not yet published. The acquire loads pair with the release store in
    // scePthreadCreate.
    std::atomic_ref<uint64_t> published(record->host_thread);
    uint64_t host = published.load(std::memory_order_acquire);
    while (host == 0) {
        note_wait_sleep();
        published.wait(0, std::memory_order_acquire);
        host = published.load(std::memory_order_acquire);
    }
    return host;
}

// `text` is a printf format that must consume exactly one int. The process then ends with exit
// code 21.
[[noreturn]] void stop(const char* text, int value) {
    std::fprintf(stderr, text, value);
    exit_process_at_once(21);
}

} // namespace

namespace libkernel {

GuestThread* scePthreadSelf() {
    return current_guest_thread();
}

// Returns the address of the error number, so the caller can both read and write it.
int32_t* error_cell() {
    return errno_location();
}

// Builds the record, puts it on the live list, hands out the handle and only then starts the host
// thread. The new thread can therefore look itself up at once. The one field that may still lag
// behind is host_thread, which host_thread_of waits for.
int32_t scePthreadCreate(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                         uint64_t argument, const char* name) {
    if (thread == nullptr || entry == 0) {
        return kKernelEINVAL;
    }
    if (attr != nullptr) {
        if (const int32_t error = validate_attr_variable(attr); error != 0) {
            return error;
        }
    }
    auto* record = static_cast<GuestThread*>(runtime_low_alloc(sizeof(GuestThread)));
    if (record == nullptr) {
        return kKernelENOMEM;
    }
    // Zeroing matters beyond the defaults: host_thread must start at 0 to read as unpublished, and
    // exited, joined and host_owned must start clear.
    std::memset(record, 0, sizeof(GuestThread));
    fill_record_defaults(record);
    record->thread_id = next_guest_thread_id();
    if (attr != nullptr) {
        // The caller may destroy its object at once: the thread keeps its own copy.
        record->attr = **attr;
        // The copied link belongs to the registry's attribute list, and this private copy is not
        // on that list.
        record->attr.next = nullptr;
        record->detached = record->attr.detach_state;
    }
    record->entry = entry;
    record->entry_arg = argument;
    copy_thread_name(record, name != nullptr ? name : "guest");

    // A request below the host minimum is raised to it, while attr.stack_size keeps the requested
    // value.
    const uint64_t stack =
        record->attr.stack_size > kMinHostStackSize ? record->attr.stack_size : kMinHostStackSize;
    push_live_thread(record);
    *thread = record;
    Platform::HostThreadId host = 0;
    // Saturate: a size near 2^64 must not wrap into a small host stack.
    const uint64_t host_stack =
        stack > UINT64_MAX - kHostStackReserve ? UINT64_MAX : stack + kHostStackReserve;
    // The handle is already visible to other threads, so a failure here ends the process instead
    // of returning an error.
    const int error = Platform::CreateHostThread(host_stack, guest_thread_start, record, &host);
    if (error != 0) {
        stop("STOP: host pthread_create failed: %d\n", error);
    }
    std::atomic_ref<uint64_t> published(record->host_thread);
    // Publishes the id before waking the waiters. All of them are woken because several threads
    // may be blocked in host_thread_of.
    published.store(host, std::memory_order_release);
    published.notify_all();
    if (record->detached == 1) {
        Platform::DetachHostThread(host);
    }
    {
        ThreadRegistry& registry = thread_registry();
        std::lock_guard lock(registry.mutex);
        registry.created += 1;
    }
    if (verbose_enabled()) {
        std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
                    static_cast<unsigned long long>(stack), record->attr.priority);
    }
    return 0;
}

// Claims the thread under the registry lock, then waits with the lock released. The ending thread
// needs the same lock in guest_thread_start to mark itself exited, so holding it across the wait
// would deadlock.
int32_t scePthreadJoin(GuestThread* thread, uint64_t* value) {
    ThreadRegistry& registry = thread_registry();
    {
        std::lock_guard lock(registry.mutex);
        if (!find_thread_locked(registry, thread) || thread->host_owned == 1) {
            return kKernelESRCH;
        }
        // A thread that waited for its own end would never wake.
        if (thread == current_guest_thread_if_any()) {
            return kKernelEDEADLK;
        }
        if (thread->detached == 1 || thread->joined == 1) {
            return kKernelEINVAL;
        }
        // Set before the wait, so a second joiner gets EINVAL and scePthreadDetach leaves the host
        // thread to this join.
        thread->joined = 1;
    }
    const uint64_t start = slow_wait_begin();
    const int error = Platform::JoinHostThread(host_thread_of(thread));
    slow_wait_report("thread join", start, thread->name, 0);
    if (error != 0) {
        stop("STOP: host pthread_join failed: %d\n", error);
    }
    // Read after the host join, when the thread can no longer change it.
    if (value != nullptr) {
        *value = thread->exit_value;
    }
    std::lock_guard lock(registry.mutex);
    registry.joined += 1;
    return 0;
}

// Decides under the lock but makes the host call after releasing it, because host_thread_of may
// sleep. The host thread is detached only when the record is not host-owned and no join has
// claimed it; in the other cases the record is just marked and 0 is returned.
int32_t scePthreadDetach(GuestThread* thread) {
    ThreadRegistry& registry = thread_registry();
    bool detach_host = false;
    {
        std::lock_guard lock(registry.mutex);
        if (!find_thread_locked(registry, thread)) {
            return kKernelESRCH;
        }
        if (thread->detached == 1) {
            return kKernelEINVAL;
        }
        thread->detached = 1;
        detach_host = thread->host_owned == 0 && thread->joined == 0;
    }
    if (detach_host) {
        Platform::DetachHostThread(host_thread_of(thread));
    }
    return 0;
}

// Stores the value and jumps back into guest_thread_start, where save_context then yields a
// non-zero result. The entry call is skipped and the usual teardown runs. On a host-owned thread
// the process stops instead.
void scePthreadExit(uint64_t value) {
    GuestThread* record = current_guest_thread();
    if (record->host_owned == 1) {
        std::fputs("STOP: pthread_exit on host-owned/main thread\n", stderr);
        exit_process_at_once(21);
    }
    record->exit_value = value;
    restore_saved_context(&record->exit_context, 1);
}

int32_t scePthreadYield() {
    count_yield(0);
    Platform::YieldHostThread();
    return 0;
}

// The handle is checked before the output pointer, so when both are bad the result is ESRCH.
int32_t scePthreadGetprio(GuestThread* thread, int32_t* priority) {
    if (!find_thread(thread)) {
        return kKernelESRCH;
    }
    if (priority == nullptr) {
        return kKernelEINVAL;
    }
    *priority = thread->attr.priority;
    return 0;
}

// Changes the recorded value that scePthreadGetprio returns. The host priority is derived from it
// once, as the thread starts, so a later change does not reach the host.
int32_t scePthreadSetprio(GuestThread* thread, int32_t priority) {
    if (!find_thread(thread)) {
        return kKernelESRCH;
    }
    thread->attr.priority = priority;
    return 0;
}

int32_t scePthreadGetaffinity(GuestThread* thread, uint64_t* mask) {
    if (!find_thread(thread)) {
        return kKernelESRCH;
    }
    if (mask == nullptr) {
        return kKernelEINVAL;
    }
    *mask = thread->attr.affinity_mask;
    return 0;
}

// Only the record changes; no host affinity call is made.
int32_t scePthreadSetaffinity(GuestThread* thread, uint64_t mask) {
    if (!find_thread(thread)) {
        return kKernelESRCH;
    }
    thread->attr.affinity_mask = mask;
    return 0;
}

// Unlike scePthreadSetprio, this refuses a thread that has exited. The lock is held across the
// check and both stores, and thread exit is marked under the same lock, so the thread cannot
// become exited in between.
int32_t scePthreadSetschedparam(GuestThread* thread, int32_t policy, const int32_t* param) {
    if (thread == nullptr || param == nullptr) {
        return kKernelEINVAL;
    }
    ThreadRegistry& registry = thread_registry();
    std::lock_guard lock(registry.mutex);
    if (!find_thread_locked(registry, thread) || thread->exited == 1) {
        return kKernelESRCH;
    }
    thread->attr.sched_policy = static_cast<uint32_t>(policy);
    thread->attr.priority = *param;
    return 0;
}

int32_t scePthreadEqual(GuestThread* a, GuestThread* b) {
    return a == b ? 1 : 0;
}

int32_t scePthreadGetthreadid() {
    return static_cast<int32_t>(current_guest_thread()->thread_id);
}

int32_t pthread_create_name_np(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                               uint64_t argument, const char* name) {
    return posix_result(scePthreadCreate(thread, attr, entry, argument, name));
}

// A null name makes scePthreadCreate use "guest".
int32_t pthread_create(GuestThread** thread, GuestThreadAttr** attr, uint64_t entry,
                       uint64_t argument) {
    return posix_result(scePthreadCreate(thread, attr, entry, argument, nullptr));
}

int32_t pthread_join(GuestThread* thread, uint64_t* value) {
    return posix_result(scePthreadJoin(thread, value));
}

} // namespace libkernel

// Kind 0 counts a guest yield and any other value a zero sleep. Relaxed order is enough because
// the counters guard no other data.
void count_yield(int kind) {
    ThreadRegistry& registry = thread_registry();
    (kind == 0 ? registry.guest_yields : registry.zero_sleeps)
        .fetch_add(1, std::memory_order_relaxed);
}
