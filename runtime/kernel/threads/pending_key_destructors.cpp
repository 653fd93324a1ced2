// Seam: thread-specific-data keys come with the process services. Until they exist no key can
// hold a value, so a thread has no destructor to run. That module defines the function in its
// own file and deletes this one.
#include "runtime/kernel/threads/thread_internal.h"

void run_key_destructors() {}
