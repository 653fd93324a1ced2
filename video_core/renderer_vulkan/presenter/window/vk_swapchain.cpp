/*
 * Owns the window's surface and swapchain, and rebuilds them when the size, HDR state, sync
 * settings or surface change. The Choose functions pick from what the surface offers;
 * FindPresentFormat, FindPresentMode and SetSurfaceProperties feed them with queries and store the
 * results that Create then reads. For each frame AcquireNextImage comes first, then the caller's
 * rendering, then Present, linked by semaphores. Results that a rebuild can cure set
 * needs_recreation, and the caller is expected to answer with Recreate. Destroy runs at the start
 * of Create and can be repeated.
 */
#include "video_core/renderer_vulkan/presenter/window/vk_swapchain.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "common/assert.h"
#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/device/vk_host_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

namespace {

bool IsSdrFormat(vk::Format format) {
    return format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eR8G8B8A8Unorm;
}

const char* PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    // ChoosePresentMode returns no mode beyond the three named here, so the default stands for
    // Fifo.
    default:
        return "Fifo";
    }
}

bool HdrAllowedOnce() {
    // Read at first use and then fixed for the process, so a later change of the setting has no
    // effect until the next start.
    static const bool allowed = GetHdrAllowed();
    return allowed;
}

// Survives surface and swapchain rebuilds, so the HDR line is printed once per process.
std::atomic<bool> g_hdr_line_printed{false};

} // namespace

std::optional<vk::SurfaceFormatKHR> ChooseSurfaceFormat(
    std::span<const vk::SurfaceFormatKHR> formats, std::optional<vk::SurfaceFormatKHR> previous) {
    if (formats.empty()) {
        return std::nullopt;
    }
    // A first entry of eUndefined is the surface's way of saying that it has no preferred format,
    // so one is picked here.
    if (formats.front().format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    if (previous && std::find(formats.begin(), formats.end(), *previous) != formats.end()) {
        return previous;
    }
    // The first 8-bit UNORM entry in the surface's own order wins, together with the colour space
    // it is listed with. Without one the result is empty, which FindPresentFormat treats as fatal.
    for (const vk::SurfaceFormatKHR& entry : formats) {
        if (IsSdrFormat(entry.format)) {
            return entry;
        }
    }
    return std::nullopt;
}

bool OffersHdr10(std::span<const vk::SurfaceFormatKHR> formats) {
    // Format and colour space must both match: the same 10-bit format listed with an SDR colour
    // space does not count.
    return std::find(formats.begin(), formats.end(), kHdr10SurfaceFormat) != formats.end();
}

vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync_on,
                                     bool tearing_on) {
    const auto offers = [&](vk::PresentModeKHR mode) {
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    };
    // VSync overrides tearing. Fifo is returned without a lookup, here and as the last resort,
    // because Vulkan requires each surface to support it.
    if (vsync_on) {
        return vk::PresentModeKHR::eFifo;
    }
    // Tearing only swaps the order of the two modes. With VSync off, tearing on and only Mailbox
    // and Fifo offered, the result is Mailbox.
    const vk::PresentModeKHR first =
        tearing_on ? vk::PresentModeKHR::eImmediate : vk::PresentModeKHR::eMailbox;
    const vk::PresentModeKHR second =
        tearing_on ? vk::PresentModeKHR::eMailbox : vk::PresentModeKHR::eImmediate;
    if (offers(first)) {
        return first;
    }
    if (offers(second)) {
        return second;
    }
    return vk::PresentModeKHR::eFifo;
}

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, uint32_t width_,
                          uint32_t height_) {
    // A width of 0xFFFFFFFF means the surface takes its size from the swapchain, as on Wayland.
    // Any other value is the surface's real size and is used instead of the requested one.
    if (caps.currentExtent.width != 0xFFFFFFFFu) {
        return caps.currentExtent;
    }
    // A requested width of 5000 with a maximum of 4096 becomes 4096.
    return {std::clamp(width_, caps.minImageExtent.width, caps.maxImageExtent.width),
            std::clamp(height_, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

uint32_t ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps) {
    // One image above the minimum lets the next acquire succeed while the driver holds the others.
    // A maximum of 0 means no limit: minimum 2 gives 3 with maximum 0, but 2 with maximum 2.
    uint32_t count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) {
        count = caps.maxImageCount;
    }
    return count;
}

std::string VsyncLine(bool vsync_on, bool tearing_on, vk::PresentModeKHR mode) {
    // Tearing is named only with VSync off, since it has no influence otherwise: "Swapchain: VSync
    // off, tearing (Immediate)".
    return fmt::format("Swapchain: VSync {}{} ({})\n", vsync_on ? "on" : "off",
                       !vsync_on && tearing_on ? ", tearing" : "", PresentModeName(mode));
}

Swapchain::Swapchain(const Instance& instance_, Frontend::WindowSDL& window_)
    : instance(instance_), window(window_) {
    // The surface comes first because both queries ask about it, and Create needs their results. A
    // negative window size becomes 0, which makes Create postpone the swapchain.
    surface = CreateSurface(instance.GetInstance(), window.GetNativeInfo());
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<uint32_t>(std::max(window.GetWidth(), 0)),
           static_cast<uint32_t>(std::max(window.GetHeight(), 0)));
}

Swapchain::~Swapchain() {
    // The swapchain has to be gone before the surface it was made for.
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
}

void Swapchain::Create(uint32_t width_, uint32_t height_) {
    width = width_;
    height = height_;
    // Cleared up front so that the failure paths below can set it again.
    needs_recreation = false;
    // Has to run before SetSurfaceProperties: it zeroes image_count, which that function then
    // fills for the new swapchain.
    Destroy();
    // With no area, as when minimised, or no usable surface, there is no swapchain.
    // AcquireNextImage then returns false until a later Create succeeds.
    if (width == 0 || height == 0 || !SetSurfaceProperties()) {
        needs_recreation = true;
        return;
    }
    const vk::SurfaceFormatKHR format = hdr ? kHdr10SurfaceFormat : surface_format;
    const uint32_t queue_family = instance.GetGraphicsQueueFamilyIndex();
    // No old swapchain is passed on, because Destroy has already freed it. In exclusive sharing
    // mode Vulkan ignores the queue family list.
    const vk::SwapchainCreateInfoKHR info{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eColorAttachment |
                      vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &queue_family,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = VK_TRUE,
    };
    // The pointer forms return every result as it is, errors included.
    vk::SwapchainKHR handle{};
    const vk::Result result = instance.GetDevice().createSwapchainKHR(&info, nullptr, &handle);
    switch (result) {
    case vk::Result::eSuccess:
        swapchain = handle;
        // The order matters: SetupImages sets image_count to the real number of images, and
        // RefreshSemaphores sizes its lists by it.
        SetupImages();
        RefreshSemaphores();
        return;
    // These results can pass once the window is ready, so they only postpone. The default below
    // treats the rest as fatal.
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorNativeWindowInUseKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorInitializationFailed:
        LOG_WARNING("Render.Vulkan", "Failed to create swapchain ({}), postponing until window is ready",
                    vk::to_string(result));
        // A lost surface would fail on each retry, so it is replaced now. RecreateSurface makes no
        // swapchain, so this does not recurse; the next Recreate does that.
        if (result == vk::Result::eErrorSurfaceLostKHR) {
            RecreateSurface();
        }
        needs_recreation = true;
        return;
    default:
        ASSERT_MSG(false, "Failed to create swapchain: {}", vk::to_string(result));
    }
}

void Swapchain::Recreate(uint32_t width_, uint32_t height_) {
    LOG_DEBUG("Render.Vulkan", "Recreate the swapchain: width={} height={} HDR={}", width_,
              height_, hdr);
    Create(width_, height_);
}

void Swapchain::FindPresentFormat() {
    auto [result, formats] = instance.GetPhysicalDevice().getSurfaceFormatsKHR(surface);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    const bool offers_hdr = OffersHdr10(formats);
    if (!g_hdr_line_printed.exchange(true)) {
        std::printf("Swapchain: HDR10 (BT.2020 PQ) surface %s, HDR %s\n",
                    offers_hdr ? "available" : "not available",
                    HdrAllowedOnce() ? "allowed" : "not allowed");
        std::fflush(stdout);
    }
    // Records only what is possible; whether HDR is in use is hdr, which SetHDR changes.
    hdr_supported = offers_hdr && HdrAllowedOnce();
    // The earlier choice stands while the surface offers it: the host passes and the overlay
    // keep pipelines made for it.
    std::optional<vk::SurfaceFormatKHR> previous;
    // eUndefined marks the first call, when there is no earlier choice to keep.
    if (surface_format.format != vk::Format::eUndefined) {
        previous = surface_format;
    }
    const auto chosen = ChooseSurfaceFormat(formats, previous);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

void Swapchain::FindPresentMode() {
    auto [result, modes] = instance.GetPhysicalDevice().getSurfacePresentModesKHR(surface);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as "
                            "guaranteed supported option.");
        // No list is needed for Fifo, so a failed query still leaves a usable mode.
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    const SettingsStore& store = GetSettingsStore();
    // Kept in members so that UpdateVsync can tell when the settings have moved on.
    vsync = store.vsync.load();
    tearing = store.tearing.load();
    present_mode = ChoosePresentMode(modes, vsync, tearing);
    std::fputs(VsyncLine(vsync, tearing, present_mode).c_str(), stdout);
    std::fflush(stdout);
}

bool Swapchain::SetSurfaceProperties() {
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    vk::SurfaceCapabilitiesKHR caps{};
    vk::Result result = physical.getSurfaceCapabilitiesKHR(surface, &caps);
    // The surface is replaced and asked once more. If that fails too, false makes Create postpone
    // instead of looping here.
    if (result == vk::Result::eErrorSurfaceLostKHR) {
        LOG_WARNING("Render.Vulkan", "Surface lost while querying capabilities; recreating surface...");
        RecreateSurface();
        result = physical.getSurfaceCapabilitiesKHR(surface, &caps);
    }
    if (result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to query surface capabilities: {}",
                    vk::to_string(result));
        return false;
    }
    extent = ChooseExtent(caps, width, height);
    // A minimised window can report 0x0, and Vulkan does not accept a swapchain with an empty
    // extent.
    if (extent.width == 0 || extent.height == 0) {
        LOG_DEBUG("Render.Vulkan", "Surface extent is 0x0; postponing swapchain creation");
        return false;
    }
    image_count = ChooseImageCount(caps);
    // Identity spares the renderer from rotating its output. When it is not supported, the current
    // transform is passed on.
    transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : caps.currentTransform;
    // Opaque keeps the desktop from showing through where the image's alpha is below 1; otherwise
    // the window system decides.
    composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                          ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                          : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return true;
}

// Replaces the surface but makes no swapchain; that is left to Create. The swapchain goes first
// because it belongs to the old surface, and formats and modes are asked again because the new one
// may offer others.
void Swapchain::RecreateSurface() {
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
    surface = CreateSurface(instance.GetInstance(), window.GetNativeInfo());
    FindPresentFormat();
    FindPresentMode();
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    auto [result, list] = device.getSwapchainImagesKHR(swapchain);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    images = std::move(list);
    // The requested count was only a minimum, so the driver may have made more images. Views,
    // semaphores and frame_index all follow this number.
    image_count = static_cast<uint32_t>(images.size());
    image_views.resize(image_count);
    // The views must use the format the swapchain was created with, so the choice here mirrors the
    // one in Create.
    const vk::Format format = hdr ? kHdr10SurfaceFormat.format : surface_format.format;
    for (uint32_t i = 0; i < image_count; ++i) {
        // After Destroy the list is empty and resize fills it with null handles, so this frees
        // something only if older views are still in place.
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        image_views[i] = view;
    }
    for (uint32_t i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    // The two lists are indexed differently. image_acquired goes by frame_index, since the image
    // is not known before the acquire; present_ready goes by image_index. Old handles are
    // overwritten without being destroyed, so Destroy must have run before.
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (vk::Semaphore& semaphore : image_acquired) {
        auto [result, made] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Failed to create image acquired semaphore: {}", vk::to_string(result));
        semaphore = made;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        auto [result, made] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        semaphore = made;
    }
    for (uint32_t i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    // The GPU may still be using the views and semaphores, so it has to finish before they are
    // freed. A failed wait is logged and the teardown goes on.
    if (const vk::Result result = device.waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for device to become idle: {}",
                    vk::to_string(result));
    }
    for (const vk::ImageView view : image_views) {
        if (view) {
            device.destroyImageView(view);
        }
    }
    // Also reached when no swapchain was made, hence the test. The images belong to the swapchain
    // and go with it, so only their views are destroyed separately.
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = nullptr;
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    // Empty lists keep a repeated Destroy from freeing handles twice, and they tell
    // AcquireNextImage and Present that there is nothing to use.
    images.clear();
    image_views.clear();
    image_acquired.clear();
    present_ready.clear();
    image_count = 0;
    image_index = 0;
    frame_index = 0;
}

void Swapchain::SetHDR(bool on) {
    if (on == hdr) {
        return;
    }
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("ImGui", "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(result));
    }
    // Set before Recreate, because Create picks the format from it. hdr_supported is not looked at
    // here, so checking it is up to the caller.
    hdr = on;
    Recreate(width, height);
}

void Swapchain::UpdateVsync() {
    const SettingsStore& store = GetSettingsStore();
    // Compares with the values FindPresentMode stored, so a call without a change costs two loads
    // and leaves the swapchain alone.
    if (store.vsync.load() == vsync && store.tearing.load() == tearing) {
        return;
    }
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for the device before a VSync change: {}",
                    vk::to_string(result));
    }
    // Must come before Recreate, which builds the swapchain with the stored present_mode.
    FindPresentMode();
    Recreate(width, height);
}

bool Swapchain::AcquireNextImage() {
    // This is the state after a postponed Create: the caller gets no image and is told to
    // recreate.
    if (!swapchain || image_acquired.empty()) {
        needs_recreation = true;
        return false;
    }
    if (frame_index >= image_acquired.size()) {
        frame_index = 0;
    }
    // Waits without a time limit and uses no fence. The image may still be in use when this
    // returns, so rendering to it has to wait on image_acquired[frame_index].
    const vk::Result result = instance.GetDevice().acquireNextImageKHR(
        swapchain, UINT64_MAX, image_acquired[frame_index], {}, &image_index);
    switch (result) {
    case vk::Result::eSuccess:
        return true;
    case vk::Result::eSuboptimalKHR:
        // The image is ours and its semaphore will be signalled: use it, then make the
        // swapchain again after its present.
        needs_recreation = true;
        return true;
    // No image was acquired and the semaphore will not be signalled, so the caller must skip the
    // frame: waiting on it would not end.
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown:
        needs_recreation = true;
        return false;
    default:
        LOG_CRITICAL("Render.Vulkan", "Swapchain acquire returned unknown result {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
}

bool Swapchain::Present() {
    if (!swapchain || present_ready.empty() || image_index >= present_ready.size()) {
        needs_recreation = true;
        return false;
    }
    // The submission that draws the image must signal present_ready at this same image_index, or
    // the present has nothing to wait for.
    const vk::PresentInfoKHR info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &present_ready[image_index],
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const vk::Result result = instance.GetPresentQueue().presentKHR(&info);
    switch (result) {
    case vk::Result::eSuccess:
        break;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    // A suboptimal present has still shown the image; it only asks for a new swapchain.
    case vk::Result::eSuboptimalKHR:
        needs_recreation = true;
        break;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", vk::to_string(result));
    }
    // Moves on to the next acquire semaphore even when the swapchain is out of date. With three
    // images the order is 0, 1, 2, 0.
    frame_index = image_count == 0 ? 0 : (frame_index + 1) % image_count;
    // Also false after a successful present if the acquire before it was suboptimal, as that had
    // already set the flag.
    return !needs_recreation;
}

} // namespace Vulkan
