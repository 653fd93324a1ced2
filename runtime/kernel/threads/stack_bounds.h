#pragma once
// The stack the calling thread runs on now: the running fiber's while one runs on the thread,
// else the thread's own. Windows keeps this range in the thread environment block; this host has
// no such field, so the runtime keeps it per thread. Module services and the fault handler read
// it; reading is async-signal-safe.
#include <cstdint>

struct StackBounds {
    uint64_t base;  // one past the highest address
    uint64_t limit; // the lowest address
};

// The calling thread's current stack; {0, 0} when it is not known.
StackBounds current_stack_bounds();

// The range the calling thread has recorded in place of its own stack ({0, 0}: none). Fibers
// save it before they take the thread over and put it back when they hand it back.
StackBounds recorded_stack_bounds();
void set_recorded_stack_bounds(StackBounds bounds);
