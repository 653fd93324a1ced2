/*
 * Links the bound shader stages of a draw to the entries a worker prepared for them.
 * MatchPreparedStage searches the record, and PreparedStageList remembers the pairs so that later
 * lookups need no second match. A null result means there is no prepared entry to use.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_bind.h"

#include <algorithm>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"

namespace Vulkan {

const PreparedStage* MatchPreparedStage(const PreparedDraw* draw, const Shader::Info& stage,
                                        uint64_t disabled_mask) {
    if (draw == nullptr || (disabled_mask & kNoPreparedStages) != 0) {
        return nullptr;
    }
    const uint32_t count = std::min<uint32_t>(draw->stage_count, kMaxShaderStages);
    for (uint32_t i = 0; i < count; ++i) {
        const PreparedStage& entry = draw->stages[i];
        // The info is matched by address, not by content. Equal counts keep indices into the
        // stage's own lists within the entry's arrays.
        if (entry.info == &stage && entry.image_count == stage.images.size() &&
            entry.sampler_count == stage.samplers.size() &&
            entry.buffer_count == stage.buffers.size()) {
            return &entry;
        }
    }
    return nullptr;
}

void PreparedStageList::Note(const Shader::Info& info, const PreparedStage* stage) {
    // Pairs beyond the capacity are dropped, and Find then answers null for them, as for a stage
    // with no entry.
    if (count < kCapacity) {
        infos[count] = &info;
        stages[count] = stage;
        ++count;
    }
}

const PreparedStage* PreparedStageList::Find(const Shader::Info& info) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (infos[i] == &info) {
            return stages[i];
        }
    }
    return nullptr;
}

} // namespace Vulkan
