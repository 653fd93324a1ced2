#pragma once

// Process-level guest natives (C-runtime start, exit, stack protector, process parameters) and
// the ways the runtime ends the process.

#include <cstddef>
#include <cstdint>

// DUSKREND_VERBOSE, read on the first call: on only when its first character is '1'.
bool verbose_enabled();
bool verbose_value_enabled(const char* value);

// Flushes every output stream and ends the process with `code` at once: no exit handlers, no
// host exit processing.
[[noreturn]] void exit_process_at_once(int code);

// Guest natives.
void native_init_env();
[[noreturn]] void native_exit(int status);
[[noreturn]] void native_stack_chk_fail();
void* native_get_proc_param();
void native_rtld_set_application_heap_api(void* heap_api);

size_t init_env_call_count();

// The image base plus the procparam offset, for sceKernelGetProcParam.
void set_proc_param(uint8_t* procparam);

// The exit handler handed to the game's entry.
void process_finalizer_callback();

// The host address of the text "eboot.bin" pointer and of the 64-bit value 1 that the data
// imports __progname and Need_sceLibcInternal point at.
const char* const* guest_progname_address();
const uint64_t* guest_need_libc_internal_address();
