/*
 * Carries out texture binding's requests by passing them on to the texture cache, the runtime and
 * the scheduler, translating ids and null results on the way. The object keeps plain references to
 * all three, so they must outlive it. Transitions and layout queries go through two free functions
 * that take the runtime and cache as arguments, so render targets can use the same path. The two
 * hooks are optional, and an unset one acts as "no capture" or "record nothing".
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_ops.h"

#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

CacheTextureOps::CacheTextureOps(VideoCore::TextureCache& cache_, Runtime& runtime_,
                                 Scheduler& scheduler_, uint64_t border_table_base_,
                                 bool feedback_loop_, Hooks hooks_)
    : cache(cache_), runtime(runtime_), scheduler(scheduler_),
      border_table_base(border_table_base_), feedback_loop(feedback_loop_),
      hooks(std::move(hooks_)) {}

TextureImageState CacheTextureOps::Image(uint32_t id) {
    VideoCore::Image& image = cache.GetImage(id);
    return {&image.bind_state,   &image.usage,        &image.info,
            &image.last_gpu_tick, &image.linked_image, &image.linked_generation};
}

uint64_t CacheTextureOps::Generation() {
    return cache.Generation();
}

uint32_t CacheTextureOps::FindImage(VideoCore::ImageRequest& request) {
    const VideoCore::ImageId id = cache.FindImage(request);
    // The null descriptor, not the cache's 1x1 image: it reads zero through a view of any type
    // and format, and a refused storage image's writes go nowhere.
    return cache.IsNullImage(id) ? kNoImageId : id.index;
}

// The id may have outlived its image, so liveness is tested before the image is read. A live image
// still has to carry the expected generation and be registered, otherwise the remembered id is
// refused.
bool CacheTextureOps::AliasUsable(uint32_t id, uint64_t generation) {
    const VideoCore::ImageId alias{id};
    if (!cache.IsLive(alias)) {
        return false;
    }
    const VideoCore::Image& image = cache.ImageAt(alias);
    return image.generation == generation && (image.flags & VideoCore::Registered);
}

void CacheTextureOps::Touch(uint32_t id) {
    cache.TouchImage(id);
}

void CacheTextureOps::TouchAll(std::span<const uint32_t> ids) {
    cache.TouchImages(ids);
}

vk::ImageView CacheTextureOps::FindTexture(uint32_t id, VideoCore::ImageRequest& request,
                                           VideoCore::BindingViewCache* view_cache,
                                           bool may_work) {
    return cache.FindTexture(VideoCore::ImageId{id}, request, view_cache, may_work).Handle();
}

bool TransitionCachedImage(Runtime& runtime, VideoCore::TextureCache& cache, uint32_t id,
                           vk::ImageLayout layout, uint64_t stage, uint64_t access,
                           std::optional<VideoCore::SubresourceRange> range) {
    return runtime.TransitionImage(&cache.GetImage(id), layout, stage, access, range);
}

vk::ImageLayout CachedImageLayout(VideoCore::TextureCache& cache, uint32_t id) {
    const VideoCore::Image& image = cache.GetImage(id);
    return image.backing ? image.backing->last_state.layout : vk::ImageLayout::eUndefined;
}

bool CacheTextureOps::Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage,
                                 uint64_t access,
                                 std::optional<VideoCore::SubresourceRange> range) {
    return TransitionCachedImage(runtime, cache, id, layout, stage, access, range);
}

vk::ImageLayout CacheTextureOps::CurrentLayout(uint32_t id) {
    return CachedImageLayout(cache, id);
}

uint64_t CacheTextureOps::LayoutSerial() {
    return runtime.LayoutSerial();
}

// The pointer is untyped because binding uses it as an identity to remember and as an address for
// LoadAhead, not to reach into the backing.
const void* CacheTextureOps::Backing(uint32_t id) {
    return cache.GetImage(id).backing;
}

bool CacheTextureOps::IsImagePrepared(uint32_t id) {
    return cache.IsImagePrepared(VideoCore::ImageId{id});
}

uint64_t CacheTextureOps::Tick() {
    return scheduler.CurrentTick();
}

vk::Sampler CacheTextureOps::GetSampler(const std::array<uint32_t, 4>& ssharp, bool compare,
                                        float extra_lod_bias) {
    return cache.GetSampler(AmdGpu::Sampler{ssharp}, border_table_base, compare, extra_lod_bias);
}

uint64_t CacheTextureOps::SamplerEpoch() {
    return cache.SamplerEpoch();
}

uint64_t CacheTextureOps::CacheTick() {
    return cache.CacheTick();
}

void CacheTextureOps::TouchSamplers(std::span<const SamplerUse> uses) {
    // Left uninitialised on purpose: only the first `count` keys are filled, and only those are
    // passed on.
    std::array<uint64_t, TextureSetMemo::kMaxSamplers> keys;
    // Limits the uses to the fixed array: 3 uses give 3 keys, while 10 would give kMaxSamplers = 8
    // and leave the last two untouched.
    const size_t count = std::min(uses.size(), keys.size());
    for (size_t i = 0; i < count; ++i) {
        // The key is made from the same S#, compare flag and LOD bias that GetSampler receives,
        // with the stored integer turned back into a bool.
        keys[i] = VideoCore::TextureCache::SamplerKey(AmdGpu::Sampler{uses[i].ssharp},
                                                      uses[i].compare != 0, uses[i].lod_bias);
    }
    cache.TouchSamplers(std::span(keys.data(), count));
}

bool CacheTextureOps::CaptureActive() {
    // Calling an empty std::function throws, so the hook is tested first; without one, no capture
    // is reported.
    return hooks.capture_active && hooks.capture_active();
}

void CacheTextureOps::RecordTexture(const VideoCore::ImageInfo& info, bool written) {
    if (hooks.record_texture) {
        hooks.record_texture(info, written);
    }
}

void CacheTextureOps::BeginLockFreeReads() {
    cache.BeginLockFreeReads();
}

void CacheTextureOps::EndLockFreeReads() {
    cache.EndLockFreeReads();
}

// Gives the address that LoadAhead later takes as `image_lines`. GetImage runs here, so the later
// prefetch needs no lookup by id.
const void* CacheTextureOps::ImageLines(uint32_t id) {
    return &cache.GetImage(id);
}

void CacheTextureOps::LoadAhead(const void* image_lines, const void* backing) {
    // A bind reads the image's first fields and its info (within its first 256 bytes), the
    // slot's live flag after the image, and the backing's layout state near its start.
    // Prefetches never fault: a stale address costs nothing.
    const auto* image = static_cast<const char*>(image_lines);
    if (image != nullptr) {
        // Four cache lines of 64 bytes, at offsets 0, 64, 128 and 192.
        for (size_t offset = 0; offset < 256; offset += 64) {
            __builtin_prefetch(image + offset);
        }
        // One line more, for the byte just past the image, where the live flag is expected.
        __builtin_prefetch(image + sizeof(VideoCore::Image));
    }
    // Tested apart from the image, as an image can have no backing while its own lines are still
    // worth loading.
    if (backing != nullptr) {
        __builtin_prefetch(backing);
        __builtin_prefetch(static_cast<const char*>(backing) + 64);
    }
}

uint64_t CacheTextureOps::DisabledMask() {
    return gpu_disabled_optimizations_mask();
}

} // namespace Vulkan
