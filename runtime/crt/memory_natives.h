#pragma once

// The hot memory routines the guest imports from libc; each but strlen counts one operation.

#include <cstddef>
#include <cstdint>

void* native_memset(void* target, int byte, size_t size);
void* native_memcpy(void* target, const void* source, size_t size);
void* native_memmove(void* target, const void* source, size_t size);
int native_memcmp(const void* a, const void* b, size_t size);
size_t native_strlen(const char* text);

size_t memory_operation_count();
