#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"

#include <cstring>

namespace Vulkan {

bool GraphicsLookupMemo::SameRegisters(const AmdGpu::Liverpool::Regs& regs,
                                       DrawIndirectParams params) const {
    return valid && params.base_vertex_reg == indirect.base_vertex_reg &&
           params.base_instance_reg == indirect.base_instance_reg &&
           regs[kPrimitiveType] == primitive_type &&
           std::memcmp(&regs.reg_array[kShaderFirst], shader.data(), sizeof(shader)) == 0 &&
           std::memcmp(&regs.reg_array[kContextFirst], context.data(), sizeof(context)) == 0;
}

void GraphicsLookupMemo::Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
                               GraphicsPipeline* found, const std::array<Stage, kMaxStages>& from,
                               uint32_t count) {
    indirect = params;
    primitive_type = regs[kPrimitiveType];
    std::memcpy(shader.data(), &regs.reg_array[kShaderFirst], sizeof(shader));
    std::memcpy(context.data(), &regs.reg_array[kContextFirst], sizeof(context));
    pipeline = found;
    stages = from;
    stage_count = count;
    valid = true;
}

} // namespace Vulkan
