/*
 * Turns guest texture, color and depth descriptor fields into view descriptions, and those into
 * Vulkan image views. The three ImageViewInfo constructors translate format, type and subresource
 * range from guest values alone, so a range may still reach outside the image it is later used
 * with. PlanImageView then fits a description to one concrete image: it clamps the range, settles
 * aspect and format and narrows the usage, without touching the device. The ImageView constructor
 * runs that plan, applies the host's format fallback, trims usage again for the final format and
 * creates the handle. TextureViewStop follows the texture constructor's steps in advance and
 * returns a reason instead of stopping.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

using AmdGpu::ImageType;

// The guest's slice fields are unchecked: a SLICE_MAX below SLICE_START would
// wrap the count, so it shows the start slice alone.
uint32_t SliceCount(uint32_t start, uint32_t max) {
    // Both ends are inclusive: start 2 and max 5 give 4 layers, start 5 and max 2 give 1.
    return max >= start ? max - start + 1 : 1;
}

// The shader's declaration decides between array and single-layer views, so an array resource
// bound as non-array shows one layer. Cubes become 2D arrays whatever is_array says, with their
// faces as layers. With guest MSAA off, multisampled types fall back to their single-sampled
// counterparts.
ImageType TextureViewType(ImageType type, bool is_array) {
    const bool msaa_off = Vulkan::GuestMsaaOff();
    switch (type) {
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return is_array ? ImageType::Color1DArray : ImageType::Color1D;
    case ImageType::Color2DArray:
        return is_array ? ImageType::Color2DArray : ImageType::Color2D;
    case ImageType::Color2DMsaa:
        return msaa_off ? ImageType::Color2D : ImageType::Color2DMsaa;
    case ImageType::Color2DMsaaArray:
        if (msaa_off) {
            return is_array ? ImageType::Color2DArray : ImageType::Color2D;
        }
        return is_array ? ImageType::Color2DMsaaArray : ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// Keeps channel order and bit widths and drops only the sRGB encoding, since hosts commonly offer
// no storage access to sRGB formats. Formats outside the list pass through unchanged.
vk::Format UnormOfSrgb(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return format;
    }
}

// Color formats are listed beside the depth ones because a guest may sample depth memory through a
// 16 or 32 bit single-channel format; PlanImageView uses a match to select the depth aspect.
bool IsDepthViewFormat(vk::Format format) {
    return format == vk::Format::eR16Unorm || format == vk::Format::eR32Uint ||
           format == vk::Format::eR32Sfloat || format == vk::Format::eD16Unorm ||
           format == vk::Format::eD32Sfloat;
}

bool IsStencilViewFormat(vk::Format format) {
    return format == vk::Format::eR8Unorm || format == vk::Format::eS8Uint ||
           format == vk::Format::eR8Uint;
}

} // namespace

ImageViewInfo::ImageViewInfo(const AmdGpu::ImageResource& image, const TextureUse& use) {
    auto [data, number] = RemapFormat(image.data_format(), image.number_format());
    // Must come before the format lookup below, so that a written texture never asks for an sRGB
    // surface format.
    if (use.is_written && number == AmdGpu::NumberFormat::Srgb) {
        number = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data, number);
    // An unknown format pair stays undefined here rather than being passed on for promotion.
    if (use.is_depth && format != vk::Format::eUndefined) {
        format = PromoteFormatToDepth(format);
    }
    const ImageType raw_type = image.type();
    const bool is_3d = raw_type == ImageType::Color3D;
    uint32_t total_layers = 1;
    if (!is_3d) {
        // The depth field holds the count minus one, and for cubes it counts whole cubes. A field
        // of 1 on a cube gives 2 * 6 = 12 layers, which padding rounds up to 16. A 3D image keeps
        // a total of 1, as its depth is not made of layers.
        total_layers = image.depth_field() + 1;
        if (raw_type == ImageType::Cube) {
            total_layers *= 6;
        }
        if (image.pow2_pad() && total_layers > 1) {
            total_layers = std::bit_ceil(total_layers);
        }
    }
    type = TextureViewType(raw_type, use.is_array);
    range.base_level = image.base_level();
    range.base_layer = std::min(image.base_array(), total_layers - 1);
    if (image.IsMsaa()) {
        range.level_count = 1;
    } else {
        // Signed arithmetic keeps reversed levels from wrapping: base 1 and last 4 give 4 levels,
        // while base 5 and last 2 give -2, which becomes 1.
        const int32_t count =
            static_cast<int32_t>(image.last_level()) + 1 - static_cast<int32_t>(image.base_level());
        range.level_count = count > 0 ? static_cast<uint32_t>(count) : 1;
    }
    const bool array_view = type == ImageType::Color1DArray || type == ImageType::Color2DArray ||
                            type == ImageType::Color2DMsaaArray;
    if (array_view || raw_type == ImageType::Cube) {
        // Counts from the unclamped base on purpose of the fallback: with 6 layers, base 2 and
        // last 7 give min(8, 6) - 2 = 4 layers. Base 9 gives a negative count, so the view is one
        // layer, at the clamped base layer 5.
        const int64_t count = static_cast<int64_t>(std::min(image.last_array() + 1, total_layers)) -
                              static_cast<int64_t>(image.base_array());
        range.layer_count = count > 0 ? static_cast<uint32_t>(count) : 1;
    } else {
        range.layer_count = 1;
    }
    min_lod = image.min_lod();
    writable = use.is_written;
    // Vulkan requires the identity swizzle for storage images, so a written view keeps the default
    // mapping and the guest's component selects are ignored.
    if (!writable) {
        mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    const auto [data, number] = RemapFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data, number);
    // The image has SliceMax + 1 layers: a first slice past them views the last one.
    range.base_layer =
        buffer.IsLinearGeneral() ? 0 : std::min<uint32_t>(buffer.SliceStart(), buffer.SliceMax());
    // Slice start 2 and max 5 give base layer 2 with 4 layers, seen as a 2D array. Start 3 and max
    // 1 give base layer 1 with a single layer, seen as plain 2D. The mip level stays at its
    // default of 0.
    range.layer_count = SliceCount(range.base_layer, buffer.SliceMax());
    type = range.layer_count > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

// The first slice is not limited here, so one past the image is only brought inside by
// ClampRangeToImage. Because writable takes part in comparing descriptions, the same slices with
// depth writes on and off count as two different views.
ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, uint32_t depth_view,
                             uint32_t depth_control) {
    format = Vulkan::LiverpoolToVK::DepthFormat(buffer.ZFormat(), buffer.StencilFormat());
    writable = AmdGpu::DepthControlZWrite(depth_control);
    range.base_layer = AmdGpu::DepthViewSliceStart(depth_view);
    range.layer_count = SliceCount(range.base_layer, AmdGpu::DepthViewSliceMax(depth_view));
    type = range.layer_count > 1 ? ImageType::Color2DArray : ImageType::Color2D;
}

std::string TextureViewStop(const AmdGpu::ImageResource& image, const TextureUse& use) {
    const auto [data, number] = RemapFormat(image.data_format(), image.number_format());
    const vk::Format format = Vulkan::LiverpoolToVK::LookupSurfaceFormat(data, number);
    // An invalid data format without a host format is let through; only a valid one that has no
    // Vulkan counterpart is a stop.
    if (data != AmdGpu::DataFormat::FormatInvalid && format == vk::Format::eUndefined) {
        return "unknown format pair";
    }
    if (use.is_depth && format != vk::Format::eUndefined && format != vk::Format::eR16Unorm &&
        format != vk::Format::eR32Uint && format != vk::Format::eR32Sfloat) {
        return "format without a depth form";
    }
    // Written textures skip this check because their constructor path never converts the selects.
    if (!use.is_written) {
        const uint32_t selects = image.DstSelect();
        // The selects are four codes of 8 bits each, lowest byte first. 0x07060504 passes with
        // codes 4, 5, 6 and 7, while 0x07060502 stops at its first byte.
        for (uint32_t shift = 0; shift < 32; shift += 8) {
            const uint32_t code = (selects >> shift) & 0xFF;
            if (code == 2 || code == 3 || code > 7) {
                return "invalid component select";
            }
        }
    }
    return {};
}

SubresourceRange ClampRangeToImage(const SubresourceRange& range, uint32_t image_levels,
                                   uint32_t image_layers) {
    // Guest ranges are unchecked: keep at least one level and layer inside the image.
    const uint32_t levels = std::max(image_levels, 1u);
    const uint32_t layers = std::max(image_layers, 1u);
    SubresourceRange r;
    // The base is clamped before the count, so what remains is at least 1 and std::clamp gets a
    // valid interval. With 4 levels, base 6 and count 3 become base 3 and count 1; base 1 and
    // count 10 become base 1 and count 3.
    r.base_level = std::min(range.base_level, levels - 1);
    r.level_count = std::clamp(range.level_count, 1u, levels - r.base_level);
    r.base_layer = std::min(range.base_layer, layers - 1);
    r.layer_count = std::clamp(range.layer_count, 1u, layers - r.base_layer);
    return r;
}

// Vulkan has no separate multisampled view types, as the sample count comes from the image. Cube
// has no case and would reach the default; TextureViewType has already turned it into a 2D array.
vk::ImageViewType ConvertImageViewType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return vk::ImageViewType::e1D;
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case ImageType::Color1DArray:
        return vk::ImageViewType::e1DArray;
    case ImageType::Color2DArray:
    // Layers of a multisampled array are a multisampled 2D array view.
    case ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE_MSG("Unexpected image view type {}", static_cast<uint32_t>(type));
    }
}

// Compares dimensions only. The image's own type is expected to be plain 1D, 2D or 3D, since an
// array or multisampled image type matches no view. 2D views of a 3D image are accepted.
bool IsViewTypeCompatible(ImageType view_type, ImageType image_type) {
    switch (view_type) {
    case ImageType::Color2D:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color2D || image_type == ImageType::Color3D;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return image_type == ImageType::Color1D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE_MSG("Unexpected image view type {}", static_cast<uint32_t>(view_type));
    }
}

ImageViewPlan PlanImageView(const ImageViewInfo& view, const ImageInfo& image,
                            vk::Format image_format, vk::ImageAspectFlags image_aspect,
                            vk::ImageUsageFlags image_usage, bool has_min_lod_extension) {
    ImageViewPlan plan;
    plan.usage = image_usage;
    // A view that is not written needs no storage usage, and without it the view's format need not
    // support storage.
    if (!view.writable) {
        plan.usage &= ~vk::ImageUsageFlags(vk::ImageUsageFlagBits::eStorage);
    }
    plan.range = ClampRangeToImage(view.range, image.levels, image.layers);
    if (view.min_lod != 0 && has_min_lod_extension) {
        plan.has_min_lod = true;
        // Converts from 1/256 units and caps the result at the last mip in the view, which Vulkan
        // requires. A raw value of 640 is 2.5, but a view of levels 0 and 1 gets 1.0.
        plan.min_lod =
            std::min(static_cast<float>(plan.range.base_level + plan.range.level_count - 1),
                     static_cast<float>(view.min_lod) / 256.0f);
    }
    plan.aspect = image_aspect;
    plan.format = view.format;
    // Vulkan lets a depth/stencil image be viewed only in its own format, so the requested one
    // merely picks the aspect. An R32Sfloat request on a D32SfloatS8Uint image becomes that
    // combined format with the depth aspect alone. A request for the combined format itself
    // matches neither list and keeps all the image's aspects.
    if ((image_aspect & vk::ImageAspectFlagBits::eDepth) && IsDepthViewFormat(plan.format)) {
        plan.format = image_format;
        plan.aspect = vk::ImageAspectFlagBits::eDepth;
    }
    if ((image_aspect & vk::ImageAspectFlagBits::eStencil) && IsStencilViewFormat(plan.format)) {
        plan.format = image_format;
        plan.aspect = vk::ImageAspectFlagBits::eStencil;
    }
    // Applies to the format as settled above and also covers writable descriptions that were not
    // built from a texture resource. Color target descriptions leave writable false, so sRGB
    // targets keep their encoding.
    if (view.writable) {
        plan.format = UnormOfSrgb(plan.format);
    }
    plan.type_mismatch = !IsViewTypeCompatible(view.type, image.type);
    return plan;
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info(info_) {
    const ImageInfo& image_info = image.info;
    const ImageViewPlan plan =
        PlanImageView(info, image_info, image_info.pixel_format, image.aspect_mask, image.vk_usage,
                      instance.GetCapabilities().image_view_min_lod);
    // A mismatch is only logged; creation still goes ahead with the requested type.
    if (plan.type_mismatch) {
        LOG_ERROR("Render.Vulkan", "image view type {} is incompatible with image type {}",
                  info.type, image_info.type);
    }
    const vk::Format format = instance.GetSupportedFormat(plan.format, image.format_features);
    // An extended-usage image may carry usage its view's format cannot serve.
    using U = vk::ImageUsageFlagBits;
    using F = vk::FormatFeatureFlagBits;
    // Queried for the format after the fallback, which may differ from the planned one, because
    // the usage bits must suit what the view is really created with.
    const vk::FormatFeatureFlags features =
        instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    vk::ImageUsageFlags usage = plan.usage;
    if (!(features & F::eColorAttachment)) {
        usage &= ~vk::ImageUsageFlags(U::eColorAttachment);
    }
    if (!(features & F::eDepthStencilAttachment)) {
        usage &= ~vk::ImageUsageFlags(U::eDepthStencilAttachment);
    }
    if (!(features & F::eStorageImage)) {
        usage &= ~vk::ImageUsageFlags(U::eStorage);
    }
    // Feedback loop usage is valid only beside an attachment usage, so this test has to follow the
    // removals above.
    if (!(usage & (U::eColorAttachment | U::eDepthStencilAttachment))) {
        usage &= ~vk::ImageUsageFlags(U::eAttachmentFeedbackLoopEXT);
    }
    vk::StructureChain<vk::ImageViewCreateInfo, vk::ImageViewUsageCreateInfo,
                       vk::ImageViewMinLodCreateInfoEXT>
        chain{
            vk::ImageViewCreateInfo{
                .image = image.Handle(),
                .viewType = ConvertImageViewType(info.type),
                .format = format,
                .components = info.mapping,
                .subresourceRange = {plan.aspect, plan.range.base_level, plan.range.level_count,
                                     plan.range.base_layer, plan.range.layer_count},
            },
            vk::ImageViewUsageCreateInfo{.usage = usage},
            vk::ImageViewMinLodCreateInfoEXT{.minLod = plan.min_lod},
        };
    // The min LOD structure may only be chained when the extension is available, and the plan sets
    // the flag only then.
    if (!plan.has_min_lod) {
        chain.unlink<vk::ImageViewMinLodCreateInfoEXT>();
    }
    const vk::Device device = instance.GetDevice();
    auto [result, view] = device.createImageViewUnique(chain.get<vk::ImageViewCreateInfo>());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    handle = std::move(view);
    const char* aspect = (plan.aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                         : (plan.aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    // The name shows inclusive ends: base level 1 with 3 levels prints as 1:3. A view with both
    // depth and stencil aspects is labelled Depth.
    Vulkan::SetObjectName(device, *handle, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                          image_info.width, image_info.height, image_info.depth,
                          image_info.guest_address, image_info.guest_size, plan.range.base_level,
                          plan.range.base_level + plan.range.level_count - 1, plan.range.base_layer,
                          plan.range.base_layer + plan.range.layer_count - 1, aspect);
}

// The unique handle destroys the Vulkan view, so the device must still exist at this point.
ImageView::~ImageView() = default;

} // namespace VideoCore
