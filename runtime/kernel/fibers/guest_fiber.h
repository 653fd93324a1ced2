#pragma once
// Cooperative fibers: guest code on stacks of its own, switched inside the fiber exports on
// whichever host thread calls them. The record lives in the game's 128-byte fiber object.
#include <cstddef>
#include <cstdint>

#include "runtime/binder/library_table.h"

constexpr uint32_t kFiberMagic = 0xdef1649c;
constexpr uint32_t kFiberMagic2 = 0xb37592a0;
constexpr size_t kFiberNameSize = 32;
constexpr uint64_t kFiberDefaultStackSize = 0x40000;
constexpr uint64_t kFiberMinContextSize = 512;

constexpr uint32_t kFiberStateInitialized = 0;
constexpr uint32_t kFiberStateRunning = 1;
constexpr uint32_t kFiberStateSuspended = 2;

// Results of the fiber library.
constexpr int32_t kFiberErrorNull = static_cast<int32_t>(0x80590001);
constexpr int32_t kFiberErrorAlignment = static_cast<int32_t>(0x80590002);
constexpr int32_t kFiberErrorRange = static_cast<int32_t>(0x80590003);
constexpr int32_t kFiberErrorInvalid = static_cast<int32_t>(0x80590004);
constexpr int32_t kFiberErrorPermission = static_cast<int32_t>(0x80590005);
constexpr int32_t kFiberErrorState = static_cast<int32_t>(0x80590006);

// Guest-visible; field order and widths are the game's.
struct GuestFiber {
    uint32_t magic;
    uint32_t state;
    uint64_t entry; // void (*)(u64 arg_on_initialize, u64 arg_on_run), never returns
    uint64_t arg_on_initialize;
    uint64_t context_addr;
    uint64_t context_size;
    char name[kFiberNameSize];
    uint64_t stack_base;
    uint64_t stack_size;
    uint64_t saved_sp;
    uint64_t arg_on_run;
    uint64_t resume_slot; // where the next value handed to this suspended fiber goes, or 0
    uint8_t reserved[12];
    uint32_t magic2;
};
static_assert(sizeof(GuestFiber) == 128);
static_assert(offsetof(GuestFiber, name) == 40);
static_assert(offsetof(GuestFiber, saved_sp) == 88);
static_assert(offsetof(GuestFiber, magic2) == 124);

namespace libSceFiber {

int32_t _sceFiberInitializeImpl(GuestFiber* fiber, const char* name, uint64_t entry,
                                uint64_t arg_on_initialize, void* context, uint64_t context_size,
                                const void* option, uint32_t build_version);
int32_t sceFiberFinalize(GuestFiber* fiber);
int32_t sceFiberRun(GuestFiber* fiber, uint64_t value, uint64_t* returned);
int32_t sceFiberSwitch(GuestFiber* fiber, uint64_t value, uint64_t* delivered);
int32_t sceFiberGetSelf(GuestFiber** out);
int32_t sceFiberReturnToThread(uint64_t value, uint64_t* delivered);

} // namespace libSceFiber

// Saves the callee-saved registers, MXCSR and the x87 control word on the current stack, writes
// the stack pointer to *save_slot and continues on new_sp, restoring the same from there.
extern "C" void fiber_switch_stacks(uint64_t* save_slot, uint64_t new_sp);
// Where a fiber's first switch lands: takes the fiber from r12 and calls fiber_entry.
extern "C" void fiber_entry_trampoline();
extern "C" [[noreturn]] void fiber_entry(GuestFiber* fiber);

void* lookup_fiber_natives(const char* import_name);
const LibraryTableRow* fiber_native_table(size_t* count);
