#pragma once
// Thread-local storage of the linked modules, reached through __tls_get_addr: one table entry
// per TLS module id, and per thread one block per id, made on the thread's first access.
#include <cstdint>

constexpr uint64_t kModuleTlsIds = 32;
constexpr uint64_t kFirstModuleTlsId = 2;

// Stores the entry of one module; ids outside 2..31 stop the process (exit code 21).
void register_module_tls_entry(uint64_t module_id, uint64_t initial_contents, uint64_t file_size,
                               uint64_t memory_size);

// The guest's __tls_get_addr: `pair` is {module id, offset}; returns the calling thread's
// address of that offset. Bad pairs stop the process (exit code 21).
void* module_tls_get_addr(const uint64_t* pair);

// Empties the table (tests only).
void module_tls_reset_for_test();
