// The swapchain's choices over the surface's answers, as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/window/vk_swapchain.h"

namespace {

using F = vk::Format;
using CS = vk::ColorSpaceKHR;
using PM = vk::PresentModeKHR;

// The entries differ in format or in colour space alone, so a comparison that looks at one of the
// two fields picks the wrong entry in some row below.
constexpr vk::SurfaceFormatKHR kB8{F::eB8G8R8A8Unorm, CS::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kR8{F::eR8G8B8A8Unorm, CS::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kB8Srgb{F::eB8G8R8A8Srgb, CS::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kUndefined{F::eUndefined, CS::eSrgbNonlinear};
constexpr vk::SurfaceFormatKHR kR8Extended{F::eR8G8B8A8Unorm, CS::eExtendedSrgbLinearEXT};

TEST(SwapchainFormat, FirstEightBitFormatInTheSurfacesOrder) {
    struct Case {
        const char* name;
        std::vector<vk::SurfaceFormatKHR> formats;
        std::optional<vk::SurfaceFormatKHR> previous;
        std::optional<vk::SurfaceFormatKHR> chosen;
    };
    // The surface's order decides between R8 and B8, and a leading undefined entry gives R8 even
    // though B8 is listed. A previous choice wins over the order only if format and colour space
    // both match: kR8 is not found in {kR8Extended, kB8}, so the first 8-bit UNORM entry is taken
    // with its own colour space.
    const Case cases[] = {
        {"undefined first leaves it to us", {kUndefined, kB8}, std::nullopt, kR8},
        {"sRGB skipped, R8 before B8", {kB8Srgb, kR8, kB8}, std::nullopt, kR8},
        {"B8 before R8", {kB8, kR8}, std::nullopt, kB8},
        {"colour space comes with the entry", {kR8Extended}, std::nullopt, kR8Extended},
        {"no 8-bit UNORM format", {kB8Srgb, vk::SurfaceFormatKHR{F::eR16G16B16A16Sfloat}},
         std::nullopt, std::nullopt},
        {"an empty list has no first entry", {}, std::nullopt, std::nullopt},
        {"the earlier choice stays while listed", {kR8, kB8}, kB8, kB8},
        {"an earlier choice no longer listed", {kR8, kB8Srgb}, kB8, kR8},
        {"an earlier choice in another colour space", {kR8Extended, kB8}, kR8, kR8Extended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vulkan::ChooseSurfaceFormat(c.formats, c.previous), c.chosen);
    }
}

TEST(SwapchainFormat, Hdr10NeedsTheExactFormatAndColourSpace) {
    // A 10-bit format with the ordinary sRGB colour space must not count as HDR10.
    const vk::SurfaceFormatKHR wrong_space{F::eA2B10G10R10UnormPack32, CS::eSrgbNonlinear};
    EXPECT_TRUE(Vulkan::OffersHdr10(std::vector{kB8, Vulkan::kHdr10SurfaceFormat}));
    EXPECT_FALSE(Vulkan::OffersHdr10(std::vector{kB8, wrong_space}));
    // HDR10 is never the presented 8-bit choice.
    EXPECT_EQ(Vulkan::ChooseSurfaceFormat(std::vector{Vulkan::kHdr10SurfaceFormat, kB8}, {}), kB8);
}

TEST(SwapchainPresentMode, VsyncAndTearingOverTheSurfacesModes) {
    struct Case {
        bool vsync;
        bool tearing;
        std::vector<PM> modes;
        PM chosen;
        const char* line;
    };
    // With VSync off, Mailbox is preferred without tearing and Immediate with it, and each stands
    // in when the other is not listed. Fifo is the last resort, even for an empty list, because
    // Vulkan requires surfaces to support it; FifoRelaxed is passed over. With VSync on, Fifo wins
    // over modes listed before it.
    const Case cases[] = {
        {false, false, {PM::eFifo, PM::eImmediate}, PM::eImmediate,
         "Swapchain: VSync off (Immediate)\n"},
        {false, true, {PM::eFifo, PM::eMailbox}, PM::eMailbox,
         "Swapchain: VSync off, tearing (Mailbox)\n"},
        {true, true, {PM::eImmediate, PM::eMailbox, PM::eFifo}, PM::eFifo,
         "Swapchain: VSync on (Fifo)\n"},
        {false, false, {PM::eImmediate, PM::eMailbox, PM::eFifo}, PM::eMailbox,
         "Swapchain: VSync off (Mailbox)\n"},
        {false, true, {PM::eMailbox, PM::eImmediate, PM::eFifo}, PM::eImmediate,
         "Swapchain: VSync off, tearing (Immediate)\n"},
        {false, false, {PM::eFifo, PM::eFifoRelaxed}, PM::eFifo, "Swapchain: VSync off (Fifo)\n"},
        {false, true, {}, PM::eFifo, "Swapchain: VSync off, tearing (Fifo)\n"},
    };
    for (const Case& c : cases) {
        // The rows have no name, so the expected log line identifies a failing one.
        SCOPED_TRACE(c.line);
        const PM chosen = Vulkan::ChoosePresentMode(c.modes, c.vsync, c.tearing);
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(Vulkan::VsyncLine(c.vsync, c.tearing, chosen), c.line);
    }
}

// The defaults ask for two images with no upper limit, since Vulkan reads a maxImageCount of 0 as
// unlimited.
vk::SurfaceCapabilitiesKHR Caps(vk::Extent2D current, vk::Extent2D min, vk::Extent2D max,
                                uint32_t min_images = 2, uint32_t max_images = 0) {
    vk::SurfaceCapabilitiesKHR caps{};
    caps.currentExtent = current;
    caps.minImageExtent = min;
    caps.maxImageExtent = max;
    caps.minImageCount = min_images;
    caps.maxImageCount = max_images;
    return caps;
}

TEST(SwapchainExtent, ClampedOnlyWhenTheSurfaceLeavesItToUs) {
    // Vulkan's special currentExtent value: the surface takes its size from the swapchain.
    constexpr uint32_t kFree = 0xFFFFFFFFu;
    struct Case {
        vk::SurfaceCapabilitiesKHR caps;
        vk::Extent2D asked;
        vk::Extent2D extent;
    };
    // With a free extent each side is clamped separately: 5000x100 becomes 4096x100, and a width
    // of 0 rises to the minimum of 64. A fixed extent overrides the size asked for, including 0x0,
    // which is returned as it is.
    const Case cases[] = {
        {Caps({kFree, kFree}, {1, 1}, {4096, 4096}), {5000, 100}, {4096, 100}},
        {Caps({kFree, kFree}, {64, 64}, {4096, 4096}), {0, 720}, {64, 720}},
        {Caps({kFree, kFree}, {1, 1}, {4096, 4096}), {1280, 720}, {1280, 720}},
        {Caps({800, 600}, {1, 1}, {4096, 4096}), {1280, 720}, {800, 600}},
        {Caps({0, 0}, {0, 0}, {0, 0}), {1280, 720}, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ChooseExtent(c.caps, c.asked.width, c.asked.height), c.extent);
    }
}

TEST(SwapchainImageCount, OneAboveTheMinimumWithinTheMaximum) {
    const vk::Extent2D any{1, 1};
    // Two plus one is 3 when the maximum is 0, stays 2 when the maximum is 2, and 3 + 1 = 4 fits
    // below 8.
    EXPECT_EQ(Vulkan::ChooseImageCount(Caps(any, any, any, 2, 0)), 3u);
    EXPECT_EQ(Vulkan::ChooseImageCount(Caps(any, any, any, 2, 2)), 2u);
    EXPECT_EQ(Vulkan::ChooseImageCount(Caps(any, any, any, 3, 8)), 4u);
}

} // namespace
