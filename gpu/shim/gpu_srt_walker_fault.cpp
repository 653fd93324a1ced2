// Access faults from the runtime's registry to the SRT walkers' handler; the same in every bridge.
#include "gpu/shim/gpu_bridge.h"
#include "shader_recompiler/ir/srt_walker_code.h"

bool duskrend_gpu_srt_walker_fault(const Platform::ExceptionRecord*,
                                   Platform::ThreadContext* context, uint64_t fault_address) {
    return Shader::SrtWalkerSignalHandler(context, fault_address);
}
