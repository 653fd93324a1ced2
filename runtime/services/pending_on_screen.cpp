/*
 * Prints one console line; `part` must be a valid string.
 */
#include "runtime/services/pending_on_screen.h"

#include <cstdio>

void note_on_screen_part_pending(const char* part) {
    std::printf("Runtime: the GPU start bridge is not built yet: %s is not shown on screen\n",
                part);
}
