#pragma once
// Helpers shared by the files of the thread module.
#include "runtime/crt/process_natives.h"
#include "runtime/kernel/threads/guest_thread.h"

// Copies at most 31 characters and the terminator.
void copy_thread_name(GuestThread* record, const char* name);
// Frees the calling thread's thread-environment block and clears gs; only a thread that will
// not run guest code again calls it.
void release_thread_environment();

// Frees the calling thread's module TLS blocks; only a thread that will not run guest code
// again calls it.
void release_module_tls();
// The thread-specific-data destructors of the calling thread.
void run_key_destructors();
