// Coverage-guided fuzz target for the readers of guest image and sampler words: texture
// descriptors, colour and depth target registers, display attributes and sampler
// descriptors build a description, are refused, or would meet one of their stops (predicted
// first, so the run goes on). Sizes must never wrap and layouts must stay inside the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"

// Takes the fuzz input as one stream of 32-bit words and runs it through the texture, colour,
// depth, display and sampler readers in that fixed order. The first word holds switches that set
// the process-wide MSAA and neo state before anything is built. Each section asks its stop
// predicate first and constructs only when that returns an empty string, then aborts if a result
// breaks a range rule. The sections share little but the reader's position and texture_info, which
// the colour section searches for matching mips and layers.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

// The device decision the descriptions read; the fuzz input flips it. No Vulkan object is
// made here: the two device calls the view and sampler files link against must not be reached.
namespace {
// Written once per input from bit 0 of the first word, so the descriptions built later in the same
// run get one steady answer.
bool g_msaa_off = false;
}
namespace Vulkan {
bool GuestMsaaOff() {
    return g_msaa_off;
}
vk::Format Instance::GetSupportedFormat(vk::Format, vk::FormatFeatureFlags2) const {
    std::abort();
}
void SetObjectNameRaw(vk::Device, vk::ObjectType, uint64_t, std::string_view) {
    std::abort();
}
} // namespace Vulkan

namespace {

// Past the end of the input it yields zero bytes while at keeps counting, so short inputs still
// reach the last section. Input bytes 01 02 alone give the word 0x00000201, and each later word is
// 0.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= uint32_t{at < size ? data[at] : uint8_t{0}} << (8 * i);
            ++at;
        }
        return value;
    }
};

// Level counts above kMaxMips are left out because the loop indexes mips by level. For the rest,
// each mip must begin where the one before ended: with level 0 at offset 0 and size 4096, level 1
// must have offset 4096.
void CheckLayout(const VideoCore::ImageInfo& info) {
    if (!info.IsUsable() || info.levels > VideoCore::kMaxMips) {
        return;
    }
    uint64_t end = 0;
    for (uint32_t m = 0; m < info.levels; ++m) {
        const VideoCore::MipLayout& mip = info.mips[m];
        if (mip.offset != end && m != 0) {
            std::abort();
        }
        // Widened before the addition, so a 32-bit wrap cannot hide an end beyond guest_size.
        end = uint64_t{mip.offset} + mip.size;
    }
    if (info.levels > 0 && info.mips[0].size != 0 && end > info.guest_size) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t switches = in.Word();
    g_msaa_off = switches & 1;
    set_gpu_neo_mode(switches & 2);
    const VideoCore::TextureUse use{.is_depth = (switches & 4) != 0,
                                    .is_array = (switches & 8) != 0,
                                    .is_written = (switches & 16) != 0};

    AmdGpu::ImageResource texture{};
    for (uint32_t& word : texture.raw) {
        word = in.Word();
    }
    VideoCore::ImageInfo texture_info;
    if (VideoCore::TextureDescriptorStop(texture, use).empty()) {
        texture_info = VideoCore::ImageInfo(texture, use);
        CheckLayout(texture_info);
        if (VideoCore::TextureViewStop(texture, use).empty()) {
            const VideoCore::ImageViewInfo view(texture, use);
            if (texture_info.IsUsable()) {
                const auto plan = VideoCore::PlanImageView(
                    view, texture_info, texture_info.pixel_format, vk::ImageAspectFlagBits::eColor,
                    vk::ImageUsageFlagBits::eStorage, true);
                // With 4 levels, base 3 and count 1 pass, while base 3 and count 2 abort.
                if (plan.range.level_count == 0 || plan.range.layer_count == 0 ||
                    plan.range.base_level + plan.range.level_count > texture_info.levels ||
                    plan.range.base_layer + plan.range.layer_count > texture_info.layers) {
                    std::abort();
                }
            }
        }
    }

    AmdGpu::ColorBuffer color{};
    uint32_t* color_words = &color.base;
    for (int i = 0; i < 15; ++i) {
        color_words[i] = in.Word();
    }
    const uint32_t hint = in.Word();
    if (VideoCore::ColorBufferStop(color).empty()) {
        const VideoCore::ImageInfo info(color, hint);
        CheckLayout(info);
        const VideoCore::ImageViewInfo view(color);
        if (view.range.layer_count == 0) {
            std::abort();
        }
        // The layer lookup draws a word from the input only when both descriptions are usable, so
        // the depth section begins one word later in that case.
        if (texture_info.IsUsable() && info.IsUsable()) {
            (void)info.FindMipIn(texture_info);
            (void)info.FindLayerIn(texture_info, in.Word() & 15);
            (void)texture_info.FindLayerIn(info, 0);
        }
    }

    AmdGpu::DepthBuffer depth{};
    uint32_t* depth_words = &depth.z_info;
    for (int i = 0; i < 8; ++i) {
        depth_words[i] = in.Word();
    }
    const uint32_t slices = in.Word() & 0xFFF;
    const uint32_t depth_view = in.Word();
    const uint32_t depth_control = in.Word();
    if (VideoCore::DepthBufferStop(depth).empty()) {
        const VideoCore::ImageInfo info(depth, slices, 0x1000, in.Word(), switches & 32);
        CheckLayout(info);
        const VideoCore::ImageViewInfo view(depth, depth_view, depth_control);
        if (view.range.layer_count == 0) {
            std::abort();
        }
    }

    // Braces evaluate from left to right, so the four words keep their input order; plain function
    // arguments would not guarantee that.
    const VideoCore::DisplayBufferAttributes display{in.Word(), in.Word(), in.Word() & 0x3FFF,
                                                     in.Word() & 0x3FFF};
    if (VideoCore::DisplayBufferStop(display).empty()) {
        CheckLayout(VideoCore::ImageInfo(display, 0x10000));
    }

    AmdGpu::Sampler sampler{};
    for (uint32_t& word : sampler.raw) {
        word = in.Word();
    }
    const VideoCore::SamplerDeviceCaps caps{.anisotropy = (switches & 64) != 0,
                                            .max_anisotropy = 16.0f,
                                            .max_lod_bias = 15.99f,
                                            .custom_border_color = (switches & 128) != 0};
    // SamplerStop hands back a C string, so an accepted sampler is one whose first character is
    // the terminator.
    if (*VideoCore::SamplerStop(sampler, caps) == '\0') {
        const auto plan = VideoCore::PlanSampler(sampler, caps, in.Word(), false, 0.0f);
        if (plan.info.maxAnisotropy < 1.0f || plan.info.mipLodBias > 15.99f ||
            plan.info.mipLodBias < -15.99f) {
            std::abort();
        }
    }
    return 0;
}
