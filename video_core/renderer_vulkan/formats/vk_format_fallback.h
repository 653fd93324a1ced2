#pragma once
// Near-equivalent formats for the few formats a host may lack.
#include <span>

#include <vulkan/vulkan.hpp>


namespace Vulkan {

// The replacements tried, in order, when the host lacks features of `format`.
std::span<const vk::Format> FormatAlternatives(vk::Format format);

// The format when `has_features(format, flags)` holds, else its first alternative
// for which it holds, else the format unchanged.
template <typename HasFeatures>
vk::Format SelectSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags,
                                 const HasFeatures& has_features) {
    if (has_features(format, flags)) {
        return format;
    }
    for (const vk::Format alternative : FormatAlternatives(format)) {
        if (has_features(alternative, flags)) {
            return alternative;
        }
    }
    return format;
}

} // namespace Vulkan
