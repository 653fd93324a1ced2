#pragma once
// The kernel codes that stand for the host lock errors the sync modules can meet.
#include <cstdint>

// True, with the code, for a classified error; false for one no kernel code stands for.
bool kernel_code_of_host_sync_error(int host_error, int32_t* code);
