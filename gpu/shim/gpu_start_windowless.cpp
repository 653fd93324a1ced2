// The GPU start of the build without a window or a Vulkan presenter.
#include <cstdio>

#include "gpu/shim/gpu_bridge.h"
#include "gpu/shim/gpu_start_headless.h"

// A plain start must fail: a run without --cpu-only then ends with "GPU initialization failed"
// instead of running the game blind. DUSKREND_GPU_HEADLESS (a test switch, off by default) starts
// what needs no window.
int duskrend_gpu_start(const duskrend_gpu_start_params* params) {
    if (!duskrend_gpu_headless_requested()) {
        std::fputs("GPU: this build has no window or Vulkan presenter; start with --cpu-only\n",
                   stderr);
        return 1;
    }
    const int result = duskrend_gpu_start_headless(params);
    if (result == 0) {
        duskrend_gpu_print_headless_start(params);
    }
    return result;
}
