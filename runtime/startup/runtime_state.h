#pragma once

// Process-wide start-up state that other modules read: the host page size, the image base, and
// whether the GPU side was started and guest code entered.

#include <cstddef>
#include <cstdint>

size_t runtime_host_page_size();
void set_runtime_host_page_size(size_t size);

uint8_t* runtime_image_base();
void set_runtime_image_base(uint8_t* base);

// Read by the fault handler and by the exit path from other threads.
bool runtime_gpu_started();
void set_runtime_gpu_started();

// Set just before the entry call; read by the import trap.
bool runtime_guest_entered();
void set_runtime_guest_entered();
