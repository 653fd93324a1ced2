#pragma once
// The start of a rendering pass: the bound colour and depth targets of a draw turned into a
// RenderState (current images in the right sample count and layout, pending fast clears turned
// into load-op clears), and the render-target key the render-state memo compares.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_ops.h"
#include "video_core/texture_cache/image_request.h"

// TextureCache, Runtime and Scheduler are declared by the texture ops' header.
namespace Vulkan {

// One colour or depth target slot as the render-target lookup leaves it.
struct RenderTargetBinding {
    uint32_t image_id = 0xFFFFFFFF;
    VideoCore::ImageRequest request;
    // Depth slot: the draw writes depth.
    bool written = false;
    // Depth slot: the draw also samples the depth image as a texture.
    bool sampled = false;
    // The packed form of `request.view` and the view it was packed from: every draw's
    // render-target key packs each bound slot's view, which rarely changes.
    struct PackedView {
        VideoCore::ImageViewInfo view{};
        uint64_t packed = 0;
        bool valid = false;
    };
    mutable PackedView packed_view{};
};
struct RenderingTargets {
    std::array<RenderTargetBinding, 8> color{};
    RenderTargetBinding depth{};
    // Counts the passes that may rewrite the slots' images or views (the lookup's search, the
    // pass begin): a kept render-target key holds only while it is unchanged.
    uint64_t version = 0;
};

// What the pipeline says about its targets.
struct TargetPipelineFacts {
    uint32_t color_mask = 0; // bit k: colour target k is written
    uint8_t flags = 0;
    std::array<uint8_t, 8> sample_counts{1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t samples = 1;
};

struct TargetDeviceFacts {
    uint32_t max_width = 16384;
    uint32_t max_height = 16384;
    bool feedback_loop = false;
    bool mixed_amd = false; // VK_AMD_mixed_attachment_samples
    bool mixed_nv = false;  // VK_NV_framebuffer_mixed_samples
    bool guest_msaa_off = false;
};

// The binding state of one image as the pass sees it.
struct TargetImageState {
    uint32_t* bind_state = nullptr;
    uint32_t* usage = nullptr;
    const VideoCore::ImageInfo* info = nullptr;
};

// The texture cache, runtime and rasterizer services the pass begin uses; the rasterizer
// gives the real ones, tests give doubles.
class RenderTargetOps {
public:
    virtual ~RenderTargetOps() = default;
    virtual TargetImageState Image(uint32_t id) = 0;
    virtual void Touch(uint32_t id) = 0;
    virtual uint32_t FindImage(VideoCore::ImageRequest& request) = 0;
    virtual void PrepareImage(uint32_t id) = 0;
    virtual void SetBackingSamples(uint32_t id, uint32_t samples) = 0;
    virtual vk::ImageView FindRenderTarget(uint32_t id, VideoCore::ImageRequest& request) = 0;
    virtual vk::ImageView FindDepthTarget(uint32_t id, VideoCore::ImageRequest& request) = 0;
    // Whether the layer's fast-clear bit of the metadata address was set; clears it.
    virtual bool ConsumeFastClear(uint64_t address, uint32_t layer) = 0;
    virtual void FlushBarriers() = 0;
    virtual bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage, uint64_t access,
                            std::optional<VideoCore::SubresourceRange> range) = 0;
    virtual vk::ImageLayout CurrentLayout(uint32_t id) = 0;
    // Appends to the draw's bound images; false when the list is full.
    virtual bool AppendBoundImage(uint32_t id) = 0;
    // The render-target memo's entry of colour slot k is stale.
    virtual void ResetTargetMemo(uint32_t slot) = 0;
    virtual bool CaptureActive() = 0;
    virtual void BeginCapturePass(const RenderingTargets& targets, uint32_t color_count,
                                  std::string text) = 0;
};

struct RenderingBeginResult {
    bool ok = true; // false: the draw is dropped (its lists are full)
    bool feedback_loop = false;
    bool barrier_pending = false;
    // With a capture running: the pass record and the colour target ids that have images.
    std::optional<PassRecord> pass;
    std::vector<uint32_t> capture_ids;
};

RenderingBeginResult BeginRenderingFull(RenderState& state, RenderingTargets& targets,
                                        const TargetPipelineFacts& pipeline,
                                        const TargetDeviceFacts& device,
                                        const AmdGpu::Liverpool::Regs& regs, RenderTargetOps& ops);

// Whether the depth slot takes its attachment layout: a draw that writes no depth keeps it, so
// the pass stays open, unless it samples the image while it is bound (the read-only layout is
// the only one both uses can share).
bool DepthAttachmentLayout(const RenderTargetBinding& depth);

void MakeRenderTargetKey(RenderTargetKey& key, const RenderingTargets& targets,
                         const TargetPipelineFacts& pipeline, uint64_t registration_generation,
                         const AmdGpu::Liverpool::Regs& regs);
// What MakeRenderTargetKey reads from the same arguments, as inputs a kept key is compared by.
RenderKeyInputs MakeRenderKeyInputs(const RenderingTargets& targets,
                                    const TargetPipelineFacts& pipeline,
                                    uint64_t registration_generation,
                                    const AmdGpu::Liverpool::Regs& regs);
// The key's packed form of a view description.
uint64_t PackViewDescription(const VideoCore::ImageViewInfo& view);
// PackViewDescription of the slot's view, packed again only when the view changed.
uint64_t PackedSlotView(const RenderTargetBinding& slot);

// The real services: the texture cache and the runtime, with the rasterizer's fast-clear map,
// bound-image list and render-target memo reached through callbacks.
class CacheTargetOps final : public RenderTargetOps {
public:
    struct Hooks {
        std::function<bool(uint64_t address, uint32_t layer)> consume_fast_clear;
        std::function<bool(uint32_t id)> append_bound_image;
        // Unset while no render-target memo exists: there is nothing to reset.
        std::function<void(uint32_t slot)> reset_target_memo;
        std::function<bool()> capture_active;
        std::function<void(const RenderingTargets&, uint32_t, std::string)> begin_capture_pass;
    };
    CacheTargetOps(VideoCore::TextureCache& cache, Runtime& runtime, Hooks hooks);

    TargetImageState Image(uint32_t id) override;
    void Touch(uint32_t id) override;
    uint32_t FindImage(VideoCore::ImageRequest& request) override;
    void PrepareImage(uint32_t id) override;
    void SetBackingSamples(uint32_t id, uint32_t samples) override;
    vk::ImageView FindRenderTarget(uint32_t id, VideoCore::ImageRequest& request) override;
    vk::ImageView FindDepthTarget(uint32_t id, VideoCore::ImageRequest& request) override;
    bool ConsumeFastClear(uint64_t address, uint32_t layer) override;
    void FlushBarriers() override;
    bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage, uint64_t access,
                    std::optional<VideoCore::SubresourceRange> range) override;
    vk::ImageLayout CurrentLayout(uint32_t id) override;
    bool AppendBoundImage(uint32_t id) override;
    void ResetTargetMemo(uint32_t slot) override;
    bool CaptureActive() override;
    void BeginCapturePass(const RenderingTargets& targets, uint32_t color_count,
                          std::string text) override;

private:
    VideoCore::TextureCache& cache;
    Runtime& runtime;
    Hooks hooks;
};

// The Vulkan layout name without its prefix, "invalid ( <hex> )" for others.
std::string LayoutName(vk::ImageLayout layout);

// "Targets: pass WxH, N colour attachment(s)[, depth]" once per distinct tuple.
class TargetSizeLog {
public:
    std::optional<std::string> Note(uint32_t width, uint32_t height, uint32_t color_count,
                                    bool depth);

private:
    std::mutex mutex;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, bool>> seen;
};

} // namespace Vulkan
