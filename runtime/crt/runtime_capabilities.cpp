/*
 * Keeps the capability word and the canary that guest code compares against on function return.
 * The canary's address is fixed, but its value changes with each set_runtime_capabilities call, so
 * that call belongs before guest functions that hold a copy on their stack.
 */
#include "runtime/crt/runtime_capabilities.h"

#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<uint64_t> g_capabilities{0};
uint64_t g_stack_canary = 0;

bool random_u32(uint32_t* value) {
    // A short read or -1 counts as failure; the cast keeps the comparison signed.
    return getrandom(value, sizeof(*value), 0) == static_cast<ssize_t>(sizeof(*value));
}

} // namespace

void set_runtime_capabilities(uint64_t capabilities) {
    g_capabilities.store(capabilities, std::memory_order_relaxed);
    g_stack_canary = 0;
    if ((capabilities & 1) == 0) {
        return;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    if (!random_u32(&low) || !random_u32(&high)) {
        std::fputs("Cannot initialize stack canary\n", stderr);
        std::exit(1);
    }
    // For example, low 0x12345678 and high 0x9ABCDEF0 give 0x9ABCDEF012345600.
    g_stack_canary = compose_stack_canary(low, high);
}

uint64_t runtime_capabilities() {
    return g_capabilities.load(std::memory_order_relaxed);
}

uint64_t* guest_stack_canary_address() {
    return &g_stack_canary;
}
