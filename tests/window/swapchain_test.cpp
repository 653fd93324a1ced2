// A real swapchain of an SDL window under Xvfb on lavapipe with the validation layer on. Surface
// and driver answers that a bare Xvfb never gives are injected through the dispatcher.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/window/xvfb_environment.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/window/vk_swapchain.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// What the injected entry points answer; each answer is used once unless `sticky`.
struct Injection {
    std::optional<VkResult> acquire;         // returned without acquiring
    std::optional<VkResult> acquire_after;   // returned after a real acquire
    std::optional<VkResult> present_after;   // returned after a real present
    std::optional<VkResult> caps;            // returned without asking
    bool zero_extent = false;                // the real answer with a 0x0 current extent
    std::optional<VkResult> create;          // returned without creating
    std::vector<std::vector<VkSurfaceFormatKHR>> formats;  // one list per query, in turn
};
// Global because the Vulkan entry points are plain function pointers with no room for a fixture
// pointer. An answer that no call takes would stay for the next test, so the setup clears it.
Injection g_injection;

// The driver's functions as the dispatcher held them before the setup replaced them. The functions
// below forward to them, so they must be filled before any injected function is called.
PFN_vkAcquireNextImageKHR g_real_acquire = nullptr;
PFN_vkQueuePresentKHR g_real_present = nullptr;
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR g_real_caps = nullptr;
PFN_vkCreateSwapchainKHR g_real_create = nullptr;
PFN_vkGetPhysicalDeviceSurfaceFormatsKHR g_real_formats = nullptr;

// Hands over the answer and empties the slot, so that one injected error hits one call and the
// retry after it reaches the driver.
template <typename T>
std::optional<T> Take(std::optional<T>& value) {
    std::optional<T> taken = value;
    value.reset();
    return taken;
}

// The two slots differ in what state they leave behind. With acquire the driver is never called,
// so no image is taken and the semaphore gets no signal. With acquire_after the image is really
// acquired and only the result is replaced, so the caller still owes a present.
VKAPI_ATTR VkResult VKAPI_CALL Acquire(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                       VkSemaphore semaphore, VkFence fence, uint32_t* index) {
    if (const auto result = Take(g_injection.acquire)) {
        return *result;
    }
    const VkResult real = g_real_acquire(device, swapchain, timeout, semaphore, fence, index);
    if (const auto result = Take(g_injection.acquire_after)) {
        return *result;
    }
    return real;
}

// The driver presents first even when an error will be reported, so the image goes back and the
// wait on the semaphore is really queued. Skipping the call would leave both pending and upset the
// next pictures.
VKAPI_ATTR VkResult VKAPI_CALL Present(VkQueue queue, const VkPresentInfoKHR* info) {
    const VkResult real = g_real_present(queue, info);
    if (const auto result = Take(g_injection.present_after)) {
        return *result;
    }
    return real;
}

// An injected error returns with the caller's structure untouched. The zero extent is laid over
// the real answer instead, and lasts until the test clears the flag, so repeated queries agree.
VKAPI_ATTR VkResult VKAPI_CALL Caps(VkPhysicalDevice physical, VkSurfaceKHR surface,
                                    VkSurfaceCapabilitiesKHR* caps) {
    if (const auto result = Take(g_injection.caps)) {
        return *result;
    }
    const VkResult real = g_real_caps(physical, surface, caps);
    if (g_injection.zero_extent) {
        caps->currentExtent = {0, 0};
    }
    return real;
}

// On an injected error nothing is created and the output handle is not written.
VKAPI_ATTR VkResult VKAPI_CALL Create(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                      const VkAllocationCallbacks* allocator,
                                      VkSwapchainKHR* swapchain) {
    if (const auto result = Take(g_injection.create)) {
        return *result;
    }
    return g_real_create(device, info, allocator, swapchain);
}

// Follows Vulkan's two-call pattern: a call without an array reports the count, a call with one
// fills it. With no lists queued the surface's real formats are returned.
VKAPI_ATTR VkResult VKAPI_CALL Formats(VkPhysicalDevice physical, VkSurfaceKHR surface,
                                       uint32_t* count, VkSurfaceFormatKHR* formats) {
    if (g_injection.formats.empty()) {
        return g_real_formats(physical, surface, count, formats);
    }
    const std::vector<VkSurfaceFormatKHR>& list = g_injection.formats.front();
    // The count call leaves the list queued, so that the fill call that follows sees the same one.
    if (!formats) {
        *count = static_cast<uint32_t>(list.size());
        return VK_SUCCESS;
    }
    *count = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
    std::copy_n(list.begin(), *count, formats);
    // Removed only after the copy, because list refers to this front element. The next query then
    // gets the next list, or the real formats once the queue is empty.
    g_injection.formats.erase(g_injection.formats.begin());
    return VK_SUCCESS;
}

// Each test gets its own window, instance, command buffer and fence, with the five dispatcher
// entries redirected to the functions above. The swapchain is left to the test, which calls
// MakeSwapchain after queueing any answers the constructor should meet.
class SwapchainTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        ASSERT_TRUE(WindowTest::XvfbReady());
        // Settings and injected answers are process-wide, so both are set afresh here; one test
        // turns VSync off and others leave answers queued.
        g_injection = {};
        SettingsStore& store = GetSettingsStore();
        store.display_mode = 0;
        store.aspect_ratio = 2;
        store.monitor = -1;
        store.output_width = 320;
        store.output_height = 180;
        store.vsync = true;
        store.tearing = false;
        // Keeps the start-up output of window and instance out of the test log. The capture must
        // end before MakeSwapchain begins its own, as GoogleTest allows only one stdout capture at
        // a time.
        testing::internal::CaptureStdout();
        window = std::make_unique<Frontend::WindowSDL>(320, 180, "Swapchain test");
        window->show_requested = true;
        window->PumpEvents();
        watch.emplace();
        instance = std::make_unique<Vulkan::Instance>(window->GetSdlWindow(), -1, true, false);
        testing::internal::GetCapturedStdout();

        auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The real functions are saved before the entries are overwritten, and all of this happens
        // before a swapchain exists, so its very first queries already pass through the injected
        // functions.
        g_real_acquire = dispatch.vkAcquireNextImageKHR;
        g_real_present = dispatch.vkQueuePresentKHR;
        g_real_caps = dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
        g_real_create = dispatch.vkCreateSwapchainKHR;
        g_real_formats = dispatch.vkGetPhysicalDeviceSurfaceFormatsKHR;
        dispatch.vkAcquireNextImageKHR = Acquire;
        dispatch.vkQueuePresentKHR = Present;
        dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = Caps;
        dispatch.vkCreateSwapchainKHR = Create;
        dispatch.vkGetPhysicalDeviceSurfaceFormatsKHR = Formats;

        const vk::Device device = instance->GetDevice();
        // The reset flag is needed because DrawAndPresent resets the single command buffer by
        // itself after each picture.
        pool = device
                   .createCommandPool({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       .queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex()})
                   .value;
        cmd = device
                  .allocateCommandBuffers({.commandPool = pool, .commandBufferCount = 1})
                  .value.front();
        // Created unsignalled, as a submission requires; DrawAndPresent returns it to that state.
        fence = device.createFence({}).value;
    }

    void TearDownOnLavapipe() override {
        // The swapchain goes first, while its device and window still exist.
        swapchain.reset();
        // The instance is missing when the setup stopped early, and then there is nothing to
        // destroy or restore.
        if (instance) {
            const vk::Device device = instance->GetDevice();
            (void)device.waitIdle();
            device.destroyFence(fence);
            device.destroyCommandPool(pool);
            auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
            // Put back for the next test. If the entries stayed redirected, its setup could save
            // Acquire as the real function, and Acquire would then call itself without end.
            dispatch.vkAcquireNextImageKHR = g_real_acquire;
            dispatch.vkQueuePresentKHR = g_real_present;
            dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = g_real_caps;
            dispatch.vkCreateSwapchainKHR = g_real_create;
            dispatch.vkGetPhysicalDeviceSurfaceFormatsKHR = g_real_formats;
        }
        // A validation message that the test did not expect fails it here, even when all its own
        // checks passed.
        if (watch) {
            EXPECT_THAT(watch->Unexpected(), ElementsAre());
        }
        instance.reset();
        watch.reset();
        window.reset();
        // SDL's event queue is shared by the process, so events left from this window must not
        // reach the next test's window.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }

    // Returns what the constructor printed, so a test can check the log lines. Don't call it
    // inside another stdout capture.
    std::string MakeSwapchain() {
        testing::internal::CaptureStdout();
        swapchain = std::make_unique<Vulkan::Swapchain>(*instance, *window);
        return testing::internal::GetCapturedStdout();
    }

    // Clears the acquired image and presents it, waiting for the submission; the caller's
    // rules: the acquired image is always presented.
    bool DrawAndPresent(const std::array<float, 4>& colour) {
        const vk::Image image = swapchain->GetImage();
        EXPECT_TRUE(image);
        (void)cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The undefined old layout drops the image's previous contents, which is fine because the
        // clear covers the whole image. The source stage matches the stage of the semaphore wait
        // below, so the layout change can't run before the image is acquired.
        vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstStageMask = vk::PipelineStageFlagBits2::eClear,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{colour}, range);
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eClear;
        barrier.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        // No access to make visible: presentation is ordered by the semaphore signal, not by this
        // barrier.
        barrier.dstAccessMask = {};
        barrier.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        barrier.newLayout = vk::ImageLayout::ePresentSrcKHR;
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        (void)cmd.end();

        const vk::SemaphoreSubmitInfo wait{.semaphore = swapchain->GetImageAcquiredSemaphore(),
                                           .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
        const vk::SemaphoreSubmitInfo signal{.semaphore = swapchain->GetPresentReadySemaphore(),
                                             .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
        const vk::CommandBufferSubmitInfo command{.commandBuffer = cmd};
        // Vulkan wants access to a queue serialised by the caller. The lock lives until the
        // function returns, so it covers the present and the fence wait as well as the submission.
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        EXPECT_EQ(instance->GetGraphicsQueue().submit2(
                      vk::SubmitInfo2{.waitSemaphoreInfoCount = 1,
                                      .pWaitSemaphoreInfos = &wait,
                                      .commandBufferInfoCount = 1,
                                      .pCommandBufferInfos = &command,
                                      .signalSemaphoreInfoCount = 1,
                                      .pSignalSemaphoreInfos = &signal},
                      fence),
                  vk::Result::eSuccess);
        // The answer is kept rather than returned at once, because the fence and command buffer
        // must be made ready for the next picture even after a stale present.
        const bool current = swapchain->Present();
        const vk::Device device = instance->GetDevice();
        EXPECT_EQ(device.waitForFences(fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        (void)device.resetFences(fence);
        (void)cmd.reset();
        return current;
    }

    // The presenter's order for one picture: follow the window's size, acquire (once more after
    // making the swapchain again), draw, present, and make it again after a stale present.
    bool Picture() {
        // Runs before the size check and the acquire, so a changed VSync setting already applies
        // to this picture.
        swapchain->UpdateVsync();
        const uint32_t w = static_cast<uint32_t>(window->GetWidth());
        const uint32_t h = static_cast<uint32_t>(window->GetHeight());
        if (w != swapchain->GetWidth() || h != swapchain->GetHeight()) {
            swapchain->Recreate(w, h);
        }
        if (!swapchain->AcquireNextImage()) {
            // A minimised window gets no new swapchain here; the picture is dropped and the need
            // for one stays recorded for a later call.
            if (window->IsMinimized()) {
                return false;
            }
            swapchain->Recreate(w, h);
            // A second failure gives the picture up instead of looping. Injected acquire errors
            // are used up by the first try, so this one normally reaches the driver.
            if (!swapchain->AcquireNextImage()) {
                return false;
            }
        }
        const bool current = DrawAndPresent({0.0f, 0.25f, 0.5f, 1.0f});
        // The picture was presented, so a stale swapchain is only replaced for the next one and
        // the result is still true. True therefore means drawn, not that the swapchain was
        // current.
        if (!current && !window->IsMinimized()) {
            swapchain->Recreate(w, h);
        }
        return true;
    }

    // Handles window events until the condition holds, or returns false after five seconds. X11
    // answers size and visibility requests asynchronously, so tests must wait through this before
    // they rely on the new state.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            window->PumpEvents();
            if (done()) {
                return true;
            }
            // With a null event SDL leaves the event in the queue, so this only sleeps until one
            // arrives or 20 ms pass, and the next PumpEvents handles it.
            SDL_WaitEventTimeout(nullptr, 20);
        }
        return false;
    }

    // Members are destroyed in reverse order, so swapchain, instance, watch and window would also
    // go in the order the teardown uses.
    std::unique_ptr<Frontend::WindowSDL> window;
    std::optional<VulkanTest::ValidationWatch> watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Swapchain> swapchain;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    vk::Fence fence;
};

TEST_F(SwapchainTest, SixtyPicturesAcquiredClearedAndPresented) {
    const std::string out = MakeSwapchain();
    EXPECT_THAT(out, HasSubstr("Swapchain: VSync on (Fifo)\n"));
    ASSERT_TRUE(swapchain->GetHandle());
    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 180}));
    const vk::Format format = swapchain->GetSurfaceFormat().format;
    EXPECT_TRUE(format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eR8G8B8A8Unorm);
    const uint32_t images = swapchain->GetImageCount();
    // Also protects the remainder in the loop below from a division by zero.
    ASSERT_GE(images, 2u);
    // Enough pictures to go round the semaphores many times: with 3 images the index after
    // pictures 0, 1 and 2 is 1, 2 and 0.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(swapchain->AcquireNextImage()) << i;
        ASSERT_TRUE(DrawAndPresent({0.0f, 0.5f, 0.0f, 1.0f})) << i;
        // Round robin over the acquire semaphores.
        ASSERT_EQ(swapchain->GetFrameIndex(), (i + 1) % images) << i;
    }
}

TEST_F(SwapchainTest, FollowsTheWindowsSizeAndWaitsWhileHidden) {
    MakeSwapchain();
    ASSERT_TRUE(Picture());
    SDL_SetWindowSize(window->GetSdlWindow(), 400, 240);
    // Picture reads the size from the window object, which learns of the change only through
    // pumped events.
    ASSERT_TRUE(PumpUntil([&] { return window->GetWidth() == 400; }));
    ASSERT_TRUE(Picture());
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{400, 240}));

    // Bare Xvfb has no window manager to minimise with; a hidden window counts the same.
    SDL_HideWindow(window->GetSdlWindow());
    ASSERT_TRUE(PumpUntil([&] { return window->IsMinimized(); }));
    // The stale answer forces Picture into its retry branch, where the hidden window must make it
    // return before Recreate.
    g_injection.acquire = VK_ERROR_OUT_OF_DATE_KHR;
    EXPECT_FALSE(Picture());
    EXPECT_TRUE(swapchain->NeedsRecreation()) << "not made again while minimised";
    SDL_ShowWindow(window->GetSdlWindow());
    ASSERT_TRUE(PumpUntil([&] { return !window->IsMinimized(); }));
    EXPECT_TRUE(Picture());
    EXPECT_FALSE(swapchain->NeedsRecreation());
}

TEST_F(SwapchainTest, ZeroExtentPostponesCreationUntilASizeReturns) {
    MakeSwapchain();
    // Stays set until cleared below, so however often the surface is asked during the recreation
    // it reports 0x0.
    g_injection.zero_extent = true;
    swapchain->Recreate(320, 180);
    EXPECT_FALSE(swapchain->GetHandle());
    EXPECT_TRUE(swapchain->NeedsRecreation());
    // Without a swapchain these calls must answer false or an empty handle instead of passing a
    // null handle to the driver.
    EXPECT_FALSE(swapchain->AcquireNextImage());
    EXPECT_FALSE(swapchain->Present());
    EXPECT_FALSE(swapchain->GetImageAcquiredSemaphore());
    // Asking for no size makes nothing either, and the old swapchain is gone.
    g_injection.zero_extent = false;
    swapchain->Recreate(320, 180);
    ASSERT_TRUE(swapchain->GetHandle());
    // A zero width stops creation even though the surface itself now reports a usable size.
    swapchain->Create(0, 180);
    EXPECT_FALSE(swapchain->GetHandle());
    EXPECT_TRUE(swapchain->NeedsRecreation());
    swapchain->Recreate(320, 180);
    EXPECT_TRUE(Picture());
    EXPECT_FALSE(swapchain->NeedsRecreation());
}

TEST_F(SwapchainTest, StaleAnswersLeadToANewSwapchain) {
    MakeSwapchain();
    struct Case {
        const char* name;
        std::optional<VkResult> acquire;
        std::optional<VkResult> acquire_after;
        std::optional<VkResult> present_after;
    };
    // Each row sets one slot. The first three fail without an image, the others turn the swapchain
    // stale while an image is held.
    const Case cases[] = {
        {"acquire out of date", VK_ERROR_OUT_OF_DATE_KHR, {}, {}},
        {"acquire surface lost", VK_ERROR_SURFACE_LOST_KHR, {}, {}},
        {"acquire unknown error", VK_ERROR_UNKNOWN, {}, {}},
        {"acquire suboptimal", {}, VK_SUBOPTIMAL_KHR, {}},
        {"present out of date", {}, {}, VK_ERROR_OUT_OF_DATE_KHR},
        {"present surface lost", {}, {}, VK_ERROR_SURFACE_LOST_KHR},
        {"present suboptimal", {}, {}, VK_SUBOPTIMAL_KHR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drawn before the answers are queued: it shows the swapchain works at the start of the
        // row, and it would otherwise use them up.
        ASSERT_TRUE(Picture());
        g_injection.acquire = c.acquire;
        g_injection.acquire_after = c.acquire_after;
        g_injection.present_after = c.present_after;
        if (c.acquire) {
            EXPECT_FALSE(swapchain->AcquireNextImage());
            EXPECT_TRUE(swapchain->NeedsRecreation());
            swapchain->Recreate(320, 180);
        } else {
            // The acquired image is drawn and presented even when the swapchain turned stale.
            ASSERT_TRUE(swapchain->AcquireNextImage());
            const uint32_t frame = swapchain->GetFrameIndex();
            // In the suboptimal acquire row the present itself succeeds, yet the result must still
            // be false, because the swapchain was already marked stale by the acquire.
            const bool current = DrawAndPresent({1.0f, 0.0f, 0.0f, 1.0f});
            EXPECT_FALSE(current);
            EXPECT_EQ(swapchain->GetFrameIndex(), (frame + 1) % swapchain->GetImageCount())
                << "a stale present still moves on";
            EXPECT_TRUE(swapchain->NeedsRecreation());
            swapchain->Recreate(320, 180);
        }
        EXPECT_FALSE(swapchain->NeedsRecreation());
        // A second picture after the recreation shows that the stale state is really gone and that
        // no injected answer is left over.
        EXPECT_TRUE(Picture());
        EXPECT_FALSE(swapchain->NeedsRecreation());
    }
}

TEST_F(SwapchainTest, ASurfaceLossMakesANewSurfaceAndKeepsTheFormat) {
    // The first surface lists B8 first, the surface made after the loss lists R8 first.
    const VkSurfaceFormatKHR b8{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR r8{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // One list for each surface the test expects: the constructor's, the one after the failed
    // capabilities query and the one after the failed creation. R8 leads the later lists, so a
    // choice made by order alone would switch formats; B8 is still listed and must stay.
    g_injection.formats = {{b8, r8}, {r8, b8}, {r8, b8}};
    const std::string first = MakeSwapchain();
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format::eB8G8R8A8Unorm);

    // The loss shows up in the capabilities query, so this single Recreate has to replace the
    // surface, ask again and still end with a working swapchain.
    g_injection.caps = VK_ERROR_SURFACE_LOST_KHR;
    testing::internal::CaptureStdout();
    swapchain->Recreate(320, 180);
    const std::string after_caps = testing::internal::GetCapturedStdout();
    EXPECT_THAT(after_caps, HasSubstr("Swapchain: VSync on (Fifo)\n")) << "modes asked again";
    EXPECT_THAT(after_caps, Not(HasSubstr("HDR10"))) << "the HDR line comes once per process";
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format::eB8G8R8A8Unorm);
    ASSERT_TRUE(swapchain->GetHandle());
    EXPECT_TRUE(Picture());

    // Lost while creating: postponed on a new surface, made at the next try.
    g_injection.create = VK_ERROR_SURFACE_LOST_KHR;
    testing::internal::CaptureStdout();
    swapchain->Recreate(320, 180);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(swapchain->GetHandle());
    EXPECT_TRUE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, vk::Format::eB8G8R8A8Unorm);
    // Picture finds nothing to acquire from and calls Recreate itself; the injected error is
    // spent, so creation succeeds this time.
    EXPECT_TRUE(Picture());
    EXPECT_FALSE(swapchain->NeedsRecreation());

    // These creation errors also leave no swapchain behind and must not stop the program: the next
    // Picture makes one.
    for (const VkResult postponed :
         {VK_ERROR_OUT_OF_DATE_KHR, VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, VK_ERROR_INITIALIZATION_FAILED}) {
        g_injection.create = postponed;
        swapchain->Recreate(320, 180);
        EXPECT_FALSE(swapchain->GetHandle());
        EXPECT_TRUE(Picture());
    }
}

TEST_F(SwapchainTest, AVsyncChangeMakesTheSwapchainWithItsMode) {
    MakeSwapchain();
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    // Only the store is changed; the swapchain picks the new value up through UpdateVsync inside
    // Picture.
    GetSettingsStore().vsync = false;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Picture());
    const std::string out = testing::internal::GetCapturedStdout();
    const vk::PresentModeKHR mode = swapchain->GetPresentMode();
    EXPECT_NE(mode, vk::PresentModeKHR::eFifo) << "lavapipe on X11 offers an uncapped mode";
    // Compared for equality, so a second recreation that printed the line again would fail as
    // well.
    EXPECT_EQ(out, Vulkan::VsyncLine(false, false, mode));
    EXPECT_TRUE(Picture());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Picture());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "unchanged settings change nothing";
    // The HDR switch at its current value does nothing either.
    const vk::SwapchainKHR before = swapchain->GetHandle();
    swapchain->SetHDR(false);
    // An unchanged handle shows that the call did not make the swapchain again.
    EXPECT_EQ(swapchain->GetHandle(), before);
    EXPECT_FALSE(swapchain->HasHDRSupport());
}

TEST_F(SwapchainTest, DeviceLossStops) {
    MakeSwapchain();
    ASSERT_TRUE(Picture());
    // The statement runs in a child process, so the injected loss and the exit don't touch this
    // process, and the second check starts from the same working swapchain. The pattern is matched
    // against the child's stderr.
    EXPECT_EXIT(
        {
            g_injection.acquire = VK_ERROR_DEVICE_LOST;
            swapchain->AcquireNextImage();
        },
        testing::ExitedWithCode(23),
        "Swapchain acquire returned unknown result ErrorDeviceLost(.|\n)*Unreachable code!");
    // The image is acquired normally first, so that the device loss is met by the present and not
    // by the acquire.
    EXPECT_EXIT(
        {
            swapchain->AcquireNextImage();
            g_injection.present_after = VK_ERROR_DEVICE_LOST;
            DrawAndPresent({0, 0, 0, 1});
        },
        testing::ExitedWithCode(23), "Assertion Failed!\nSwapchain presentation failed: ErrorDeviceLost");
}

TEST_F(SwapchainTest, ASurfaceWithoutFormatsStops) {
    // One queued list with no entries, which reports a count of 0; an empty queue would return the
    // real formats instead.
    g_injection.formats = {{}};
    // The constructor runs only in the child, so the swapchain here stays null and the teardown
    // has none to destroy.
    EXPECT_EXIT(MakeSwapchain(), testing::ExitedWithCode(23),
                "Unreachable code!\nUnable to find required swapchain format!");
}

} // namespace
