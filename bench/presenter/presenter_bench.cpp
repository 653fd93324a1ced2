// PrepareFrame plus Present of a 1920x1080 display buffer (its image in the texture cache, both
// host passes, the blit into the swapchain image, the present) beside the two passes and the blit recorded alone on
// the same device, one submission per picture. Wall time per picture; the CPU is what lavapipe
// draws with.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <vk_mem_alloc.h>

#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/window/window.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "runtime/settings/settings_store.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rasterizer.h"

namespace {

// Both rows share one Scene, built on first use: a virtual display, a window pumped on its own
// thread, a guest buffer holding a pattern, and the presenter made last, on top of them. The first
// row takes that buffer through PrepareFrame and Present and waits for the device in every
// iteration. The second borrows the presenter's instance, frame format and sizes, but records into
// images and a scheduler of its own. The difference between the rows is therefore what the
// presenter adds around the drawing itself.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
// The display buffer in a mapped guest range the texture cache reads.
constexpr uint64_t kRangeBase = 0x58000000;
constexpr uint64_t kRangeSize = 64ull << 20;
constexpr uint64_t kAddress = kRangeBase + (32ull << 20);
// The area begins at 0x5A000000 and ends at 0x5B000000, inside the range; the picture needs 1920 *
// 1080 * 4 = 8,294,400 of its 16 MiB.
constexpr uint64_t kAreaSize = 16ull << 20;

bool MapGuestBuffer() {
    // A trial mapping finds out whether the range is free: MAP_FIXED_NOREPLACE refuses to cover an
    // existing mapping, where plain MAP_FIXED would silently replace it. Comparing the result with
    // the wanted address catches a failure as well as a kernel that takes the address as a mere
    // hint.
    void* probe = mmap(reinterpret_cast<void*>(kRangeBase), kRangeSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (probe != reinterpret_cast<void*>(kRangeBase)) {
        return false;
    }
    // The trial mapping is given up at once, so that the guest mapping below can take the same
    // addresses.
    munmap(probe, kRangeSize);
    guest_memory_reset_for_test(kRangeBase, kRangeBase + kRangeSize);
    reset_direct_memory_for_test();
    // Held to the end of the function, so it covers the mapping and the fill.
    GuestMemoryExclusive lock;
    uint64_t placed = kAddress;
    if (map_guest_range(&placed, kAreaSize,
                        kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite, kMapFixed, 0,
                        RegionKind::Direct, 0, 0) != 0) {
        return false;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(kAddress);
    for (size_t i = 0; i < size_t{kWidth} * kHeight * 4; ++i) {
        // The product is 64 bits wide and the cast keeps its bits 13 to 20, which gives
        // neighbouring bytes unrelated values: 0, 187, 119 for i = 0, 1, 2.
        bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    return true;
}

// The display, the pumped window and the presenter, made once for the program.
struct Scene {
    Scene() {
        // Has to come before the first Vulkan instance, because the loader reads the variable when
        // it looks for drivers. The last argument replaces a value the shell may have set.
        setenv("VK_ICD_FILENAMES", VulkanTest::kLavapipeIcd, 1);
        // The pipeline cache's start writes its folders there, not beside the program.
        char user_dir[] = "/tmp/duskrend-presenter-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, hence a writable array and not a
        // literal. With 0 as its last argument, setenv keeps a folder the caller already chose; it
        // copies the string, so the array may go out of scope.
        if (mkdtemp(user_dir) != nullptr) {
            setenv("DUSKREND_GPU_USER_DIR", user_dir, 0);
        }
        display = std::make_unique<VulkanTest::XvfbDisplay>();
        SettingsStore& store = GetSettingsStore();
        store.display_mode = 0;
        store.output_width = kWidth;
        store.output_height = kHeight;
        store.sharpening = true;
        // A failure is kept as a flag and does not stop the constructor, since the row that
        // records the passes alone needs no guest memory.
        mapped = MapGuestBuffer();
        std::promise<Frontend::WindowSDL*> made;
        auto future = made.get_future();
        // SDL expects events to be pumped on the thread that set up its video side, so the window
        // is made and pumped on this one thread. The thread also owns the window: the pointer
        // handed out through the promise is good for as long as the loop runs.
        pump = std::jthread([&made](std::stop_token stop) {
            auto window = std::make_unique<Frontend::WindowSDL>(kWidth, kHeight, "bench");
            made.set_value(window.get());
            while (!stop.stop_requested()) {
                window->PumpEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Blocks until the window exists; the presenter's constructor needs a reference to it.
        window = future.get();
        presenter = std::make_unique<Vulkan::Presenter>(
            *window, nullptr,
            [](const Vulkan::Instance& i, Vulkan::Scheduler& s, Vulkan::Runtime& r,
               AmdGpu::Liverpool* l) {
                Vulkan::Rasterizer::Options options;
                // Page tracking goes to the tests' recording implementation, over the first 4 GiB,
                // which include the display buffer at 0x5A000000.
                options.page_impl = [] {
                    return std::make_unique<page_manager_test::RecordingImpl>(
                        VideoCore::TrackedRange{0, 4ull << 30});
                };
                return Vulkan::MakeAlignedRasterizer(i, s, r, l, std::move(options));
            });
        // One picture fits the frames to the window, whose size the display settings choose.
        presenter->Present(presenter->PrepareBlankFrame(false), false, false);
        // Waits for that first picture, so its one-time work does not run into a timed loop.
        presenter->GetPresentScheduler().Finish();
    }

    std::unique_ptr<VulkanTest::XvfbDisplay> display;
    bool mapped = false;
    std::jthread pump;
    Frontend::WindowSDL* window = nullptr;
    std::unique_ptr<Vulkan::Presenter> presenter;
};

Scene& GetScene() {
    static auto* scene = new Scene;  // kept: the window thread runs to the end
    return *scene;
}

// The pitch equals the width, so the linear rows have no padding: 1920 * 4 = 7680 bytes a row, and
// 1080 rows are exactly the bytes MapGuestBuffer fills.
Libraries::VideoOut::BufferAttributeGroup Attribute() {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::kPixelFormatA8B8G8R8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::kTilingModeLinear;
    group.attrib.width = kWidth;
    group.attrib.height = kHeight;
    group.attrib.pitch_in_pixel = kWidth;
    return group;
}

void BM_PrepareFrameAndPresent(benchmark::State& state) {
    if (!GetScene().mapped) {
        state.SkipWithError("the guest range for the display buffer is taken");
        return;
    }
    Vulkan::Presenter& presenter = *GetScene().presenter;
    uint32_t frame_width = 0;
    for (auto _ : state) {
        Vulkan::Frame* frame = presenter.PrepareFrame(Attribute(), kAddress);
        frame_width = frame->width;
        presenter.Present(frame, false, true);
        // Without this wait the loop would time the queueing of a picture and not its drawing.
        presenter.GetPresentScheduler().Finish();
    }
    state.counters["frame_width"] = frame_width;

}
BENCHMARK(BM_PrepareFrameAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

// An image with its view as the passes take it.
struct BenchImage {
    BenchImage(const Vulkan::Instance& instance, vk::Format format, uint32_t width,
               uint32_t height)
        : allocator(instance.GetAllocator()) {
        device = instance.GetDevice();
        // One set of usages serves all three roles: the source is sampled, the frame is drawn to
        // and then read by the blit, and the target is written by it.
        const VkImageCreateInfo info = VulkanTest::Image2DInfo(
            format, width, height,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(allocator, &info, &alloc, &raw, &frame.allocation, nullptr);
        frame.image = raw;
        frame.image_view = device.createImageView({.image = frame.image,
                                                   .viewType = vk::ImageViewType::e2D,
                                                   .format = format,
                                                   .subresourceRange = {vk::ImageAspectFlagBits::eColor,
                                                                        0, 1, 0, 1}})
                               .value;
        frame.width = width;
        frame.height = height;
        frame.format = static_cast<uint32_t>(format);
    }
    ~BenchImage() {
        // The view goes before the image it refers to, and the device must be done with both by
        // then.
        device.destroyImageView(frame.image_view);
        vmaDestroyImage(allocator, frame.image, frame.allocation);
    }
    vk::Device device;
    VmaAllocator allocator;
    Vulkan::Frame frame{};
};

// Waits for all earlier commands and holds back all later ones, so one helper fits each step below
// at the price of a wider stall than a precise stage mask. Passing eUndefined as the old layout
// lets the driver drop the image's contents.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

void BM_PassesAndBlitAlone(benchmark::State& state) {
    Vulkan::Presenter& presenter = *GetScene().presenter;
    const Vulkan::Instance& instance = presenter.GetInstance();
    // Taken from the presenter's own frames, so that both rows draw to the same format.
    const vk::Format format = static_cast<vk::Format>(presenter.FramePool()[0].format);
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::HostPasses::PostProcessingPass pp;
    pp.Create(instance.GetDevice(), static_cast<uint32_t>(format));
    Vulkan::HostPasses::RcasPass rcas;
    rcas.Create(instance.GetDevice(), instance.GetAllocator(), static_cast<uint32_t>(format));
    // The sizes the presenter works at: the game picture, its frames and the swapchain images.
    const vk::Extent2D extent = presenter.GetSwapchain().GetExtent();
    BenchImage source(instance, vk::Format::eR8G8B8A8Srgb, kWidth, kHeight);
    BenchImage frame(instance, format, presenter.TargetWidth(), presenter.TargetHeight());
    BenchImage target(instance, format, extent.width, extent.height);
    state.counters["frame_width"] = frame.frame.width;
    // The source changes layout once, ahead of the timing, and stays readable for every picture.
    Barrier(scheduler.CommandBuffer(), source.frame.image, vk::ImageLayout::eUndefined,
            vk::ImageLayout::eShaderReadOnlyOptimal);
    scheduler.Finish();
    for (auto _ : state) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // The frame ends each picture in eTransferSrcOptimal, yet eUndefined is valid here because
        // its old contents are not needed.
        Barrier(cmd, frame.frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
        // The first pass draws into the image the sharpening pass hands out, and the sharpening
        // pass then writes the result to the frame; so the input is fetched before either pass is
        // recorded.
        const Vulkan::Frame& input = rcas.Input(cmd, scheduler, frame.frame);
        pp.Render(cmd, source.frame.image_view, input, {1.0f, 0, 0});
        rcas.Render(cmd, frame.frame, 0.8409f);
        // The old layout named here must be the one rcas.Render leaves the frame in.
        Barrier(cmd, frame.frame.image, vk::ImageLayout::eGeneral,
                vk::ImageLayout::eTransferSrcOptimal);
        Barrier(cmd, target.frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal);
        // Both boxes span their whole image, with a depth of 1 as 2D images require; the linear
        // filter matters when the frame and the swapchain differ in size.
        const vk::ImageBlit blit{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{int32_t(frame.frame.width),
                                                  int32_t(frame.frame.height), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{int32_t(extent.width), int32_t(extent.height),
                                                  1}},
        };
        cmd.blitImage(frame.frame.image, vk::ImageLayout::eTransferSrcOptimal, target.frame.image,
                      vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
        scheduler.Finish();
    }
    // Nothing may be in flight at the return, where the images, the passes and the scheduler are
    // destroyed in reverse order of declaration.
    scheduler.Finish();
}
BENCHMARK(BM_PassesAndBlitAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
