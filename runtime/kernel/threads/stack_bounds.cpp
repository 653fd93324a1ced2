/*
 * Answers which stack the calling thread is on: a range recorded on the thread wins, else the
 * range comes from its guest record.
 */
#include "runtime/kernel/threads/stack_bounds.h"

#include "runtime/kernel/threads/guest_thread.h"

namespace {

thread_local StackBounds t_recorded{0, 0};

} // namespace

StackBounds current_stack_bounds() {
    const StackBounds recorded = t_recorded;
    if (recorded.limit != 0) {
        return recorded;
    }
    const GuestThread* record = current_guest_thread_if_any();
    if (record == nullptr || record->stack_low == 0) {
        return {0, 0};
    }
    // Low 0x10000 with size 0x4000 gives base 0x14000, one past the end.
    return {record->stack_low + record->stack_size, record->stack_low};
}

StackBounds recorded_stack_bounds() {
    return t_recorded;
}

void set_recorded_stack_bounds(StackBounds bounds) {
    t_recorded = bounds;
}
