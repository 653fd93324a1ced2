#pragma once
// Texture binding's real services over the texture cache, the runtime and the scheduler, in a
// file of their own so that programs without the rest of the rasterizer bind through them too.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Runtime;
class Scheduler;

// Shared with the render targets' services: a cached image's transition and its current layout
// (undefined without a backing).
bool TransitionCachedImage(Runtime& runtime, VideoCore::TextureCache& cache, uint32_t id,
                           vk::ImageLayout layout, uint64_t stage, uint64_t access,
                           std::optional<VideoCore::SubresourceRange> range);
vk::ImageLayout CachedImageLayout(VideoCore::TextureCache& cache, uint32_t id);

// Texture binding's real services: the texture cache, the runtime and the scheduler's tick.
class CacheTextureOps final : public TextureBindOps {
public:
    struct Hooks {
        std::function<bool()> capture_active;
        std::function<void(const VideoCore::ImageInfo&, bool written)> record_texture;
    };
    CacheTextureOps(VideoCore::TextureCache& cache, Runtime& runtime, Scheduler& scheduler,
                    uint64_t border_table_base, bool feedback_loop, Hooks hooks);

    TextureImageState Image(uint32_t id) override;
    uint64_t Generation() override;
    uint32_t FindImage(VideoCore::ImageRequest& request) override;
    bool AliasUsable(uint32_t id, uint64_t generation) override;
    void Touch(uint32_t id) override;
    void TouchAll(std::span<const uint32_t> ids) override;
    vk::ImageView FindTexture(uint32_t id, VideoCore::ImageRequest& request,
                              VideoCore::BindingViewCache* cache, bool may_work) override;
    bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage, uint64_t access,
                    std::optional<VideoCore::SubresourceRange> range) override;
    vk::ImageLayout CurrentLayout(uint32_t id) override;
    uint64_t LayoutSerial() override;
    const void* Backing(uint32_t id) override;
    bool IsImagePrepared(uint32_t id) override;
    uint64_t Tick() override;
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& ssharp, bool compare,
                           float extra_lod_bias) override;
    uint64_t SamplerEpoch() override;
    uint64_t CacheTick() override;
    void TouchSamplers(std::span<const SamplerUse> uses) override;
    bool CaptureActive() override;
    void RecordTexture(const VideoCore::ImageInfo& info, bool written) override;
    uint64_t DisabledMask() override;
    bool FeedbackLoopSupported() override { return feedback_loop; }
    void BeginLockFreeReads() override;
    void EndLockFreeReads() override;
    const void* ImageLines(uint32_t id) override;
    void LoadAhead(const void* image_lines, const void* backing) override;

private:
    VideoCore::TextureCache& cache;
    Runtime& runtime;
    Scheduler& scheduler;
    uint64_t border_table_base;
    bool feedback_loop;
    Hooks hooks;
};

} // namespace Vulkan
