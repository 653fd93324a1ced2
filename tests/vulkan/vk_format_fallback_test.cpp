/*
 * Drives Vulkan::SelectSupportedFormat with made-up hosts, so no Vulkan device is involved. Each
 * case pairs a host's feature map with a requested format and the flags it must have. A lambda
 * answers the selector's support questions from that map, and the format that comes back is
 * compared with the expected one.
 */
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/formats/vk_format_fallback.h"

namespace {

using F = vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

// A host described by the features it has for a few formats; all others have none.
using Host = std::map<F, vk::FormatFeatureFlags2>;

struct FallbackCase {
    const char* name;
    Host host;
    F requested;
    vk::FormatFeatureFlags2 flags;
    F expected;
};

TEST(FormatFallback, SyntheticHosts) {
    const vk::FormatFeatureFlags2 ds = Feat::eDepthStencilAttachment;
    const vk::FormatFeatureFlags2 color = Feat::eColorAttachment;
    // Used to ask for two features at once: R8 unorm offers only the color bit, so the sampled bit
    // is missing and the sRGB request comes back unchanged.
    const vk::FormatFeatureFlags2 sampled_color = Feat::eSampledImage | Feat::eColorAttachment;
    const std::vector<FallbackCase> cases{
        {"supported format stays", {{F::eD16UnormS8Uint, ds}}, F::eD16UnormS8Uint, ds, F::eD16UnormS8Uint},
        {"D16S8 to D24S8 first",
         {{F::eD24UnormS8Uint, ds}, {F::eD32SfloatS8Uint, ds}}, F::eD16UnormS8Uint, ds, F::eD24UnormS8Uint},
        {"D16S8 to D32S8 when only it works", {{F::eD32SfloatS8Uint, ds}}, F::eD16UnormS8Uint, ds,
         F::eD32SfloatS8Uint},
        {"D16S8 unchanged when no fallback works", {{F::eD24UnormS8Uint, Feat::eSampledImage}},
         F::eD16UnormS8Uint, ds, F::eD16UnormS8Uint},
        {"R8 sRGB to R8 unorm", {{F::eR8Unorm, color}}, F::eR8Srgb, color, F::eR8Unorm},
        {"R8G8 sRGB to R8G8 unorm", {{F::eR8G8Unorm, color}}, F::eR8G8Srgb, color, F::eR8G8Unorm},
        {"an alternative needs every flag", {{F::eR8Unorm, color}}, F::eR8Srgb, sampled_color,
         F::eR8Srgb},
        {"RGBA8 sRGB has no alternative", {{F::eR8G8B8A8Unorm, color}}, F::eR8G8B8A8Srgb, color,
         F::eR8G8B8A8Srgb},
        {"no flags asked: always supported", {}, F::eR8Srgb, {}, F::eR8Srgb},
    };
    for (const FallbackCase& c : cases) {
        // A format passes only if it has every requested bit. An unlisted format gets an empty
        // mask, and (0 & flags) == flags holds only when flags is empty too, which is why the last
        // case keeps eR8Srgb on a host with no formats.
        const auto has = [&c](F format, vk::FormatFeatureFlags2 flags) {
            const auto it = c.host.find(format);
            const vk::FormatFeatureFlags2 have = it == c.host.end() ? vk::FormatFeatureFlags2{} : it->second;
            return (have & flags) == flags;
        };
        EXPECT_EQ(Vulkan::SelectSupportedFormat(c.requested, c.flags, has), c.expected) << c.name;
    }
}

} // namespace
