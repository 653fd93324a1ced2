/*
 * Brings up GnmDriver without a window or presenter when an environment switch asks for it, and
 * words the line that reports a GPU start. The start stores the game information first, then
 * offers the user directory to the environment, and registers the driver library last. The report
 * looks at the command processor that exists when it is printed, so it belongs after the
 * registration.
 */
#include "gpu/shim/gpu_start_headless.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/env.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "video_core/amdgpu/liverpool.h"

bool duskrend_gpu_headless_requested() {
    return EnvFlag("DUSKREND_GPU_HEADLESS", false);
}

int duskrend_gpu_start_headless(const duskrend_gpu_start_params* params) {
    // The SDK-version cell that duskrend_gpu_sdk_version reads is part of the game information.
    duskrend_gpu_store_game_info(params);
    if (params->user_dir != nullptr) {
        setenv("DUSKREND_GPU_USER_DIR", params->user_dir, 0); // an existing value wins
    }
    Libraries::GnmDriver::RegisterLib(nullptr);
    return 0;
}

std::string duskrend_gpu_start_line(duskrend_gpu_start_kind kind, uint32_t sdk_version,
                                    uint32_t hle_symbols) {
    // The windowed kind has no branch below and keeps this text.
    const char* built = "window and Vulkan presenter ready";
    if (kind == duskrend_gpu_start_kind::headless_drawing) {
        built = "headless start without a window or presenter; the rasterizer draws";
    } else if (kind == duskrend_gpu_start_kind::headless_not_drawing) {
        built = "headless start without a window, presenter or rasterizer; nothing is drawn";
    }
    // The width of ten counts the 0x prefix, so an SDK value of 0x5050001 prints as 0x05050001.
    return fmt::format("GPU: {}; SDK {:#010x}, {} HLE symbols\n", built, sdk_version,
                       hle_symbols);
}

void duskrend_gpu_print_headless_start(const duskrend_gpu_start_params* params) {
    const AmdGpu::Liverpool* processor = Libraries::GnmDriver::command_processor.get();
    // A missing processor and a processor without a rasterizer both count as not drawing.
    const bool drawing = processor != nullptr && processor->GetRasterizer() != nullptr;
    const std::string line = duskrend_gpu_start_line(
        drawing ? duskrend_gpu_start_kind::headless_drawing
                : duskrend_gpu_start_kind::headless_not_drawing,
        params->sdk_version, duskrend_gpu_hle_symbol_count());
    std::fputs(line.c_str(), stdout);
}
