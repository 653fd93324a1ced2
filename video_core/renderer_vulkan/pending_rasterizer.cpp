#include "video_core/renderer_vulkan/pending_rasterizer.h"

#include <atomic>

#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/vk_pipeline_regs.h"

namespace Vulkan {

namespace {

void SayOnce(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "pipeline cache: {} is a stand-in until the rasterizer and "
                                     "command processor land", what);
    }
}

std::atomic<bool> said_frame{false};
std::atomic<bool> said_compute{false};

} // namespace

uint64_t PendingCurrentFrame() {
    SayOnce(said_frame, "the frame counter");
    return 0;
}

ComputeQueueState PendingComputeQueueState(const AmdGpu::Liverpool::Regs& regs) {
    using namespace PipelineRegs;
    SayOnce(said_compute, "the compute-queue state");
    ComputeQueueState state;
    state.pgm_rsrc1 = regs[COMPUTE_PGM_RSRC1];
    state.pgm_rsrc2 = regs[COMPUTE_PGM_RSRC2];
    for (uint32_t i = 0; i < 3; ++i) {
        state.num_threads[i] = regs[COMPUTE_NUM_THREAD_X + i];
    }
    return state;
}

} // namespace Vulkan
