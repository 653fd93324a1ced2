#pragma once
// Guest event flags: 64-bit patterns on which threads wait for all or any of a set of bits.
// Flags live in low memory and the game's handle is the flag's address; every handle is checked
// against the live list before use. All state of all flags is guarded by one registry mutex.
#include <cstddef>
#include <cstdint>

#include "platform/host_sync.h"
#include "runtime/binder/library_table.h"
#include "runtime/kernel/threads/kernel_error.h"

constexpr size_t kEventFlagNameSize = 32;
constexpr uint32_t kEventFlagMultipleWaiters = 0x20;  // attribute: several waiters at once
constexpr uint32_t kEventFlagWaitAll = 0x01;
constexpr uint32_t kEventFlagWaitAny = 0x02;
constexpr uint32_t kEventFlagClearAll = 0x10;
constexpr uint32_t kEventFlagClearWanted = 0x20;

// One blocked wait, on the waiting thread's stack.
struct EventFlagWaiter {
    uint64_t wanted;
    uint64_t result_pattern;
    uint32_t wait_mode;
    uint32_t result_code; // 0 while waiting, 1 when a set satisfied it, else the error to return
    Platform::HostCond wake;
    EventFlagWaiter* next;
};

// Guest-visible; field order is the game's.
struct GuestEventFlag {
    uint64_t pattern;
    uint32_t attributes;
    uint32_t waiter_count;
    uint32_t deleted;
    uint32_t reserved;
    EventFlagWaiter* waiters; // arrival order
    GuestEventFlag* next;
    char name[kEventFlagNameSize];
};

namespace libkernel {

int32_t sceKernelCreateEventFlag(GuestEventFlag** out, const char* name, uint32_t attributes,
                                 uint64_t initial_pattern, const void* option);
int32_t sceKernelDeleteEventFlag(GuestEventFlag* flag);
int32_t sceKernelWaitEventFlag(GuestEventFlag* flag, uint64_t wanted, uint32_t mode,
                               uint64_t* result_pattern, uint32_t* timeout);
int32_t sceKernelSetEventFlag(GuestEventFlag* flag, uint64_t bits);

} // namespace libkernel

enum class EventFlagCounter { Created, Deleted, BlockingWaits, Sets, Timeouts, Count };
uint64_t event_flag_counter(EventFlagCounter counter);
// The number of threads blocked on a live flag (tests wait for a waiter to arrive with it).
uint32_t event_flag_waiters(GuestEventFlag* flag);

void* lookup_event_flag_natives(const char* import_name);
const LibraryTableRow* event_flag_native_table(size_t* count);
void print_event_flag_statistics();
