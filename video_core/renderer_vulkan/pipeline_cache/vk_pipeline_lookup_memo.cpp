#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"

namespace Vulkan {

bool GraphicsLookupMemo::SameRegisters(const AmdGpu::Liverpool::Regs& regs,
                                       DrawIndirectParams params) const {
    if (!valid || params.base_vertex_reg != indirect.base_vertex_reg ||
        params.base_instance_reg != indirect.base_instance_reg ||
        regs[kPrimitiveType] != primitive_type) {
        return false;
    }
    return AmdGpu::SameRegisterRuns(kRuns, regs.reg_array.data(), words.data());
}

void GraphicsLookupMemo::Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
                               GraphicsPipeline* found, const std::array<Stage, kMaxStages>& from,
                               uint32_t count) {
    indirect = params;
    primitive_type = regs[kPrimitiveType];
    AmdGpu::KeepRegisterRuns(kRuns, regs.reg_array.data(), words.data());
    pipeline = found;
    stages = from;
    stage_count = count;
    valid = true;
}

} // namespace Vulkan
