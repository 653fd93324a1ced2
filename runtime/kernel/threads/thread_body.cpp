// The body of every created guest thread.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/exceptions.h"
#include "platform/thread.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/thread_internal.h"
#include "runtime/kernel/threads/thread_registry.h"

namespace {

// The name is tested first and beats the number: "WorkerThread3" with priority 300 matches on its
// first 12 characters and gets BelowNormal. For other names a priority of 399 gives AboveNormal,
// while 400 or more leaves the host priority alone.
void apply_guest_priority(const GuestThread* record) {
    Platform::ThreadPriority priority = Platform::ThreadPriority::Normal;
    if (std::strncmp(record->name, "WorkerThread", 12) == 0) {
        priority = Platform::ThreadPriority::BelowNormal;
    } else if (record->attr.priority < 400) {
        priority = Platform::ThreadPriority::AboveNormal;
    } else {
        return;
    }
    // A refused change is only logged; the thread still runs.
    if (!Platform::SetCurrentThreadPriority(priority)) {
        std::printf("Runtime: cannot change the priority of '%s' (%lu)\n", record->name,
                    static_cast<unsigned long>(errno));
    }
}

} // namespace

void* guest_thread_start(void* argument) {
    GuestThread* const record = static_cast<GuestThread*>(argument);
    set_guest_fp_control();
    Platform::EnsureFaultStack();  // a guest stack overflow still gets its fault report
    install_guest_tls(record);
    apply_thread_name(record->name);
    apply_guest_priority(record);

    // scePthreadExit comes back here through the saved context, with exit_value already set.
    if (save_context(&record->exit_context) == 0) {
        const auto entry = reinterpret_cast<GuestThreadEntry>(record->entry);
        record->exit_value = entry(record->entry_arg);
    }

    // Key destructors run while the module TLS and the thread environment still exist. The two
    // releases come last because no guest code may run after them.
    run_key_destructors();
    {
        ThreadRegistry& registry = thread_registry();
        std::lock_guard lock(registry.mutex);
        record->exited = 1;
        registry.exited += 1;
        // The record is not freed here: scePthreadJoin reads exit_value from it after the host
        // thread has ended.
        record->thread_handle = 0;
    }
    release_module_tls();
    release_thread_environment();
    return reinterpret_cast<void*>(record->exit_value);
}
