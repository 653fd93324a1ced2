#pragma once
// The recording thread's per-draw state: the render targets found for the draw, the descriptor
// writes and push data of its resources, the one texture binder with its memos, the fork data
// of the texture-bind helper and the binding counters.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <vulkan/vulkan.hpp>

#include "runtime/memory/guest_memory_lock.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_image_use_memo.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

class GraphicsPipeline;
struct PreparedDraw;

inline constexpr uint32_t kMaxDrawDescriptorWrites = 128;

// What BindResources' fork needs to resolve the vertex buffers while the helper binds textures.
struct DrawForkData {
    const GraphicsPipeline* pipeline = nullptr;
    const PreparedDraw* prepared = nullptr;
    uint32_t index_offset = 0;
    bool indexed = false;
    // Asked by DrawRecord; answered by the fork when it resolved them.
    bool resolve_vertex_buffers = false;
    bool vertex_buffers_resolved = false;
    // DrawRecord's one hold of guest memory for the draw's buffer reads; the fork lets it go
    // once it resolved the vertex buffers, before it binds textures on this thread.
    std::optional<GuestMemoryShared>* guest_reads = nullptr;
};

// The image and sampler resources of a stage as the texture binder reads them, rebuilt from
// the stage's bindings and its current user data.
struct StageTextureInputs {
    std::array<TextureResource, BindingCapacity::kImageBindings> resources{};
    std::array<Tsharp, BindingCapacity::kImageBindings> tsharps{};
    std::array<uint8_t, 16> compare{};
    std::array<std::array<uint32_t, 4>, 16> ssharps{};
    uint32_t image_count = 0;
    uint32_t sampler_count = 0;
    // The prepared stage's image keys, one per image; null when the stage was read here.
    const uint64_t* image_keys = nullptr;

    // False (one error line) when the stage has more image resources than a draw can bind.
    // With a prepared stage its T#s, keys and S#s are taken instead of reading them again.
    bool Read(const Shader::Info& stage, const PreparedStage* prepared = nullptr);
    StageTextures View(const Shader::Info& stage) const;
};

struct DrawRecordState {
    RenderingTargets targets;
    TextureBinder textures;
    TextureBindLists texture_lists;
    StageTextureInputs stage_textures;
    std::array<vk::WriteDescriptorSet, kMaxDrawDescriptorWrites> writes{};
    uint32_t write_count = 0;
    Shader::PushData push_data{};
    Shader::Backend::Bindings bindings{};
    // The prepared draw being bound, noted for the duration of BindResources.
    const PreparedDraw* prepared = nullptr;
    // The bound stages' entries of that record, noted by BindResources.
    PreparedStageList prepared_stages;
    DrawForkData fork;
    TextureBindCounts bind_counts;
    TextureBindStatistics bind_statistics;
    // Set when a bound stage reads guest memory through device addresses.
    bool deferred_ranges_synchronized = false;
    // BeginRenderingFull found room in the draw's lists.
    bool render_state_ok = true;
    // The state GetRenderState began when its memo missed (a hit answers the memo's own).
    RenderState begun_state{};
    // The memo answered while the scheduler's pass of this serial held its state: the draw
    // records no pass while that pass is still open.
    bool render_state_hit = false;
    uint64_t render_state_pass = 0;
    // The draw's render-target key, kept so that no draw zeroes a fresh one.
    RenderTargetKey render_key{};
    // The last draw's dynamic state: a draw that repeats it decodes no registers.
    DrawDynamicStateMemo dynamic_state_memo;
    // The prepared record's vertex section of the draw being recorded.
    PreparedVertexInputs prepared_vertex_inputs;
    // The draw's live target images as PrepareRenderState saw them under the cache lock, and
    // whether each asks for its pass to be begun again; the render-state memo reads them.
    struct SeenTarget {
        uint32_t id;
        bool recheck;
    };
    std::array<SeenTarget, 9> seen_targets{};
    uint32_t seen_target_count = 0;
    // What the last image-use pass under the cache lock left current: a draw whose targets and
    // images it covers marks and releases them without the lock.
    ImageUseMemo image_use;
    // Pass-image dumps: the colour targets of the last pass begun while a capture ran, the
    // colour-target addresses of the last draw and the next pass number.
    std::array<uint32_t, 8> waiting_dumps{};
    uint32_t waiting_dump_count = 0;
    std::array<uint64_t, 8> dump_key{};
    uint32_t dump_pass = 0;

    std::span<const vk::WriteDescriptorSet> Writes() const { return {writes.data(), write_count}; }
};

// DUSKREND_DIAG_IMAGES starts with '1': a running frame capture also dumps images raw.
bool DiagImagesOn();

} // namespace Vulkan
