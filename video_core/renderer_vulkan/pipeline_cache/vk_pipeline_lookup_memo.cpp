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
    // Every run is compared whole, without a branch or a call per run: the runs are short and a
    // draw that hits reads all of them anyway.
    uint32_t differ = 0;
    const uint32_t* kept = words.data();
#pragma GCC unroll 19
    for (const Run& run : kRuns) {
        const uint32_t* now = &regs.reg_array[run.first];
        for (uint32_t i = 0; i < run.count; ++i) {
            differ |= now[i] ^ kept[i];
        }
        kept += run.count;
    }
    return differ == 0;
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
