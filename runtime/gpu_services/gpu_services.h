#pragma once
// The runtime services the GPU side calls besides guest memory: guest clocks, the SDK
// version, the game information, and hooks of the command processor and the presenter.
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/shim/gpu_bridge.h"

uint64_t duskrend_gpu_tsc_frequency();
// Nanoseconds since process start.
uint64_t duskrend_gpu_read_tsc();
// Microseconds, the clock of sceKernelGetProcessTime.
uint64_t duskrend_gpu_process_time();
// 0x80020016 for a null pointer (nothing written), else the version and 0.
int32_t duskrend_gpu_sdk_version(uint32_t* out);

void duskrend_gpu_on_process_begin();
void duskrend_gpu_on_submit_flush();
// The screenshot request count: takes the value and leaves 0 in one step.
uint32_t duskrend_gpu_take_flag_count();
// One more screenshot request (the overlay's F12, the presenter's trigger file).
void duskrend_gpu_raise_flag_count();

struct GpuGameInfo {
    bool set = false;
    std::string title_id = "UNKNOWN";
    std::string title;
    uint32_t sdk_version = 0;
    uint32_t attribute = 0;
};
// The boot image's SDK version, recorded by the start-up with or without the GPU side.
void duskrend_gpu_store_sdk_version(uint32_t version);
// Called by the GPU start; an empty title id stays "UNKNOWN".
void duskrend_gpu_store_game_info(const duskrend_gpu_start_params* params);
const GpuGameInfo& gpu_game_info();
// The title id that names screenshot files and the shader store's folder: "UNKNOWN" unless it
// is four capital letters and five digits, so that it never leaves the user folders. Stops when
// the record was never filled.
std::string_view GameSerial(const GpuGameInfo& info);
