#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"

#include <cstring>

namespace Vulkan {

bool GraphicsLookupMemo::SameRegisters(const AmdGpu::Liverpool::Regs& regs,
                                       DrawIndirectParams params) const {
    if (!valid || params.base_vertex_reg != indirect.base_vertex_reg ||
        params.base_instance_reg != indirect.base_instance_reg ||
        regs[kPrimitiveType] != primitive_type) {
        return false;
    }
    const uint32_t* kept = words.data();
    for (const Run& run : kRuns) {
        if (std::memcmp(&regs.reg_array[run.first], kept, run.count * sizeof(uint32_t)) != 0) {
            return false;
        }
        kept += run.count;
    }
    return true;
}

void GraphicsLookupMemo::Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
                               GraphicsPipeline* found, const std::array<Stage, kMaxStages>& from,
                               uint32_t count) {
    indirect = params;
    primitive_type = regs[kPrimitiveType];
    uint32_t* kept = words.data();
    for (const Run& run : kRuns) {
        std::memcpy(kept, &regs.reg_array[run.first], run.count * sizeof(uint32_t));
        kept += run.count;
    }
    pipeline = found;
    stages = from;
    stage_count = count;
    valid = true;
}

} // namespace Vulkan
