// The fiber exports. A switch happens inside the call: the caller's registers stay on its own
// stack until something switches back to it, possibly on another host thread.

#include <cstdio>
#include <cstring>

#include "common/alignment.h"
#include "runtime/crt/process_natives.h"
#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/kernel/threads/stack_bounds.h"
#include "runtime/memory/low_alloc.h"

namespace {

constexpr uint64_t kFirstFrameSize = 64;

// Per host thread: where the thread itself waits while fibers run on it.
struct FiberThreadState {
    uint64_t thread_sp;
    GuestFiber* current; // null while the thread runs its own stack
    uint64_t returned_value;
    StackBounds thread_bounds; // the thread's own record, put back when a fiber hands it back
};

thread_local FiberThreadState t_fiber_state{};

// A fiber that was suspended on one thread may resume on another, so the per-thread state is
// looked up again after every switch: the compiler must not keep the address of the old
// thread's copy across one. Out of line and with a barrier so that it is never merged.
[[gnu::noinline]] FiberThreadState* fiber_thread_state() {
    __asm__ volatile("" ::: "memory");
    return &t_fiber_state;
}

int32_t validate(const GuestFiber* fiber) {
    if (fiber == nullptr) {
        return kFiberErrorNull;
    }
    if ((reinterpret_cast<uint64_t>(fiber) & 7) != 0) {
        return kFiberErrorAlignment;
    }
    if (fiber->magic != kFiberMagic || fiber->magic2 != kFiberMagic2) {
        return kFiberErrorInvalid;
    }
    return 0;
}

// Delivers the value to the target and makes it the thread's running fiber.
void hand_value(FiberThreadState* state, GuestFiber* target, uint64_t value) {
    target->arg_on_run = value;
    if (target->resume_slot != 0) {
        *reinterpret_cast<uint64_t*>(target->resume_slot) = value;
        target->resume_slot = 0;
    }
    target->state = kFiberStateRunning;
    state->current = target;
    set_recorded_stack_bounds({target->stack_base + target->stack_size, target->stack_base});
}

} // namespace

extern "C" [[noreturn]] void fiber_entry(GuestFiber* fiber) {
    using Entry = void (*)(uint64_t, uint64_t);
    reinterpret_cast<Entry>(fiber->entry)(fiber->arg_on_initialize, fiber->arg_on_run);
    std::fprintf(stderr, "STOP: fiber %s returned from its entry function\n", fiber->name);
    exit_process_at_once(21);
}

namespace libSceFiber {

int32_t _sceFiberInitializeImpl(GuestFiber* fiber, const char* name, uint64_t entry,
                                uint64_t arg_on_initialize, void* context, uint64_t context_size,
                                const void* option, uint32_t build_version) {
    if (fiber == nullptr || name == nullptr || entry == 0) {
        return kFiberErrorNull;
    }
    if ((reinterpret_cast<uint64_t>(fiber) & 7) != 0 ||
        (reinterpret_cast<uint64_t>(context) & 15) != 0) {
        return kFiberErrorAlignment;
    }
    if (context != nullptr) {
        if (context_size < kFiberMinContextSize || (context_size & 15) != 0) {
            return kFiberErrorRange;
        }
    } else if (context_size != 0) {
        return kFiberErrorInvalid;
    }
    const uint64_t stack_size = context_size <= kFiberDefaultStackSize
                                    ? kFiberDefaultStackSize
                                    : align_up(context_size, uint64_t{16});
    void* stack = runtime_low_alloc(stack_size);
    if (stack == nullptr) {
        return kFiberErrorRange;
    }

    std::memset(fiber, 0, sizeof(GuestFiber));
    fiber->magic = kFiberMagic;
    fiber->magic2 = kFiberMagic2;
    fiber->entry = entry;
    fiber->arg_on_initialize = arg_on_initialize;
    fiber->context_addr = reinterpret_cast<uint64_t>(context);
    fiber->context_size = context_size;
    std::snprintf(fiber->name, sizeof(fiber->name), "%s", name);
    fiber->stack_base = reinterpret_cast<uint64_t>(stack);
    fiber->stack_size = stack_size;

    // The first switch to the fiber pops this frame and returns into the trampoline.
    const uint64_t top = fiber->stack_base + stack_size;
    auto* frame = reinterpret_cast<uint8_t*>(top - kFirstFrameSize);
    std::memset(frame, 0, kFirstFrameSize);
    uint32_t mxcsr = 0;
    uint16_t control_word = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(control_word));
    std::memcpy(frame, &mxcsr, sizeof(mxcsr));
    std::memcpy(frame + 4, &control_word, sizeof(control_word));
    const uint64_t fiber_address = reinterpret_cast<uint64_t>(fiber);
    std::memcpy(frame + 8 + 3 * 8, &fiber_address, sizeof(fiber_address)); // r12
    const uint64_t trampoline = reinterpret_cast<uint64_t>(&fiber_entry_trampoline);
    std::memcpy(frame + 8 + 6 * 8, &trampoline, sizeof(trampoline));
    fiber->saved_sp = top - kFirstFrameSize;
    fiber->state = kFiberStateInitialized;

    if (verbose_enabled()) {
        std::printf("Runtime: fiber %s initialized (%llu-byte context, %llu-byte stack)\n",
                    fiber->name, static_cast<unsigned long long>(context_size),
                    static_cast<unsigned long long>(stack_size));
    }
    return 0;
}

int32_t sceFiberFinalize(GuestFiber* fiber) {
    if (const int32_t error = validate(fiber); error != 0) {
        return error;
    }
    if (fiber->state == kFiberStateRunning) {
        return kFiberErrorState;
    }
    runtime_low_free(reinterpret_cast<void*>(fiber->stack_base));
    std::memset(fiber, 0, sizeof(GuestFiber));
    return 0;
}

int32_t sceFiberRun(GuestFiber* fiber, uint64_t value, uint64_t* returned) {
    if (const int32_t error = validate(fiber); error != 0) {
        return error;
    }
    FiberThreadState* state = fiber_thread_state();
    if (state->current != nullptr) {
        return kFiberErrorPermission;
    }
    if (fiber->state == kFiberStateRunning) {
        return kFiberErrorState;
    }
    state->thread_bounds = recorded_stack_bounds();
    hand_value(state, fiber, value);
    fiber_switch_stacks(&state->thread_sp, fiber->saved_sp);

    // Back through sceFiberReturnToThread, which runs on this same thread.
    state = fiber_thread_state();
    set_recorded_stack_bounds(state->thread_bounds);
    if (returned != nullptr) {
        *returned = state->returned_value;
    }
    return 0;
}

int32_t sceFiberSwitch(GuestFiber* fiber, uint64_t value, uint64_t* delivered) {
    if (const int32_t error = validate(fiber); error != 0) {
        return error;
    }
    FiberThreadState* state = fiber_thread_state();
    GuestFiber* current = state->current;
    if (current == nullptr) {
        return kFiberErrorPermission;
    }
    if (fiber->state == kFiberStateRunning) {
        return kFiberErrorState;
    }
    current->state = kFiberStateSuspended;
    current->resume_slot = reinterpret_cast<uint64_t>(delivered);
    hand_value(state, fiber, value);
    fiber_switch_stacks(&current->saved_sp, fiber->saved_sp);
    // Resumed: whoever resumed this fiber has written the value through `delivered`.
    return 0;
}

int32_t sceFiberGetSelf(GuestFiber** out) {
    if (out == nullptr) {
        return kFiberErrorNull;
    }
    GuestFiber* current = fiber_thread_state()->current;
    if (current == nullptr) {
        return kFiberErrorPermission;
    }
    *out = current;
    return 0;
}

int32_t sceFiberReturnToThread(uint64_t value, uint64_t* delivered) {
    FiberThreadState* state = fiber_thread_state();
    GuestFiber* current = state->current;
    if (current == nullptr) {
        return kFiberErrorPermission;
    }
    current->state = kFiberStateSuspended;
    current->resume_slot = reinterpret_cast<uint64_t>(delivered);
    state->returned_value = value;
    state->current = nullptr;
    fiber_switch_stacks(&current->saved_sp, state->thread_sp);
    return 0;
}

} // namespace libSceFiber
