#pragma once
// A double of the texture cache for texture-binding benchmarks that answers at once, so the
// figures are binding's own: image i is the T# of InstantTexture(i), found by its address.
// Textures placed past the images wrap onto them (image i mod kImages), each address with a
// view of its own, as a texture the game moved gets a new image and view.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tests/support/fake_texture_image.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/texture_cache/image.h"

namespace BenchTextures {

inline constexpr uint64_t kImageBase = 0x100000;

// A linear RGBA8 texture of side x side texels, image i of a row `stride` bytes apart.
inline Vulkan::Tsharp InstantTexture(uint32_t i, uint64_t stride, uint32_t side) {
    const uint64_t address = kImageBase + uint64_t{i} * stride;
    return TestSupport::PlainTexture(address, side, side);
}

template <uint32_t kImages>
class InstantTextureOps final : public Vulkan::TextureBindOps {
public:
    // `handles`: views and samplers come back as made-up handles, one per image or S#, where
    // the Vulkan descriptors they go into are compared; otherwise null ones.
    InstantTextureOps(uint64_t stride, bool handles) : stride_(stride), handles_(handles) {}

    std::array<TestSupport::FakeTextureImage, kImages> images{};

    Vulkan::TextureImageState Image(uint32_t id) override { return images[id].State(); }
    uint64_t Generation() override { return 1; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        return static_cast<uint32_t>(Place(request) % kImages);
    }
    bool AliasUsable(uint32_t, uint64_t) override { return false; }
    void Touch(uint32_t) override {}
    vk::ImageView FindTexture(uint32_t, VideoCore::ImageRequest& request,
                              VideoCore::BindingViewCache*, bool) override {
        return handles_ ? vk::ImageView{reinterpret_cast<VkImageView>(uint64_t{0x1000} +
                                                                      Place(request))}
                        : vk::ImageView{};
    }
    bool Transition(uint32_t, vk::ImageLayout, uint64_t, uint64_t,
                    std::optional<VideoCore::SubresourceRange>) override {
        return false;
    }
    vk::ImageLayout CurrentLayout(uint32_t) override {
        return vk::ImageLayout::eShaderReadOnlyOptimal;
    }
    const void* Backing(uint32_t id) override { return &images[id]; }
    bool IsImagePrepared(uint32_t) override { return true; }
    uint64_t Tick() override { return 1; }
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& s, bool, float) override {
        return handles_ ? vk::Sampler{reinterpret_cast<VkSampler>(uint64_t{0x900} + s[0])}
                        : vk::Sampler{};
    }
    uint64_t SamplerEpoch() override { return 0; }
    uint64_t CacheTick() override { return 1; }
    void TouchSamplers(std::span<const Vulkan::SamplerUse>) override {}
    bool CaptureActive() override { return false; }
    void RecordTexture(const VideoCore::ImageInfo&, bool) override {}
    uint64_t DisabledMask() override { return 0; }
    bool FeedbackLoopSupported() override { return true; }

private:
    uint64_t Place(const VideoCore::ImageRequest& request) const {
        return (request.info.guest_address - kImageBase) / stride_;
    }

    uint64_t stride_;
    bool handles_;
};

} // namespace BenchTextures
