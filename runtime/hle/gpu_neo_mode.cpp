/*
 * Answers the GPU side's mode query straight from the runtime's is_neo_mode().
 */
#include "runtime/hle/gpu_neo_mode.h"

#include "runtime/memory/guest_address_space.h"

bool duskrend_gpu_neo_mode() {
    return is_neo_mode();
}
