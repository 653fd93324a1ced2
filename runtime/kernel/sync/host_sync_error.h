#pragma once
// The kernel codes that stand for the host lock errors the sync modules can meet.
#include <cstdint>

// True, with the code, for a classified error; false for one no kernel code stands for.
bool kernel_code_of_host_sync_error(int host_error, int32_t* code);

// A host lock call the game cannot make fail failed: prints "STOP: <object> host error <n>" and
// ends the process (exit code 21).
[[noreturn]] void stop_on_host_sync_error(const char* object, int host_error);
inline void check_host_sync(const char* object, int host_error) {
    if (host_error != 0) {
        stop_on_host_sync_error(object, host_error);
    }
}
