// Static TLS, the TCB and the thread-environment block that gs addresses on guest threads.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/guest_tls.h"
#include "platform/thread.h"
#include "common/alignment.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/thread_internal.h"
#include "runtime/kernel/threads/thread_registry.h"
#include "runtime/memory/low_alloc.h"

namespace {

// The slot array of the thread-environment block starts at 0x1480, 64 slots of 8 bytes, as on
// the system the game's TCB loads were rewritten for. One slot is enough for the TCB.
constexpr uint64_t kTebSlotArrayOffset = 0x1480;
constexpr uint64_t kTebSlotCount = 64;
constexpr uint64_t kTebSize = kTebSlotArrayOffset + kTebSlotCount * 8;
constexpr uint64_t kTcbSlotIndex = 0;

struct TlsTemplate {
    uint64_t image = 0;
    uint64_t file_size = 0;
    uint64_t memory_size = 0;
    uint64_t alignment = 16;
};

TlsTemplate g_template;

// TCB word 1 points here for every thread.
alignas(16) uint64_t g_shared_zero_words[3] = {};

thread_local GuestThread* t_current = nullptr;
thread_local int32_t t_errno = 0;
thread_local uint8_t* t_environment = nullptr;
// The main thread keeps its block to the very end: guest exit handlers may run on it while the
// process exits.
thread_local bool t_keep_environment = false;

// Frees the block of a host thread that got a record on the side, when that thread ends.
// Created guest threads free theirs at the end of their body.
struct EnvironmentOwner {
    ~EnvironmentOwner() {
        if (!t_keep_environment) {
            release_thread_environment();
        }
    }
};
thread_local EnvironmentOwner t_environment_owner;

// Ends at once: other threads may still be running and using the runtime's static state.
[[noreturn]] void fail_allocation(const char* text) {
    std::fputs(text, stderr);
    exit_process_at_once(1);
}

// The calling thread's thread-environment block, made and installed as its gs base once.
uint8_t* thread_environment() {
    if (t_environment != nullptr) {
        return t_environment;
    }
    auto* block = static_cast<uint8_t*>(std::calloc(1, kTebSize));
    if (block == nullptr) {
        fail_allocation("Cannot allocate guest TLS\n");
    }
    if (!Platform::SetGuestSegmentBase(block)) {
        std::fprintf(stderr, "STOP: TlsSetValue failed (%lu)\n",
                     static_cast<unsigned long>(errno));
        exit_process_at_once(21);
    }
    t_environment = block;
    (void)&t_environment_owner; // constructs the owner, which registers its destructor
    return block;
}

} // namespace

uint64_t guest_tls_slot_offset() {
    return kTebSlotArrayOffset + 8 * kTcbSlotIndex;
}

void set_eboot_tls_template(uint64_t image, uint64_t file_size, uint64_t memory_size,
                            uint64_t alignment) {
    g_template.image = image;
    g_template.file_size = file_size;
    g_template.memory_size = memory_size;
    g_template.alignment = alignment == 0 ? 16 : alignment;
}

void install_guest_tls(GuestThread* record) {
    const TlsTemplate tls = g_template;
    const uint64_t aligned_size = align_up(tls.memory_size, tls.alignment);
    // Low blocks are 64-byte aligned; a stricter TLS alignment needs room to move the start up
    // so that both the block and the TCB above it are aligned.
    const uint64_t slack = tls.alignment > 64 ? tls.alignment : 0;
    auto* allocation =
        static_cast<uint8_t*>(runtime_low_alloc(aligned_size + kGuestTcbSize + slack));
    if (allocation == nullptr) {
        fail_allocation("Cannot allocate guest TLS\n");
    }
    auto* block = reinterpret_cast<uint8_t*>(
        align_up(reinterpret_cast<uint64_t>(allocation), tls.alignment > 64 ? tls.alignment : 1));
    std::memset(block, 0, aligned_size + kGuestTcbSize);
    if (tls.file_size != 0 && tls.image != 0) {
        std::memcpy(block, reinterpret_cast<const void*>(tls.image), tls.file_size);
    }
    auto* tcb = reinterpret_cast<uint64_t*>(block + aligned_size);
    tcb[0] = reinterpret_cast<uint64_t>(tcb);
    tcb[1] = reinterpret_cast<uint64_t>(g_shared_zero_words);
    tcb[2] = reinterpret_cast<uint64_t>(record);
    record->tls_block = reinterpret_cast<uint64_t>(block);
    record->tcb = reinterpret_cast<uint64_t>(tcb);

    uint64_t low = 0;
    uint64_t size = 0;
    if (Platform::CurrentThreadStack(&low, &size)) {
        record->stack_low = low;
        record->stack_size = size;
    }
    record->thread_handle = Platform::CurrentThreadSystemId();

    uint8_t* environment = thread_environment();
    std::memcpy(environment + guest_tls_slot_offset(), &record->tcb, sizeof(uint64_t));
    t_current = record;
}

void release_thread_environment() {
    if (t_environment == nullptr) {
        return;
    }
    Platform::SetGuestSegmentBase(nullptr);
    std::free(t_environment);
    t_environment = nullptr;
}

GuestThread* current_guest_thread_if_any() {
    return t_current;
}

GuestThread* current_guest_thread() {
    if (t_current != nullptr) {
        return t_current;
    }
    auto* record = static_cast<GuestThread*>(runtime_low_alloc(sizeof(GuestThread)));
    if (record == nullptr) {
        fail_allocation("Cannot allocate guest thread\n");
    }
    std::memset(record, 0, sizeof(GuestThread));
    fill_record_defaults(record);
    record->thread_id = next_guest_thread_id();
    record->host_thread = Platform::CurrentHostThread();
    record->host_owned = 1;
    std::strcpy(record->name, "host");
    install_guest_tls(record);
    push_live_thread(record);
    return record;
}

int32_t* errno_location() {
    return &t_errno;
}

void register_main_thread() {
    t_keep_environment = true;
    GuestThread* record = current_guest_thread();
    {
        std::lock_guard lock(thread_registry().mutex);
        std::strcpy(record->name, "main");
    }
    apply_thread_name("main");
}

void set_guest_fp_control() {
    // Flush-to-zero and denormals-are-zero, all exceptions masked, round to nearest; x87 with
    // all exceptions masked, 64-bit precision: what the game's code was built to expect.
    const uint32_t mxcsr = 0x9FC0;
    const uint16_t x87 = 0x037F;
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
    __asm__ volatile("fldcw %0" : : "m"(x87));
}

void name_host_thread(const char* name) {
    GuestThread* record = current_guest_thread();
    const char* text = name == nullptr ? "host" : name;
    std::lock_guard lock(thread_registry().mutex);
    copy_thread_name(record, text);
}

void apply_thread_name(const char* name) {
    Platform::SetCurrentThreadName(name == nullptr ? "" : name);
}

void set_guest_stack_bounds(uint64_t low, uint64_t size) {
    GuestThread* record = current_guest_thread();
    record->stack_low = low;
    record->stack_size = size;
}

void copy_thread_name(GuestThread* record, const char* name) {
    std::memset(record->name, 0, sizeof(record->name));
    std::strncpy(record->name, name, sizeof(record->name) - 1);
}
