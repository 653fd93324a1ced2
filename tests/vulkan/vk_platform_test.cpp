/*
 * Checks the helpers that pick instance layers and extensions, stop on a failed result, create the
 * debug callback and open a window surface, run under the lavapipe fixture. Failures that end the
 * process are run as death tests, which expect exit code 23 and a given message. The last test
 * goes the whole way from an SDL window on an Xvfb display to a surface the device can present to,
 * so there the order of setup and teardown matters.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using VulkanTest::LavapipeTest;
using Kind = Frontend::NativeWindowKind;

// Copying into std::string makes the matchers compare text; two const char pointers would compare
// by address.
std::vector<std::string> Strings(const std::vector<const char*>& names) {
    return {names.begin(), names.end()};
}

TEST_F(LavapipeTest, InstanceLayersKeepOnlyInstalledOnes) {
    auto instance = Vulkan::CreateInstance(Kind::Headless, false, false);
    // The crash-diagnostic layer is not installed here; validation is.
    EXPECT_THAT(Strings(Vulkan::GetInstanceLayers(true, true)),
                ElementsAre("VK_LAYER_KHRONOS_validation"));
    // The first flag asks for validation and the second for crash diagnostics. Asking only for the
    // layer that is not installed gives an empty list, not a name that instance creation would
    // reject.
    EXPECT_THAT(Strings(Vulkan::GetInstanceLayers(false, true)), ElementsAre());
    EXPECT_THAT(Strings(Vulkan::GetInstanceLayers(false, false)), ElementsAre());
}

TEST_F(LavapipeTest, InstanceExtensionsByWindowKind) {
    auto instance = Vulkan::CreateInstance(Kind::Headless, false, false);
    struct ExtensionCase {
        Kind kind;
        bool debug_utils;
        std::vector<std::string> expected;
    };
    // Without SDL video the window system's own extension stands in for SDL's list.
    const std::vector<ExtensionCase> cases{
        // VK_KHR_surface even without a window: the device's VK_KHR_swapchain needs it.
        {Kind::Headless, true, {"VK_KHR_surface", "VK_EXT_debug_utils"}},
        {Kind::Headless, false, {"VK_KHR_surface"}},
        {Kind::X11, true, {"VK_KHR_xlib_surface", "VK_KHR_surface", "VK_EXT_debug_utils"}},
        {Kind::Wayland, false, {"VK_KHR_wayland_surface", "VK_KHR_surface"}},
        // No Win32 surface on this host: only VK_KHR_surface is left.
        {Kind::Win32, false, {"VK_KHR_surface"}},
    };
    for (const ExtensionCase& c : cases) {
        // Whole vectors are compared, so order and duplicates count too: the window system's
        // extension comes first, then VK_KHR_surface, then the debug extension.
        EXPECT_EQ(Strings(Vulkan::GetInstanceExtensions(c.kind, c.debug_utils)), c.expected)
            << static_cast<int>(c.kind);
    }
}

TEST_F(LavapipeTest, LayerExtensionsOfTheValidationLayer) {
    auto instance = Vulkan::CreateInstance(Kind::Headless, false, false);
    std::vector<std::string> names;
    for (const vk::ExtensionProperties& p : Vulkan::GetLayerExtensions("VK_LAYER_KHRONOS_validation")) {
        names.emplace_back(p.extensionName.data());
    }
    EXPECT_THAT(names, Contains("VK_EXT_validation_features"));
    // An unknown layer name gives an empty list and does not stop the process.
    EXPECT_THAT(Vulkan::GetLayerExtensions("VK_LAYER_no_such_layer"), ElementsAre());
}

TEST_F(LavapipeTest, CheckStopsWithTheResultName) {
    struct CheckCase {
        vk::Result result;
        const char* action;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses. The last row has a
    // value without a name, printed as 32-bit hex: -77777 is 0x100000000 - 0x12fd1 = 0xfffed02f.
    const std::vector<CheckCase> cases{
        {vk::Result::eErrorDeviceLost, nullptr, "vk::Result=ErrorDeviceLost"},
        {vk::Result::eErrorOutOfDeviceMemory, "create present done fence",
         "Failed to create present done fence: vk::Result=ErrorOutOfDeviceMemory"},
        {static_cast<vk::Result>(-77777), nullptr, "vk::Result=invalid \\( fffed02f \\)"},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EXIT(c.action ? Vulkan::Check(c.result, c.action) : Vulkan::Check(c.result),
                    testing::ExitedWithCode(23), c.message);
    }
    // Success has to return to the caller: these two calls run in the test process itself, so a
    // stop here would end the whole run.
    Vulkan::Check(vk::Result::eSuccess);
    Vulkan::Check(vk::Result::eSuccess, "do nothing");
}

// The messenger's entry point exists only when the instance has VK_EXT_debug_utils.
TEST_F(LavapipeTest, DebugCallbackWithoutDebugUtilsStopsWithAMessage) {
    auto instance = Vulkan::CreateInstance(Kind::Headless, false, false);
    // The statement runs in a child process, so clearing the entry point there leaves this
    // process's dispatcher intact for the successful call below.
    EXPECT_EXIT(
        {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT = nullptr;
            Vulkan::CreateDebugCallback(*instance);
        },
        testing::ExitedWithCode(23),
        "Cannot create the debug callback: the Vulkan instance lacks VK_EXT_debug_utils");
    EXPECT_TRUE(Vulkan::CreateDebugCallback(*instance));
}

TEST_F(LavapipeTest, HeadlessWindowHasNoSurface) {
    auto instance = Vulkan::CreateInstance(Kind::Headless, false, false);
    EXPECT_EXIT(Vulkan::CreateSurface(*instance, Frontend::NativeWindowInfo{}),
                testing::ExitedWithCode(23), "Presentation not supported on this platform");
}

TEST_F(LavapipeTest, SurfaceForAnSdlWindowUnderXvfb) {
    // Declared first so that the display is up before SDL_Init chooses a video driver and is still
    // there when SDL_Quit runs.
    VulkanTest::XvfbDisplay display;
    ASSERT_TRUE(display.Ready());
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("surface test", 0, 0, 320, 240,
                                          SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    {
        // The inner scope ends the instance before the SDL window is destroyed.
        const Frontend::NativeWindowInfo info = Frontend::ReadNativeWindowInfo(window);
        EXPECT_EQ(info.kind, Kind::X11);
        EXPECT_NE(info.display_connection, nullptr);
        EXPECT_NE(info.render_surface, nullptr);
        EXPECT_EQ(info.surface_scale, 1.0f);

        // Watching starts before the instance exists, so messages from its creation are counted as
        // well.
        VulkanTest::ValidationWatch watch;
        testing::internal::CaptureStdout();
        Vulkan::Instance instance(window, -1, true, false);
        testing::internal::GetCapturedStdout();

        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), info);
        ASSERT_TRUE(surface);
        const auto [result, supported] =
            instance.GetPhysicalDevice().getSurfaceSupportKHR(0, surface);
        EXPECT_EQ(result, vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        const auto [caps_result, caps] =
            instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
        EXPECT_EQ(caps_result, vk::Result::eSuccess);
        // On X11 the surface's current extent is the window's size, here the 320 passed to
        // SDL_CreateWindow.
        EXPECT_EQ(caps.currentExtent.width, 320u);
        // The surface is a plain handle that nothing else frees, and it must go before the
        // instance it was created from.
        instance.GetInstance().destroySurfaceKHR(surface);
        EXPECT_THAT(watch.Unexpected(), ElementsAre());
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
