/*
 * Carries the guest's process-level calls from start to exit and holds the two constants its data
 * imports point at. There are two ways out: native_exit, which runs handlers, commits saves and
 * then leaves through the host's normal exit, and exit_process_at_once, which skips all of that.
 */
#include "runtime/crt/process_natives.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/crt/exit_handlers.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/services/save_data/save_data.h"

namespace {

std::atomic<size_t> g_init_env_calls{0};
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// was written before it was set.
std::atomic<uint8_t*> g_proc_param{nullptr};

const char* const g_progname = "eboot.bin";
const uint64_t g_need_libc_internal = 1;

} // namespace

bool verbose_value_enabled(const char* value) {
    return value != nullptr && value[0] == '1';
}

bool verbose_enabled() {
    // The static is initialised once, on the first call; later changes to the environment have no
    // effect.
    static const bool on = verbose_value_enabled(std::getenv("DUSKREND_VERBOSE"));
    return on;
}

void set_proc_param(uint8_t* procparam) {
    g_proc_param.store(procparam, std::memory_order_release);
}

void process_finalizer_callback() {
    std::printf("Runtime: process finalizer callback reached\n");
}

void exit_process_at_once(int code) {
    // _exit does not flush stdio buffers, so text still held in them would be lost without this.
    std::fflush(nullptr);
    _exit(code);
}

void native_init_env() {
    g_init_env_calls.fetch_add(1, std::memory_order_relaxed);
    if (verbose_enabled()) {
        std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
    }
}

void native_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    // Handlers run before the commit, so save data they write can still be part of it; the
    // statistics come last and so include the work of both.
    run_exit_handlers();
    commit_mounted_saves("exit", kSaveCommitWaitMs);
    if (verbose_enabled()) {
        print_runtime_statistics();
    }
    std::exit(status);
}

// The guest's stack is corrupt: nothing of the guest may run again, so no exit handlers.
void native_stack_chk_fail() {
    std::fputs("STOP: guest stack protector detected corruption\n", stderr);
    exit_process_at_once(22);
}

void* native_get_proc_param() {
    return g_proc_param.load(std::memory_order_acquire);
}

void native_rtld_set_application_heap_api(void* heap_api) {
    if (verbose_enabled()) {
        std::printf("Runtime: application heap API registered\n");
    }
}

size_t init_env_call_count() {
    return g_init_env_calls.load(std::memory_order_relaxed);
}

const char* const* guest_progname_address() {
    // The address of the pointer, not of the text; it has static storage and stays valid while the
    // guest runs.
    return &g_progname;
}

const uint64_t* guest_need_libc_internal_address() {
    return &g_need_libc_internal;
}
