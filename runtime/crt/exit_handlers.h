#pragma once

// The guest's exit-handler table (atexit, __cxa_atexit) and its run at exit, newest first.

#include <cstddef>
#include <cstdint>

// Guest natives. 0 on success; -1 for a null function or when the table cannot grow.
int native_atexit(uint64_t function);
int native_cxa_atexit(uint64_t function, uint64_t argument, uint64_t module_handle);

// Runs every live handler, newest first, each with the table's mutex released; handlers that
// register more handlers while running get them run too, next.
void run_exit_handlers();

size_t exit_handler_count();
size_t atexit_call_count();
size_t cxa_atexit_call_count();

// A table holds at most this many records.
inline constexpr size_t kMaxExitHandlers = 0x100000;

// Empties the table and its counters; unit tests only.
void exit_handlers_reset_for_testing();
