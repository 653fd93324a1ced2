#pragma once
// BindTextures and BindSamplers: a shader stage's T#s and S#s turned into image infos and
// descriptor writes through the texture-view memo, the texture-set memo and the texture cache.
// The cache and runtime calls go through TextureBindOps so that the rasterizer gives the real
// ones and tests give doubles.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"

namespace Vulkan {

// One image resource of a stage as the binding reads it.
struct TextureResource {
    TextureViewFlags flags{};
    uint32_t bind_kind = 0; // 0 one view, 1 one per mip, 2 one fixed mip
    uint32_t mip_offset = 0;
};

struct StageTextures {
    const void* stage = nullptr; // the stage information's identity
    std::span<const TextureResource> images;
    std::span<const Tsharp> tsharps;        // one per image
    std::span<const uint64_t> image_keys;   // prepared keys, or empty to compute them
    std::span<const uint8_t> sampler_compare; // one per sampler: depth compare
    std::span<const std::array<uint32_t, 4>> ssharps;
};

struct TextureImageState {
    uint32_t* bind_state = nullptr;
    uint32_t* usage = nullptr;
    const VideoCore::ImageInfo* info = nullptr;
    uint64_t* last_use_tick = nullptr;
    uint32_t* linked_image = nullptr;
    uint64_t* linked_generation = nullptr;
};

class TextureBindOps {
public:
    virtual ~TextureBindOps() = default;
    virtual TextureImageState Image(uint32_t id) = 0;
    virtual uint64_t Generation() = 0;
    // kNoImageId when the cache refused the image: it binds as no image.
    virtual uint32_t FindImage(VideoCore::ImageRequest& request) = 0;
    // Alive, of that alias generation and registered.
    virtual bool AliasUsable(uint32_t id, uint64_t generation) = 0;
    virtual void Touch(uint32_t id) = 0;
    virtual void TouchAll(std::span<const uint32_t> ids) {
        for (const uint32_t id : ids) {
            Touch(id);
        }
    }
    virtual vk::ImageView FindTexture(uint32_t id, VideoCore::ImageRequest& request,
                                      VideoCore::BindingViewCache* cache, bool may_work) = 0;
    virtual bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage, uint64_t access,
                            std::optional<VideoCore::SubresourceRange> range) = 0;
    virtual vk::ImageLayout CurrentLayout(uint32_t id) = 0;
    // Moves whenever a transition changes any image's state; kNoLayoutSerial when unknown.
    virtual uint64_t LayoutSerial() { return kNoLayoutSerial; }
    virtual const void* Backing(uint32_t id) = 0;
    virtual bool IsImagePrepared(uint32_t id) = 0;
    virtual uint64_t Tick() = 0;
    virtual vk::Sampler GetSampler(const std::array<uint32_t, 4>& ssharp, bool compare,
                                   float extra_lod_bias) = 0;
    // Moves whenever the sampler cache drops or replaces a sampler.
    virtual uint64_t SamplerEpoch() = 0;
    // The texture cache's tick: images and samplers are marked used once in it.
    virtual uint64_t CacheTick() = 0;
    // Marks samplers found before as used now, under one lock.
    virtual void TouchSamplers(std::span<const SamplerUse> uses) = 0;
    virtual bool CaptureActive() = 0;
    virtual void RecordTexture(const VideoCore::ImageInfo& info, bool written) = 0;
    virtual uint64_t DisabledMask() = 0;
    virtual bool FeedbackLoopSupported() = 0;
    // Around reads of images without the cache's lock (a memo hit): the cache frees no image
    // while they run. The generation is read inside.
    virtual void BeginLockFreeReads() {}
    virtual void EndLockFreeReads() {}
    // Where a live image's fields lie, kept as a hint for LoadAhead; null for none.
    virtual const void* ImageLines(uint32_t /*id*/) { return nullptr; }
    // Starts loading what a bind of the image reads first. A hint only: the addresses may be
    // stale, and nothing is read or changed.
    virtual void LoadAhead(const void* /*image_lines*/, const void* /*backing*/) {}
};

// Lock-free reads for the length of a scope (none when `on` is false).
class LockFreeImageReads {
public:
    LockFreeImageReads(TextureBindOps& ops_, bool on_ = true) : ops(ops_), on(on_) {
        if (on) {
            ops.BeginLockFreeReads();
        }
    }
    ~LockFreeImageReads() {
        if (on) {
            ops.EndLockFreeReads();
        }
    }
    LockFreeImageReads(const LockFreeImageReads&) = delete;
    LockFreeImageReads& operator=(const LockFreeImageReads&) = delete;

private:
    TextureBindOps& ops;
    bool on;
};

struct TextureDescriptorWrite {
    uint32_t binding = 0;
    uint32_t count = 1;
    vk::DescriptorType type = vk::DescriptorType::eSampledImage;
    uint32_t first_info = 0;
};

// The draw's lists that binding appends to.
struct TextureBindLists {
    boost::container::static_vector<vk::DescriptorImageInfo, BindingCapacity::kImageInfos> infos;
    boost::container::static_vector<uint32_t, BindingCapacity::kBoundImages> bound_images;
    boost::container::static_vector<TextureDescriptorWrite, 128> writes;
    bool barrier = false;
};

// What decides whether a draw may hand its texture binding to the helper thread.
struct ParallelBindFacts {
    bool graphics = false;
    bool helper_exists = false;
    bool capture_active = false;
    uint64_t disabled_mask = 0;
    bool per_mip_or_fixed_mip_image = false; // any graphics stage image of bind kind 1 or 2
    bool written_plain_buffer = false;       // any graphics stage written kind-0 buffer
};
bool CanBindTexturesInParallel(const ParallelBindFacts& facts);

class TextureBinder {
public:
    static constexpr uint64_t kNoRememberBit = 1ull << 10;

    TextureBinder();
    ~TextureBinder();
    TextureBinder(const TextureBinder&) = delete;
    TextureBinder& operator=(const TextureBinder&) = delete;

    // Appends the stage's image and sampler descriptors; `binding` is the unified binding
    // number. False (one error line) when a list is full: the draw is dropped.
    bool BindTextures(const StageTextures& stage, TextureBindOps& ops, uint32_t& binding,
                      TextureBindLists& lists, bool on_helper);
    // With `remembered` (the stage's texture-set memo slot), samplers whose S#s match the
    // slot's are bound from it while the sampler cache's epoch holds.
    bool BindSamplers(const StageTextures& stage, TextureBindOps& ops, uint32_t& binding,
                      TextureBindLists& lists, TextureSetMemo::Slot* remembered = nullptr);

    // Whether the texture-bind helper may bind this stage now: no written image, and every
    // valid T#'s remembered image is current, not to be rebound and ready without cache work.
    bool CanBindOnHelper(const StageTextures& stage, TextureBindOps& ops);

    TextureViewMemo& ViewMemo() { return view_memo; }
    TextureSetMemo& SetMemo() { return set_memo; }
    // Set to 0 at the start of every draw.
    float extra_lod_bias = 0.0f;

private:
    struct Binding {
        uint32_t image = kNoImageId;
        VideoCore::ImageRequest* request = nullptr;
        TextureViewEntry* entry = nullptr;
        bool written = false;
    };
    // The slot bound from, or null (with the slot a miss or a failed image check hands back in
    // `candidate`).
    TextureSetMemo::Slot* ReuseTextureSet(const StageTextures& stage,
                                          std::span<const uint64_t> keys, TextureBindOps& ops,
                                          TextureBindLists& lists,
                                          TextureSetMemo::Slot** candidate);
    VideoCore::ImageRequest* PoolCopy(const VideoCore::ImageRequest& request);

    TextureViewMemo view_memo;
    TextureSetMemo set_memo;
    boost::container::static_vector<Binding, BindingCapacity::kImageBindings> bindings;
    std::unique_ptr<std::array<VideoCore::ImageRequest, BindingCapacity::kPoolDescriptions>> pool;
    uint32_t pool_used = 0;
    boost::container::static_vector<uint32_t, BindingCapacity::kImageBindings> element_counts;
};

} // namespace Vulkan
