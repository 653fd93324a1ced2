#pragma once
// Guest counting semaphores, named by 32-bit ids that are never reused. Counts are handed to
// waiters in arrival order by the signal itself, so a woken waiter never competes again.
#include <cstddef>
#include <cstdint>

#include "platform/host_sync.h"
#include "runtime/binder/library_table.h"
#include "runtime/kernel/threads/kernel_error.h"

// One blocked wait, on the waiting thread's stack.
struct SemaphoreWaiter {
    int32_t wanted;
    uint32_t result_code; // 0 success, else the error to return
    uint32_t woken;
    Platform::HostCond wake;
    SemaphoreWaiter* next;
};

struct GuestSemaphore {
    uint32_t id;
    uint32_t attributes; // stored only
    int32_t count;
    int32_t initial_count;
    int32_t max_count;
    uint32_t waiter_count;
    uint32_t deleted;
    SemaphoreWaiter* waiters; // arrival order
    GuestSemaphore* next;
};

namespace libkernel {

int32_t sceKernelCreateSema(uint32_t* id, const char* name, uint32_t attributes, int32_t initial,
                            int32_t maximum, const void* option);
int32_t sceKernelWaitSema(uint32_t id, int32_t wanted, uint32_t* timeout);
int32_t sceKernelPollSema(uint32_t id, int32_t wanted);
int32_t sceKernelSignalSema(uint32_t id, int32_t count);
int32_t sceKernelDeleteSema(uint32_t id);

} // namespace libkernel

enum class SemaphoreCounter { Created, Deleted, Acquired, Signals, Timeouts, Count };
uint64_t semaphore_counter(SemaphoreCounter counter);
// Count and blocked waiters of a live semaphore; false when no semaphore has the id.
bool semaphore_state(uint32_t id, int32_t* count, uint32_t* waiters);
// Tests start the id sequence elsewhere (the sequence's end is otherwise 4 billion calls away).
void semaphore_set_next_id_for_test(uint32_t next_id);

void* lookup_semaphore_natives(const char* import_name);
const LibraryTableRow* semaphore_native_table(size_t* count);
void print_semaphore_statistics();
