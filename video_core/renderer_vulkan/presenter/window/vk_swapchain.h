#pragma once
// The game window's surface and its presentable images. A window that is not ready (no size,
// minimised, surface lost, out of date) never stops the program: the swapchain is marked stale
// and made again when the window allows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

inline constexpr vk::SurfaceFormatKHR kHdr10SurfaceFormat{
    .format = vk::Format::eA2B10G10R10UnormPack32,
    .colorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT,
};

// The 8-bit format to present in, the first the surface lists (an undefined first entry leaves
// the choice to us). `previous` is kept while the surface still lists it, so that pipelines
// made for it stay valid after a surface loss. None when the surface offers neither.
std::optional<vk::SurfaceFormatKHR> ChooseSurfaceFormat(
    std::span<const vk::SurfaceFormatKHR> formats, std::optional<vk::SurfaceFormatKHR> previous);
bool OffersHdr10(std::span<const vk::SurfaceFormatKHR> formats);
// FIFO with vsync; otherwise MAILBOX then IMMEDIATE (IMMEDIATE first when tearing is allowed),
// FIFO when the surface has neither.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync,
                                     bool tearing);
// The surface's own extent, or the size asked for within its limits when it leaves it to us.
vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, uint32_t width, uint32_t height);
uint32_t ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps);
// "Swapchain: VSync ..." line of a chosen mode.
std::string VsyncLine(bool vsync, bool tearing, vk::PresentModeKHR mode);

class Swapchain {
public:
    Swapchain(const Instance& instance, Frontend::WindowSDL& window);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(uint32_t width, uint32_t height);
    void Recreate(uint32_t width, uint32_t height);
    void SetHDR(bool on);
    void UpdateVsync();

    // True when an image was acquired: the caller draws into it and presents it, even when the
    // swapchain turned stale (NeedsRecreation), so that the acquire's semaphore is always
    // waited; it then makes the swapchain again after the present.
    bool AcquireNextImage();
    // Presents the acquired image (the caller holds Scheduler::submit_mutex); false when the
    // swapchain is stale and must be made again.
    bool Present();

    bool NeedsRecreation() const { return needs_recreation; }
    vk::Extent2D GetExtent() const { return extent; }
    vk::SurfaceFormatKHR GetSurfaceFormat() const { return surface_format; }
    vk::PresentModeKHR GetPresentMode() const { return present_mode; }
    uint32_t GetImageCount() const { return image_count; }
    uint32_t GetImageIndex() const { return image_index; }
    uint32_t GetFrameIndex() const { return frame_index; }
    uint32_t GetWidth() const { return width; }
    uint32_t GetHeight() const { return height; }
    bool GetHDR() const { return hdr; }
    bool HasHDRSupport() const { return hdr_supported; }
    vk::SwapchainKHR GetHandle() const { return swapchain; }
    vk::Image GetImage() const { return image_index < images.size() ? images[image_index] : vk::Image{}; }
    vk::ImageView GetImageView() const {
        return image_index < image_views.size() ? image_views[image_index] : vk::ImageView{};
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return frame_index < image_acquired.size() ? image_acquired[frame_index] : vk::Semaphore{};
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return image_index < present_ready.size() ? present_ready[image_index] : vk::Semaphore{};
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    bool SetSurfaceProperties();
    void RecreateSurface();
    void SetupImages();
    void RefreshSemaphores();
    void Destroy();

    const Instance& instance;
    Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    bool vsync = true;
    bool tearing = false;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t image_count = 0;
    uint32_t image_index = 0;
    uint32_t frame_index = 0;
    bool needs_recreation = true;
    bool hdr = false;
    bool hdr_supported = false;
};

} // namespace Vulkan
