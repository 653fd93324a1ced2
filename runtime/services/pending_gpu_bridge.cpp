#include "runtime/services/pending_gpu_bridge.h"

#include <cstdio>

void duskrend_gpu_choice_cancel() {
    std::printf("Runtime: the GPU start bridge is not built yet: the save list on screen cannot "
                "be closed from here\n");
}

void duskrend_gpu_set_window_close_hook(void (*hook)()) {
    std::printf("Runtime: the GPU start bridge is not built yet: no window-close hook; saves "
                "still mounted when the window closes are restored at the next start\n");
}
