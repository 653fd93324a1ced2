#pragma once
// The pure parts of the runtime's image-to-image copies: the layer counts two images can share, and the regions of a
// whole-image copy.
#include <cstdint>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "video_core/texture_cache/image.h"

namespace Vulkan {

// The layer counts (source, destination) one mip of a copy uses; depth is
// that mip's 3D depth. Mismatches are coerced with a warning.
std::pair<uint32_t, uint32_t> SanitizeCopyLayers(const VideoCore::ImageInfo& src,
                                                 const VideoCore::ImageInfo& dst, uint32_t depth);
using ImageCopyRegions = boost::container::small_vector<vk::ImageCopy, 8>;
// The regions of a whole-image copy: one per mip both images have.
ImageCopyRegions MakeImageCopyRegions(const VideoCore::ImageInfo& src,
                                      vk::ImageAspectFlags src_aspect,
                                      const VideoCore::ImageInfo& dst,
                                      vk::ImageAspectFlags dst_aspect);

} // namespace Vulkan
