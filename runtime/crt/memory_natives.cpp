/*
 * Forwards the guest's memory and string calls to the host's C library with arguments and results
 * unchanged. The counted routines add to one shared counter before the call, which
 * memory_operation_count reads.
 */
#include "runtime/crt/memory_natives.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<size_t> g_memory_operations{0};

void count() {
    // Relaxed order is enough: the count is a mere total and no other data is published through
    // it.
    g_memory_operations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

void* native_memset(void* target, int byte, size_t size) {
    count();
    return std::memset(target, byte, size);
}

void* native_memcpy(void* target, const void* source, size_t size) {
    count();
    return std::memcpy(target, source, size);
}

void* native_memmove(void* target, const void* source, size_t size) {
    count();
    return std::memmove(target, source, size);
}

int native_memcmp(const void* a, const void* b, size_t size) {
    count();
    return std::memcmp(a, b, size);
}

size_t native_strlen(const char* text) {
    return std::strlen(text);
}

size_t memory_operation_count() {
    return g_memory_operations.load(std::memory_order_relaxed);
}
