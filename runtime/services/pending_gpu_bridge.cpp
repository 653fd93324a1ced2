/*
 * Answers three calls to the GPU start bridge with one console line each and does nothing else.
 * The hook is not kept or run, and the notice uses just the title, with an empty text for null.
 */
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

void duskrend_gpu_trophy_notice(uint32_t trophy_id, const char* title, const char* description,
                                const uint8_t* icon, size_t icon_size) {
    std::printf("Runtime: the GPU start bridge is not built yet: the trophy notice \"%s\" is not "
                "shown\n",
                title != nullptr ? title : "");
}
