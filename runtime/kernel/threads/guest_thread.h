#pragma once
// Guest thread records, attribute objects, static TLS and the thread-environment slot through
// which guest code finds its thread control block. Records live below 1 TiB (the game keeps
// them in narrow fields) and are never freed, so a handle stays valid for the whole process.
#include <cstddef>
#include <cstdint>

#include "runtime/kernel/context/saved_context.h"

constexpr uint32_t kGuestThreadAttrMagic = 0x41545452; // bytes "RTTA"
constexpr uint64_t kDefaultGuestStackSize = 0x100000;
constexpr uint64_t kMinGuestStackSize = 0x4000;
constexpr uint64_t kMinHostStackSize = 0x10000;
constexpr uint64_t kHostStackReserve = 0x40000;
constexpr int32_t kDefaultGuestPriority = 700;
constexpr uint64_t kDefaultAffinityMask = 0x7f;
constexpr size_t kGuestThreadNameSize = 32;
constexpr uint64_t kGuestTcbSize = 256;

// Guest-visible; field order and widths are the game's.
struct GuestThreadAttr {
    uint32_t magic;
    uint32_t detach_state;
    uint32_t sched_policy;
    int32_t priority;
    uint32_t inherit_sched;
    uint32_t reserved;
    uint64_t stack_size;
    uint64_t guard_size;
    uint64_t affinity_mask;
    uint64_t stack_addr;
    GuestThreadAttr* next;
};
static_assert(sizeof(GuestThreadAttr) == 64);
static_assert(offsetof(GuestThreadAttr, stack_size) == 24);

struct GuestThread {
    uint64_t tcb;
    uint64_t tls_block;
    uint64_t host_thread;
    uint64_t entry;
    uint64_t entry_arg;
    uint64_t exit_value;
    GuestThreadAttr attr;
    char name[kGuestThreadNameSize];
    uint32_t detached;
    uint32_t exited;
    uint32_t joined;
    uint32_t host_owned;
    uint32_t thread_id;
    uint32_t reserved;
    uint64_t stack_low;
    uint64_t stack_size;
    uint64_t thread_handle; // the host's id of the running thread; 0 once it ended
    SavedContext exit_context;
    GuestThread* next;
};
static_assert(offsetof(GuestThread, attr) == 48);
static_assert(offsetof(GuestThread, name) == 112);
static_assert(offsetof(GuestThread, thread_id) == 160);
static_assert(offsetof(GuestThread, exit_context) == 192);
static_assert(offsetof(GuestThread, next) == 448);

using GuestThreadEntry = uint64_t (*)(uint64_t argument);

// The calling thread's record, made (host-owned, named "host") on first use.
GuestThread* current_guest_thread();
// The calling thread's record or null, without making one.
GuestThread* current_guest_thread_if_any();
// The calling thread's errno cell.
int32_t* errno_location();

// TLS block, TCB, thread-environment slot and the runtime's own pointer for the calling thread.
void install_guest_tls(GuestThread* record);
// Offset of the TCB slot in the thread-environment block that gs addresses.
uint64_t guest_tls_slot_offset();
// The eboot's TLS image; alignment 0 means 16.
void set_eboot_tls_template(uint64_t image, uint64_t file_size, uint64_t memory_size,
                            uint64_t alignment);
// Record for the calling (main) thread, named "main".
void register_main_thread();
// MXCSR 0x9FC0 and x87 control word 0x037F on the calling thread.
void set_guest_fp_control();
// Sets the caller's record name ("host" for null); the host thread's name is not changed.
void name_host_thread(const char* name);
// Names the calling host thread.
void apply_thread_name(const char* name);
void set_guest_stack_bounds(uint64_t low, uint64_t size);
// The body of every created guest thread.
void* guest_thread_start(void* record);
// Kind 0: guest yields; any other kind: zero-length sleeps.
void count_yield(int kind);
void start_cpu_session_clock();
void print_thread_statistics();

// Ids 1, 2, ... shared by created and host records.
uint32_t next_guest_thread_id();
// Fills a record's embedded attributes with the defaults of a thread made without attributes.
void fill_record_defaults(GuestThread* record);
