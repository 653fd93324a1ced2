// Frame preparation's two host passes on lavapipe: a 3840x2160 display buffer scaled into the
// sharpening input at 1920x1080 and sharpened into the frame, beside one vkCmdBlitImage of the
// same sizes (the plainest scale the driver offers) in the same run.
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <vk_mem_alloc.h>

#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/rcas_pass.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

// Measures two ways of getting a 4K image into a 1080p one, both on a single Vulkan instance
// created at first use. Each benchmark makes its own scheduler and images, puts the source into
// its reading layout once, and then per iteration moves the target to a writable layout, records
// the work and calls Finish. The first records a scaling pass into an intermediate frame and a
// sharpening pass into the target, the second a single blit.
constexpr auto kFormat = vk::Format::eR8G8B8A8Unorm;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        // The Vulkan loader looks at this variable when an instance is made, so it has to be set
        // first; the last argument replaces a value already in the environment.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

// Owns one single-mip 2D image, its memory and its view, bundled as a Vulkan::Frame that the
// passes accept. The device and allocator are borrowed, so the instance must outlive it, which the
// static in TheInstance ensures.
struct Image {
    Image(Vulkan::Instance& instance, uint32_t width, uint32_t height)
        : device(instance.GetDevice()), allocator(instance.GetAllocator()) {
        const VkImageCreateInfo info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = static_cast<VkFormat>(kFormat),
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
        };
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(allocator, &info, &alloc, &raw, &frame.allocation, nullptr);
        frame.image = raw;
        frame.image_view = device
                               .createImageView({.image = frame.image,
                                                 .viewType = vk::ImageViewType::e2D,
                                                 .format = kFormat,
                                                 .subresourceRange = {vk::ImageAspectFlagBits::eColor,
                                                                      0, 1, 0, 1}})
                               .value;
        frame.width = width;
        frame.height = height;
        frame.format = static_cast<uint32_t>(kFormat);
    }
    ~Image() {
        // The view refers to the image, so it goes first.
        device.destroyImageView(frame.image_view);
        vmaDestroyImage(allocator, frame.image, frame.allocation);
    }
    vk::Device device;
    VmaAllocator allocator;
    Vulkan::Frame frame{};
};

// Accepts an image in any earlier layout by naming the old one eUndefined, which also allows the
// driver to discard the pixels. Use it only where the contents are not needed afterwards. The
// all-commands stages make later work wait for everything before it.
void ToLayout(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                            .pImageMemoryBarriers = &barrier});
}

void BM_PostProcessingAndSharpening4kTo1080p(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::HostPasses::PostProcessingPass pp;
    pp.Create(instance.GetDevice(), static_cast<uint32_t>(kFormat));
    Vulkan::HostPasses::RcasPass rcas;
    rcas.Create(instance.GetDevice(), instance.GetAllocator(), static_cast<uint32_t>(kFormat));
    Image source(instance, 3840, 2160), frame(instance, 1920, 1080);
    // Done once, ahead of the timed loop, since the source is only read from here on and keeps
    // this layout.
    ToLayout(scheduler.CommandBuffer(), source.frame.image, vk::ImageLayout::eShaderReadOnlyOptimal);
    const Vulkan::HostPasses::PostProcessingPass::Settings settings{};
    for (auto _ : state) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        ToLayout(cmd, frame.frame.image, vk::ImageLayout::eColorAttachmentOptimal);
        // Input comes before the scale because it returns the frame the scale must draw into;
        // rcas.Render then writes the sharpened result to the target.
        const Vulkan::Frame& input = rcas.Input(cmd, scheduler, frame.frame);
        pp.Render(cmd, source.frame.image_view, input, settings);
        rcas.Render(cmd, frame.frame, 0.8409f);
        // Waiting here puts the rendering itself into the measured time, not just its recording.
        scheduler.Finish();
    }
    // Comes before the locals are destroyed in reverse order: the images, then the passes, and the
    // scheduler last.
    scheduler.Finish();
    scheduler.PopPendingOperations();
}
BENCHMARK(BM_PostProcessingAndSharpening4kTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: one linear blit of the same sizes, also waited for.
void BM_PlainBlit4kTo1080p(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, false);
    Image source(instance, 3840, 2160), frame(instance, 1920, 1080);
    ToLayout(scheduler.CommandBuffer(), source.frame.image, vk::ImageLayout::eTransferSrcOptimal);
    // The second corner is exclusive, and a 2D image needs depth 0 to 1. Going from 3840x2160 to
    // 1920x1080 halves both axes.
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{3840, 2160, 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{1920, 1080, 1}},
    };
    for (auto _ : state) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // The blit covers the whole target, so losing the previous iteration's pixels does no
        // harm.
        ToLayout(cmd, frame.frame.image, vk::ImageLayout::eTransferDstOptimal);
        cmd.blitImage(source.frame.image, vk::ImageLayout::eTransferSrcOptimal, frame.frame.image,
                      vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
        scheduler.Finish();
    }
}
BENCHMARK(BM_PlainBlit4kTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
