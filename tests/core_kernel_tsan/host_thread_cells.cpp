// The per-thread cells the event-queue module reaches through the thread module, for a test
// program that runs only host threads: each thread has its own errno cell and no guest record.
#include "runtime/kernel/threads/guest_thread.h"

namespace {
thread_local int32_t t_errno = 0;
}

int32_t* errno_location() {
    return &t_errno;
}

GuestThread* current_guest_thread_if_any() {
    return nullptr;
}
