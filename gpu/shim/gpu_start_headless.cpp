#include "gpu/shim/gpu_start_headless.h"

#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"

bool duskrend_gpu_headless_requested() {
    return EnvFlag("DUSKREND_GPU_HEADLESS", false);
}

int duskrend_gpu_start_headless(const duskrend_gpu_start_params* params) {
    // The SDK-version cell that duskrend_gpu_sdk_version reads is part of the game information.
    duskrend_gpu_store_game_info(params);
    if (params->user_dir != nullptr) {
        setenv("DUSKREND_GPU_USER_DIR", params->user_dir, 0); // an existing value wins
    }
    const uint32_t before = duskrend_gpu_hle_symbol_count();
    Libraries::GnmDriver::RegisterLib(nullptr);
    std::printf("GPU: headless start without a window or presenter; %u GnmDriver records\n",
                duskrend_gpu_hle_symbol_count() - before);
    return 0;
}
