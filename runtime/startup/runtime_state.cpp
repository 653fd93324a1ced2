/*
 * Keeps start-up facts in file-local variables behind getters and setters. The image base and both
 * flags are stored with release and loaded with acquire, so a thread that sees a new value also
 * sees what the setter's thread wrote before it.
 */
#include "runtime/startup/runtime_state.h"

#include <atomic>

namespace {
size_t g_host_page_size = 0;
std::atomic<uint8_t*> g_image_base{nullptr};
std::atomic<bool> g_gpu_started{false};
std::atomic<bool> g_guest_entered{false};
} // namespace

size_t runtime_host_page_size() {
    return g_host_page_size;
}

void set_runtime_host_page_size(size_t size) {
    g_host_page_size = size;
}

uint8_t* runtime_image_base() {
    return g_image_base.load(std::memory_order_acquire);
}

void set_runtime_image_base(uint8_t* base) {
    g_image_base.store(base, std::memory_order_release);
}

bool runtime_gpu_started() {
    return g_gpu_started.load(std::memory_order_acquire);
}

// One way: nothing here sets the flag back to false.
void set_runtime_gpu_started() {
    g_gpu_started.store(true, std::memory_order_release);
}

bool runtime_guest_entered() {
    return g_guest_entered.load(std::memory_order_acquire);
}

void set_runtime_guest_entered() {
    g_guest_entered.store(true, std::memory_order_release);
}
