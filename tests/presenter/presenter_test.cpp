// The presenter on lavapipe with the validation layer on, in an SDL window under a private Xvfb
// display pumped by its own thread as the window thread pumps it: synthetic display buffers
// are read through the guest-memory reader, prepared, presented and captured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include <sys/mman.h>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/path_util.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats_compiler_line.h"
#include "core/libraries/videoout/driver_command_queue.h"
#include "core/libraries/videoout/presenter_frames.h"
#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"
#include "tests/common/scoped_env.h"
#include "tests/common/temp_folder.h"
#include "tests/vulkan/harness/picture_files.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/presenter/host_passes/host_pass_reference.h"
#include "tests/window/xvfb_environment.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rasterizer.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_readback.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

namespace fs = std::filesystem;
using Libraries::VideoOut::BufferAttributeGroup;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 180;

// Guest memory of the tests: a mapped range that the presenter's texture cache reads display
// buffers from.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kRangeBase = 0x58000000;
constexpr uint64_t kRangeSize = 64 * kMiB;
constexpr uint64_t kDisplayArea = kRangeBase + 32 * kMiB;
constexpr uint64_t kDisplayAreaSize = 16 * kMiB;
constexpr uint64_t kBufferA = kDisplayArea;
constexpr uint64_t kBufferB = kDisplayArea + 1 * kMiB;
constexpr uint64_t kBufferC = kDisplayArea + 2 * kMiB; // up to 4 MiB
constexpr uint64_t kBufferD = kDisplayArea + 8 * kMiB;
constexpr uint64_t kBufferE = kDisplayArea + 12 * kMiB;

BufferAttributeGroup Attribute(uint32_t width, uint32_t height,
                               uint32_t format = Libraries::VideoOut::kPixelFormatA8B8G8R8Srgb,
                               uint32_t tiling = Libraries::VideoOut::kTilingModeLinear) {
    BufferAttributeGroup group{};
    group.occupied = true;
    group.attrib.pixel_format = format;
    group.attrib.tiling_mode = tiling;
    group.attrib.width = width;
    group.attrib.height = height;
    group.attrib.pitch_in_pixel = width;
    return group;
}

// Process-wide settings of the program: validation, the user folders, the trigger files.
struct ProgramFolders {
    TempFolder root;
    std::string dump_trigger = (root.path() / "dump-trigger").string();
    std::string screenshot_trigger = (root.path() / "screenshot-trigger").string();
};
ProgramFolders& Folders() {
    static auto* folders = [] {
        auto* made = new ProgramFolders;
        setenv("DUSKREND_VK_VALIDATION", "1", 1);
        setenv("DUSKREND_GPU_USER_DIR", made->root.path().c_str(), 1);
        setenv("DUSKREND_FRAME_DUMP_TRIGGER", made->dump_trigger.c_str(), 1);
        setenv("DUSKREND_SCREENSHOT_TRIGGER", made->screenshot_trigger.c_str(), 1);
        return made;
    }();
    return *folders;
}

// The window thread: builds the window, then pumps it every 2 ms while `pump` holds.
class WindowThread {
public:
    explicit WindowThread(bool pump) : pumping(pump) {
        std::promise<Frontend::WindowSDL*> made;
        auto future = made.get_future();
        thread = std::jthread([this, &made](std::stop_token stop) {
            auto owned = std::make_unique<Frontend::WindowSDL>(kWindowWidth, kWindowHeight,
                                                               "Presenter test");
            made.set_value(owned.get());
            while (!stop.stop_requested()) {
                {
                    std::scoped_lock lock{pump_mutex};
                    if (pumping.load()) {
                        owned->PumpEvents();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            owned.reset();
            SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        });
        window = future.get();
    }
    ~WindowThread() {
        thread.request_stop();
        thread.join();
    }
    Frontend::WindowSDL* window = nullptr;
    // Stops pumping, after the pass in progress: a test that hides the window by hand must
    // not see the pump show it again.
    void Pause() {
        pumping = false;
        std::scoped_lock lock{pump_mutex};
    }
    std::atomic<bool> pumping;
    std::mutex pump_mutex;

private:
    std::jthread thread;
};

// Waits for a condition that a job on another thread makes true.
template <typename F>
bool WaitFor(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The RGBA pixels of a PNG file as ffmpeg decodes them.
std::vector<uint8_t> DecodePng(const fs::path& path) {
    const std::string command =
        "ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgba - 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::vector<uint8_t> out;
    if (!pipe) {
        return out;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    pclose(pipe);
    return out;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        files.push_back(entry.path());
    }
    return files;
}

class PresenterTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        void* probe =
            mmap(reinterpret_cast<void*>(kRangeBase), kRangeSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kRangeBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kRangeBase << " is taken";
        }
        munmap(probe, kRangeSize);
        guest_memory_reset_for_test(kRangeBase, kRangeBase + kRangeSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kDisplayArea;
            ASSERT_EQ(map_guest_range(&placed, kDisplayAreaSize,
                                      kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0, 0),
                      0u);
        }
        std::memset(reinterpret_cast<void*>(kDisplayArea), 0, kDisplayAreaSize);
        guest_mapped = true;
        Folders();
        ASSERT_TRUE(WindowTest::XvfbReady());
        SettingsStore& store = GetSettingsStore();
        store.display_mode = 0;
        store.aspect_ratio = 2;
        store.monitor = -1;
        store.output_width = kWindowWidth;
        store.output_height = kWindowHeight;
        store.vsync = true;
        store.tearing = false;
        store.sharpening = false;
        StoreGameInfo();
        Overlay::ShowNotice("", 0);
        screenshots = std::make_unique<TempFolder>();
        SetUserPath(UserPathKind::Screenshots, screenshots->path());
    }
    void TearDownOnLavapipe() override {
        presenter.reset();
        if (watch) {
            EXPECT_THAT(watch->Unexpected(), ElementsAre());
        }
        watch.reset();
        window.reset();
        if (guest_mapped) {
            Core::MemoryManager::Instance().DetachForTest();
            reset_direct_memory_for_test();
            guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
            guest_mapped = false;
        }
    }

    static void StoreGameInfo() {
        duskrend_gpu_start_params params{};
        std::snprintf(params.title_id, sizeof(params.title_id), "CUSA98765");
        duskrend_gpu_store_game_info(&params);
    }

    void Build(bool pump = true, bool zero_size = false) {
        window = std::make_unique<WindowThread>(pump);
        if (zero_size) {
            window->window->width = 0;
        }
        watch.emplace();
        testing::internal::CaptureStdout();
        // The rasterizer's page manager protects nothing: the tests tell it of their writes.
        presenter = std::make_unique<Vulkan::Presenter>(
            *window->window, nullptr,
            [](const Vulkan::Instance& i, Vulkan::Scheduler& s, Vulkan::Runtime& r,
               AmdGpu::Liverpool* l) {
                Vulkan::Rasterizer::Options options;
                options.processors = {2, 2};
                options.page_impl = [] {
                    return std::make_unique<page_manager_test::RecordingImpl>(
                        VideoCore::TrackedRange{0, 4ull << 30});
                };
                return Vulkan::MakeAlignedRasterizer(i, s, r, l, std::move(options));
            });
        testing::internal::GetCapturedStdout();
    }

    Frontend::WindowSDL& Window() { return *window->window; }

    // A display buffer of w x h RGBA texels at address.
    void PutBuffer(uint64_t address, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(bytes.size(), size_t{w} * h * 4);
        ASSERT_GE(address, kDisplayArea);
        ASSERT_LE(address + bytes.size(), kDisplayArea + kDisplayAreaSize);
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
        if (presenter) {
            presenter->GetRasterizer().InvalidateMemory(address, bytes.size(), false);
        }
    }

    // The presenter with the stand-in game's two grey 64x36 display buffers, and their record.
    Libraries::VideoOut::BufferAttribute BuildWithGameBuffers() {
        Build();
        std::vector<uint8_t> bytes(64 * 36 * 4, 0x80);
        PutBuffer(kBufferD, 64, 36, bytes);
        PutBuffer(kBufferE, 64, 36, bytes);
        return {.pixel_format = Libraries::VideoOut::kPixelFormatA8B8G8R8Srgb,
                .tiling_mode = Libraries::VideoOut::kTilingModeLinear,
                .width = 64,
                .height = 36,
                .pitch_in_pixel = 64};
    }

    // Presents a blank picture so that the frames fit the window from now on.
    // Presents blank frames until they have the window's size: on a busy machine the window's
    // size can reach the presenter a few frames late.
    void FitToWindow() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool fitted = false;
        while (!fitted && std::chrono::steady_clock::now() < end) {
            Vulkan::Frame* frame = presenter->PrepareBlankFrame(false);
            fitted = frame->width == kWindowWidth && frame->height == kWindowHeight;
            presenter->Present(frame, false, false);
            presenter->GetPresentScheduler().Finish();
        }
        ASSERT_TRUE(fitted) << "frames never took the window's size";
    }

    // Presents the display buffer with a screenshot; the PNG's pixels once it is written.
    std::vector<uint8_t> Screenshot(uint64_t address, uint32_t w, uint32_t h, fs::path* file,
                                    uint32_t tiling = Libraries::VideoOut::kTilingModeLinear) {
        Vulkan::Frame* frame = presenter->PrepareFrame(
            Attribute(w, h, Libraries::VideoOut::kPixelFormatA8B8G8R8Srgb, tiling), address);
        Overlay::ShowNotice("", 0);
        duskrend_gpu_raise_flag_count();
        presenter->Present(frame, false, true);
        presenter->GetPresentScheduler().Finish();
        EXPECT_TRUE(WaitFor([] {
            return Overlay::GetOverlay().NoticeText().starts_with("Screenshot saved: ");
        }));
        const auto files = FilesIn(screenshots->path());
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) {
            return {};
        }
        *file = files.front();
        return DecodePng(files.front());
    }

    std::unique_ptr<WindowThread> window;
    std::optional<VulkanTest::ValidationWatch> watch;
    std::unique_ptr<Vulkan::Presenter> presenter;
    std::unique_ptr<TempFolder> screenshots;
    bool guest_mapped = false;
};

TEST_F(PresenterTest, APoolOfThreeFreeFramesWithSignalledFences) {
    Build();
    auto& pool = presenter->FramePool();
    ASSERT_EQ(pool.size(), 3u);
    const vk::Device device = presenter->GetInstance().GetDevice();
    for (uint32_t i = 0; i < pool.size(); ++i) {
        EXPECT_EQ(pool[i].id, i);
        EXPECT_EQ(pool[i].width, 0u);
        EXPECT_EQ(device.getFenceStatus(pool[i].present_done), vk::Result::eSuccess);
    }
    EXPECT_EQ(presenter->FreeFrameCount(), 3u);
    EXPECT_EQ(presenter->PrepareLastFrame(), nullptr);
}

TEST_F(PresenterTest, AClearedColourReachesTheScreenshot) {
    Build();
    FitToWindow();
    std::vector<uint8_t> bytes(64 * 36 * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = 200, bytes[i + 1] = 100, bytes[i + 2] = 50, bytes[i + 3] = 7;
    }
    PutBuffer(kBufferA, 64, 36, bytes);
    fs::path file;
    const auto pixels = Screenshot(kBufferA, 64, 36, &file);
    EXPECT_THAT(file.filename().string(), testing::StartsWith("CUSA98765_"));
    EXPECT_THAT(file.filename().string(), testing::EndsWith(".png"));
    ASSERT_EQ(pixels.size(), size_t{kWindowWidth} * kWindowHeight * 4);
    std::vector<uint8_t> expected(pixels.size());
    for (size_t i = 0; i < expected.size(); i += 4) {
        expected[i] = 200, expected[i + 1] = 100, expected[i + 2] = 50, expected[i + 3] = 255;
    }
    const auto diff =
        VulkanTest::ComparePixels(kWindowWidth, kWindowHeight, pixels, expected, 1);
    EXPECT_EQ(diff.over_tolerance, 0u) << "largest " << diff.largest;
}

// A display buffer the GPU wrote is presented from its image, tiled or linear: guest memory,
// which still holds other bytes, is not read again.
TEST_F(PresenterTest, AGpuWrittenDisplayBufferIsPresentedFromItsImage) {
    const struct {
        const char* name;
        uint32_t tiling;
        uint64_t address;
    } rows[] = {
        {"linear", Libraries::VideoOut::kTilingModeLinear, kBufferD},
        {"tiled", Libraries::VideoOut::kTilingModeTile, kBufferE},
    };
    Build();
    FitToWindow();
    constexpr uint32_t kW = 128, kH = 72; // the window's aspect: frames keep their size
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PutBuffer(row.address, kW, kH, std::vector<uint8_t>(size_t{kW} * kH * 4, 0x20));
        uint32_t id = 0;
        presenter->FindDisplayImage(
            Attribute(kW, kH, Libraries::VideoOut::kPixelFormatA8B8G8R8Srgb, row.tiling),
            row.address, &id);
        VideoCore::TextureCache& cache = presenter->texture_cache;
        cache.PrepareImage(VideoCore::ImageId{id});
        // The GPU's write: a clear to sRGB (255, 0, 255) of the image the cache holds.
        VideoCore::Image& image = cache.GetImage(id);
        Vulkan::Scheduler& scheduler = presenter->GetRenderScheduler();
        scheduler.EndRendering();
        presenter->runtime.TransitionImage(
            &image, vk::ImageLayout::eTransferDstOptimal,
            static_cast<uint64_t>(vk::PipelineStageFlagBits2::eTransfer),
            static_cast<uint64_t>(vk::AccessFlagBits2::eTransferWrite));
        presenter->runtime.FlushBarriers();
        const vk::ClearColorValue magenta{std::array<float, 4>{1.0f, 0.0f, 1.0f, 1.0f}};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        scheduler.DirectCommandBuffer().clearColorImage(
            image.Handle(), vk::ImageLayout::eTransferDstOptimal, magenta, range);
        cache.MarkWritten(VideoCore::ImageId{id});
        for (const fs::path& old : FilesIn(screenshots->path())) {
            fs::remove(old);
        }
        fs::path file;
        const auto pixels = Screenshot(row.address, kW, kH, &file, row.tiling);
        ASSERT_EQ(pixels.size(), size_t{kWindowWidth} * kWindowHeight * 4);
        const size_t centre = (size_t{kWindowHeight} / 2 * kWindowWidth + kWindowWidth / 2) * 4;
        EXPECT_THAT(std::vector<uint8_t>(pixels.begin() + centre, pixels.begin() + centre + 4),
                    ElementsAre(255, 0, 255, 255));
        EXPECT_EQ(*reinterpret_cast<const uint8_t*>(row.address), 0x20);
    }
}

TEST_F(PresenterTest, APatternWithSharpeningMatchesTheTwoPasses) {
    using namespace VulkanTest::HostPassReference;
    Build();
    FitToWindow();
    GetSettingsStore().sharpening = true;
    const uint32_t w = kWindowWidth, h = kWindowHeight;
    std::vector<uint8_t> bytes(size_t{w} * h * 4);
    std::mt19937 rng(61);
    for (uint8_t& v : bytes) {
        v = uint8_t(rng());
    }
    PutBuffer(kBufferB, w, h, bytes);
    fs::path file;
    const auto pixels = Screenshot(kBufferB, w, h, &file);
    ASSERT_EQ(pixels.size(), bytes.size());

    // The post-processing pass at the same size: each pixel its texel, decoded by the sRGB
    // view, alpha forced to one, encoded again; then the sharpening.
    SourcePixels source{w, h, std::vector<Rgba>(size_t{w} * h)};
    for (size_t i = 0; i < source.texels.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            source.texels[i].c[c] = Decode(bytes[i * 4 + c] / 255.0);
        }
        source.texels[i].c[3] = 1.0;
    }
    Picture processed{w, h, {}};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const Rgba e = Expected(source, w, h, x, y, {1.0f, 0, 0});
            for (int c = 0; c < 4; ++c) {
                processed.rgba.push_back(VulkanTest::ToUnorm8(e.c[c]));
            }
        }
    }
    const auto expected = Sharpened(processed, 0.8409);
    const auto diff = VulkanTest::ComparePixels(w, h, pixels, expected, 1);
    EXPECT_EQ(diff.over_tolerance, 0u) << "largest " << diff.largest << " first at ("
                                       << diff.first_x << ", " << diff.first_y << ")";
    if (diff.over_tolerance != 0) {
        VulkanTest::WritePng("presenter-pattern-expected.png", w, h, expected);
    }
}

TEST_F(PresenterTest, FrameStatesAcrossHiddenAndReusedPresents) {
    Build();
    FitToWindow();
    const vk::Device device = presenter->GetInstance().GetDevice();
    // Hidden: handed back untouched, and still the last presented.
    window->Pause();
    Window().is_minimized = true;
    Vulkan::Frame* hidden = presenter->PrepareBlankFrame(false);
    EXPECT_EQ(presenter->FreeFrameCount(), 2u);
    presenter->Present(hidden, false, false);
    EXPECT_EQ(presenter->FreeFrameCount(), 3u);
    EXPECT_EQ(presenter->LastPresented(), hidden);
    EXPECT_EQ(device.getFenceStatus(hidden->present_done), vk::Result::eSuccess);
    Window().is_minimized = false;

    // Reused: shown again, never queued a second time.
    Vulkan::Frame* last = presenter->PrepareLastFrame();
    ASSERT_EQ(last, hidden);
    presenter->Present(last, true, true);
    presenter->GetPresentScheduler().Finish();
    EXPECT_EQ(presenter->FreeFrameCount(), 3u);
    std::set<Vulkan::Frame*> taken;
    for (int i = 0; i < 3; ++i) {
        taken.insert(presenter->GetRenderFrame());
    }
    EXPECT_EQ(taken.size(), 3u);
    for (Vulkan::Frame* frame : taken) {
        Window().is_minimized = true;
        presenter->Present(frame, false, false);
        Window().is_minimized = false;
    }
}

TEST_F(PresenterTest, FramesAreRemadeOnceForANewTargetSize) {
    Build();
    VulkanTest::ObjectNameRecorder names;
    const struct {
        vk::Extent2D extent;
        vk::Extent2D target;
        size_t names_after;
    } rows[] = {
        {{kWindowWidth, kWindowHeight}, {kWindowWidth, kWindowHeight}, 3},
        {{2560, 1080}, {1920, 1080}, 6},
        {{1920, 1200}, {1920, 1080}, 6},
    };
    // Hidden, so that the presents hand the frames back without refitting the target.
    window->Pause();
    Window().is_minimized = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.extent.width << "x" << row.extent.height);
        const vk::Extent2D target = Vulkan::FitTargetSize(
            row.extent, presenter->target_aspect.load(), presenter->TargetSize());
        EXPECT_EQ(target, row.target);
        presenter->SetTargetSize(target);
        for (int i = 0; i < 6; ++i) {
            Vulkan::Frame* frame = presenter->PrepareBlankFrame(false);
            EXPECT_EQ(frame->width, row.target.width);
            EXPECT_EQ(frame->height, row.target.height);
            presenter->Present(frame, false, false);
        }
        size_t frame_names = 0;
        for (const auto& name : names.Names()) {
            frame_names += name.name.starts_with("Frame image #");
        }
        EXPECT_EQ(frame_names, row.names_after);
    }
    Window().is_minimized = false;
    for (const Vulkan::Frame& frame : presenter->FramePool()) {
        EXPECT_THAT(names.NamesOf(frame.image),
                    ElementsAre(fmt::format("Frame image #{}", frame.id)));
    }
}

TEST_F(PresenterTest, ASwapchainPostponedAtStartPresentsOnceTheWindowHasASize) {
    // No size while the presenter is built (and no pump that could report one).
    Build(false, true);
    EXPECT_EQ(presenter->GetSwapchain().GetImageCount(), 0u);
    EXPECT_EQ(presenter->FramePool().size(), 3u);
    window->pumping = true;
    Window().width = kWindowWidth;
    Vulkan::Frame* frame = presenter->PrepareBlankFrame(false);
    presenter->Present(frame, false, false);
    presenter->GetPresentScheduler().Finish();
    EXPECT_GT(presenter->GetSwapchain().GetImageCount(), 0u);
    EXPECT_EQ(presenter->GetSwapchain().GetExtent(),
              (vk::Extent2D{kWindowWidth, kWindowHeight}));
    EXPECT_EQ(presenter->LastPresented(), frame);
    EXPECT_EQ(presenter->TargetWidth(), uint32_t(kWindowWidth));
}

TEST_F(PresenterTest, ASilentPumpDelaysConstructionByTwoSecondsAtMost) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    Build();
    const double pumped = std::chrono::duration<double>(Clock::now() - start).count();
    TearDownOnLavapipe();
    start = Clock::now();
    Build(false);
    const double silent = std::chrono::duration<double>(Clock::now() - start).count();
    // Both waits run out (a second each) and nothing else waits; the upper bound only catches
    // a construction that hangs on the silent window (a loaded machine slows both builds).
    EXPECT_GE(silent, 2.0);
    EXPECT_LT(silent, 3.0 * pumped + 3.0) << "pumped " << pumped << " s, silent " << silent;
    EXPECT_TRUE(Window().show_requested);
    EXPECT_TRUE(Window().picture_ready);
    EXPECT_FALSE(Window().shown);
    EXPECT_EQ(presenter->FreeFrameCount(), 3u);
}

// The shader cache's start steps, recorded.
class RecordingShaderCacheSteps : public Vulkan::ShaderCacheSteps {
public:
    void StartupDiskCache() override { calls.push_back("disk cache"); }
    bool StartBackgroundWarmUp() override {
        calls.push_back("background");
        return background;
    }
    void WarmUp(const std::function<void(uint32_t, uint32_t)>& progress) override {
        calls.push_back(Overlay::HasContent() ? "warm-up with loading screen" : "warm-up");
        progress(1, 2);
    }
    bool background = true;
    std::vector<std::string> calls;
};

// Built first: the overlay that shows the loading screen is made by the presenter.
TEST_F(PresenterTest, EachShaderCacheStartRunsItsSteps) {
    using Vulkan::ShaderCacheStart;
    Build();
    const struct {
        const char* name;
        ShaderCacheStart start;
        bool background_answer;
        std::vector<std::string> calls;
        int loading_pictures;
    } rows[] = {
        {"disk cache", ShaderCacheStart::DiskCache, true, {"disk cache"}, 0},
        {"background warm-up started", ShaderCacheStart::WarmUp, true, {"background"}, 0},
        {"background warm-up refused", ShaderCacheStart::WarmUp, false,
         {"background", "warm-up with loading screen"}, 1},
        {"foreground warm-up", ShaderCacheStart::ForegroundWarmUp, true,
         {"warm-up with loading screen"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingShaderCacheSteps steps;
        steps.background = row.background_answer;
        int pictures = 0;
        Vulkan::RunShaderCacheStart(row.start, steps, [&] { ++pictures; });
        EXPECT_EQ(steps.calls, row.calls);
        // Progress within 250 ms of the start shows no further picture.
        EXPECT_EQ(pictures, row.loading_pictures);
    }
}

// DUSKREND_DISK_SHADERS=0 through the start the windowed presenter and the windowless GPU side
// share: with loading frames to show or none, in every mode the environment picks, the run says
// so, reads nothing, marks the store 0, and the next start without the switch rebuilds it.
class DiskShaderSwitchStart : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
    }
    void TearDownOnLavapipe() override {
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), ElementsAre());
    }
    // One start on a fresh cache over the store at `root`: its mode and what it printed.
    std::pair<Vulkan::ShaderCacheStart, std::string> Start(const fs::path& root,
                                                           const std::function<void()>& loading) {
        Storage::BlobStore store;
        EXPECT_TRUE(store.OpenAt(root, "CUSA98765"));
        auto cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        cache->SetBlobStore(&store);
        testing::internal::CaptureStdout();
        const Vulkan::ShaderCacheStart start =
            Vulkan::StartPipelineCache(*instance, *cache, loading);
        const std::string out = testing::internal::GetCapturedStdout();
        cache.reset();
        store.WaitIdle();
        return {start, out};
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
};

TEST_F(DiskShaderSwitchStart, TheSameWithAWindowAndWithout) {
    using Vulkan::ShaderCacheStart;
    const bool binaries = instance->GetPipelineBinaryKey().keySize != 0;
    const struct {
        const char* binaries_env;   // DUSKREND_PIPELINE_BINARIES
        const char* background_env; // DUSKREND_BACKGROUND_WARMUP
        ShaderCacheStart start;
    } modes[] = {
        {nullptr, nullptr, binaries ? ShaderCacheStart::DiskCache : ShaderCacheStart::WarmUp},
        {"0", nullptr, ShaderCacheStart::WarmUp},
        {"0", "0", ShaderCacheStart::ForegroundWarmUp},
    };
    TempFolder folder;
    int row_index = 0;
    for (const auto& mode : modes) {
        if (mode.start == ShaderCacheStart::WarmUp && !mode.binaries_env) {
            continue; // no pipeline-binary key (lavapipe): on-demand starts are not reached here
        }
        for (const bool window : {true, false}) {
            SCOPED_TRACE(fmt::format("mode {}, {}", static_cast<int>(mode.start),
                                     window ? "window" : "no window"));
            const fs::path root = folder.path() / std::to_string(row_index++);
            ScopedEnv binaries_env("DUSKREND_PIPELINE_BINARIES", mode.binaries_env);
            ScopedEnv background_env("DUSKREND_BACKGROUND_WARMUP", mode.background_env);
            int pictures = 0;
            std::function<void()> loading = [] {};
            if (window) {
                loading = [&pictures] { ++pictures; };
            }
            Start(root, loading); // the store exists and holds its profile
            std::string out;
            {
                ScopedEnv off("DUSKREND_DISK_SHADERS", "0");
                const auto [start, said] = Start(root, loading);
                EXPECT_EQ(start, mode.start);
                EXPECT_THAT(said, HasSubstr("Pipeline startup: disk shaders off;"));
                EXPECT_THAT(said, testing::Not(HasSubstr("Pipeline warm-up:")));
            }
            EXPECT_EQ(TempFolder::Read(root / "CUSA98765" / "disk_shaders.bin"),
                      std::string(1, '\0'));
            out = Start(root, loading).second;
            EXPECT_THAT(out, HasSubstr("Pipeline startup: shader store rebuilt"));
            EXPECT_EQ(pictures, mode.start == ShaderCacheStart::ForegroundWarmUp && window ? 3 : 0)
                << "one loading frame per foreground start";
        }
    }
}

// The presenter's rasterizer is the real one, on aligned storage, and its texture cache is the
// one display buffers are found in.
TEST_F(PresenterTest, TheRasterizerIsOwnedAlignedAndHoldsTheTextureCache) {
    Build();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&presenter->GetRasterizer()) % 64, 0u);
    EXPECT_EQ(&presenter->texture_cache, &presenter->GetRasterizer().GetTextureCache());
    // Registration and the flip find the same image.
    uint32_t registered = 0;
    uint32_t flipped = 0;
    presenter->FindDisplayImage(Attribute(64, 36), kBufferA, &registered);
    presenter->FindDisplayImage(Attribute(64, 36), kBufferA, &flipped);
    EXPECT_EQ(registered, flipped);
}

// The dump folder's files and sizes, for a failure message.
std::string FilesText(const fs::path& folder) {
    std::string text;
    std::error_code e;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, e)) {
        text += fmt::format("{} {}\n", entry.path().filename().string(), entry.file_size(e));
    }
    return text;
}

TEST_F(PresenterTest, TheFrameDumpTriggerDumpsTheNextFrames) {
    Build();
    FitToWindow();
    TempFolder dumps;
    setenv("DUSKREND_DUMP_DIR", dumps.path().c_str(), 1);
    std::vector<uint8_t> bytes(1280 * 720 * 4);
    std::mt19937 rng(7);
    for (uint8_t& v : bytes) {
        v = uint8_t(rng());
    }
    PutBuffer(kBufferC, 1280, 720, bytes);
    std::ofstream(Folders().dump_trigger) << "3";
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        Vulkan::Frame* frame = presenter->PrepareFrame(Attribute(1280, 720), kBufferC);
        presenter->Present(frame, false, true);
    }
    presenter->GetRenderScheduler().Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(fmt::format("Frame dump 0: display buffer {:#x}\n", kBufferC)));
    EXPECT_THAT(out, HasSubstr(fmt::format("Frame dump 2: display buffer {:#x}\n", kBufferC)));
    EXPECT_THAT(out, testing::Not(HasSubstr("Frame dump 3")));
    EXPECT_FALSE(fs::exists(Folders().dump_trigger));
    const fs::path folder = dumps.path();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const fs::path display = folder / fmt::format("display_{:03}_1280x720.raw", i);
        const fs::path output = folder / fmt::format("output_{:03}_{}x{}.raw", i, kWindowWidth,
                                                     kWindowHeight);
        ASSERT_TRUE(WaitFor(
            [&] {
                std::error_code e;
                return fs::file_size(display, e) == 3686400u &&
                       fs::file_size(output, e) == uint64_t{kWindowWidth} * kWindowHeight * 4;
            },
            std::chrono::seconds(60)))
            << FilesText(folder);
        std::ifstream in(display, std::ios::binary);
        const std::vector<uint8_t> dumped{std::istreambuf_iterator<char>(in), {}};
        EXPECT_TRUE(dumped == bytes);
    }
    EXPECT_EQ(FilesIn(folder).size(), 6u);
    unsetenv("DUSKREND_DUMP_DIR");
}

TEST_F(PresenterTest, TwoRequestsMakeOneScreenshotAndTheTriggerFileAsksForOne) {
    Build();
    FitToWindow();
    duskrend_gpu_raise_flag_count();
    duskrend_gpu_raise_flag_count();
    for (int i = 0; i < 2; ++i) {
        presenter->Present(presenter->PrepareBlankFrame(false), false, false);
    }
    presenter->GetPresentScheduler().Finish();
    ASSERT_TRUE(WaitFor([&] { return FilesIn(screenshots->path()).size() == 1; }));
    presenter->GetPresentScheduler().Finish();
    EXPECT_EQ(FilesIn(screenshots->path()).size(), 1u);

    fs::remove(FilesIn(screenshots->path()).front());
    std::ofstream(Folders().screenshot_trigger) << "";
    presenter->Present(presenter->PrepareBlankFrame(false), false, false);
    presenter->GetPresentScheduler().Finish();
    EXPECT_TRUE(WaitFor([&] { return FilesIn(screenshots->path()).size() == 1; }));
    EXPECT_FALSE(fs::exists(Folders().screenshot_trigger));
}

TEST_F(PresenterTest, ScreenshotFailuresAreReported) {
    Build();
    FitToWindow();
    // The folder became a file: nothing can be written there.
    const fs::path blocked = fs::path(screenshots->path()) / "blocked";
    fs::create_directories(blocked);
    SetUserPath(UserPathKind::Screenshots, blocked);
    fs::remove(blocked);
    std::ofstream(blocked) << "x";
    testing::internal::CaptureStderr();
    duskrend_gpu_raise_flag_count();
    presenter->Present(presenter->PrepareBlankFrame(false), false, false);
    presenter->GetPresentScheduler().Finish();
    EXPECT_TRUE(WaitFor([] {
        return Overlay::GetOverlay().NoticeText() == "Screenshot failed: cannot write the file";
    }));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Screenshot: cannot write " + blocked.string() + "/CUSA98765_"));

    // A frame of a format the conversion does not know.
    VkImage raw = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    const VkImageCreateInfo info = VulkanTest::Image2DInfo(
        vk::Format::eR16G16B16A16Sfloat, 4, 4, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    const auto& instance = presenter->GetInstance();
    ASSERT_EQ(vmaCreateImage(instance.GetAllocator(), &info, &alloc, &raw, &allocation, nullptr),
              VK_SUCCESS);
    Vulkan::Frame frame{};
    frame.image = raw;
    frame.width = 4;
    frame.height = 4;
    frame.format = static_cast<uint32_t>(vk::Format::eR16G16B16A16Sfloat);
    Vulkan::Scheduler& scheduler = presenter->GetPresentScheduler();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::ImageMemoryBarrier2 barrier{
        .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eTransferSrcOptimal,
        .image = frame.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    testing::internal::CaptureStderr();
    Vulkan::CaptureScreenshot(instance, scheduler, cmd, frame);
    scheduler.Finish();
    EXPECT_TRUE(WaitFor([] {
        return Overlay::GetOverlay().NoticeText() == "Screenshot failed: unsupported image format";
    }));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Screenshot: unsupported format R16G16B16A16Sfloat"));
    vmaDestroyImage(instance.GetAllocator(), raw, allocation);
}

VKAPI_ATTR VkResult VKAPI_CALL LostWait(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) {
    return VK_ERROR_DEVICE_LOST;
}

TEST_F(PresenterTest, ADeviceLostAtAFrameFenceReportsAndStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Build();
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitForFences = LostWait;
            presenter->GetRenderFrame();
        },
        testing::ExitedWithCode(23),
        "GPU fault[^\n]*\n(.|\n)*Assertion Failed!\nDevice lost during waiting for a frame");
}

// Registers the queue for the port's flip events, as sceVideoOutAddFlipEvent does.
void AddFlipEvent(Libraries::Kernel::KernelEventQueue& queue,
                  Libraries::VideoOut::VideoOutPort* port) {
    Libraries::Kernel::KernelEvent event;
    event.record.ident = 6;
    event.record.filter = -13;
    event.record.flags = Libraries::Kernel::EV_CLEAR;
    queue.AddEvent(std::move(event));
    std::scoped_lock lock{port->flip_mutex};
    port->flip_events.push_back(static_cast<uint64_t>(queue.Handle()));
}

// A stand-in game that renders faster than the display: it keeps two flips of its two display
// buffers queued, and queues the next as soon as a flip event says one was shown. The test ticks
// the vblanks itself; the answer is, per vblank, whether the game's flip event came with it.
std::vector<bool> FlipsPerVblank(Libraries::VideoOut::VideoOutDriver& driver, int32_t frame_rate,
                                 int vblanks) {
    using namespace Libraries::VideoOut;
    GetSettingsStore().frame_rate = frame_rate;
    VideoOutPort* port = driver.GetPort(1);
    auto queue = Libraries::Kernel::CreateEventQueue("flip test");
    AddFlipEvent(*queue, port);
    uint64_t flips_before;
    {
        std::scoped_lock lock{port->flip_mutex};
        flips_before = port->flip_status.count;
    }
    int64_t arg = 0;
    // End-of-pipe flips are queued before SubmitFlip returns, so every tick finds its flip.
    const auto submit = [&] {
        EXPECT_TRUE(driver.SubmitFlip(port, int32_t(arg % 2), arg, true));
        ++arg;
    };
    submit();
    submit();
    std::vector<bool> flipped;
    for (int v = 0; v < vblanks; ++v) {
        driver.VblankStep(false);
        Libraries::Kernel::GuestEventRecord shown{};
        const bool shown_now = queue->WaitForEvents(&shown, 1, 0) == 1;
        flipped.push_back(shown_now);
        if (shown_now) {
            submit();
        }
    }
    // Shown flips beyond the events (two in one tick merge into one cleared event).
    const int64_t events = std::count(flipped.begin(), flipped.end(), true);
    {
        std::scoped_lock lock{port->flip_mutex};
        EXPECT_EQ(int64_t(port->flip_status.count - flips_before), events);
        port->flip_events.clear();
    }
    // The two flips still queued are shown before the next run starts.
    while (driver.QueuedRequests() != 0) {
        driver.VblankStep(false);
    }
    Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(queue->Handle()));
    return flipped;
}

TEST_F(PresenterTest, TheDriverFlipsAStandInGameAtSixtyAndThirtyFramesPerSecond) {
    using namespace Libraries::VideoOut;
    const BufferAttribute attribute = BuildWithGameBuffers();
    PresenterFrames frames(*presenter);
    {
        // No vblank thread: the test's ticks are the only vblanks, however busy the machine.
        VideoOutDriver driver(1920, 1080, frames, nullptr);
        ASSERT_EQ(driver.Open(nullptr), 1);
        const uint64_t addresses[2] = {kBufferD, kBufferE};
        testing::internal::CaptureStdout();
        const int32_t group =
            driver.RegisterBuffers(driver.GetPort(1), 0, addresses, 2, &attribute);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(group, 0);
        EXPECT_THAT(out, HasSubstr("VideoOut: game registered 2 display buffer(s) of 64x36 "
                                   "(A8B8G8R8Srgb)"));
        constexpr int kVblanks = 12;
        // At 60 every vblank shows one flip, never two.
        EXPECT_EQ(FlipsPerVblank(driver, 60, kVblanks), std::vector<bool>(kVblanks, true));
        // At 30 every second vblank shows one: the ticks alternate, whichever parity starts.
        const std::vector<bool> thirty = FlipsPerVblank(driver, 30, kVblanks);
        GetSettingsStore().frame_rate = 60;
        EXPECT_EQ(std::count(thirty.begin(), thirty.end(), true), kVblanks / 2);
        for (size_t v = 1; v < thirty.size(); ++v) {
            EXPECT_NE(thirty[v], thirty[v - 1]) << "vblank " << v;
        }
        driver.Close(1);
    }
    presenter->GetRenderScheduler().Finish();
    presenter->GetPresentScheduler().Finish();
}

// The flip path on its own threads, as in the program: a game thread submits ordinary flips of
// its two buffers, and end-of-pipe flips come from the stand-in command queue's thread as the
// command processor raises them, which prepares both kinds (the presenter records frames on
// that one thread); the vblank thread takes them at 1000 Hz and hands them to the present
// thread, which with the present thread off also completes them. The game closes the port with
// flips still queued, opens it and flips on; the last driver ends with flips queued.
// ThreadSanitizer runs this test too.
TEST_F(PresenterTest, TheVblankAndPresentThreadsFlipAGameThatClosesAndReopens) {
    using namespace Libraries::VideoOut;
    const BufferAttribute attribute = BuildWithGameBuffers();
    PresenterFrames frames(*presenter);
    static const VblankSources vblank{.vblank_hz = ReadVblankOverride("1000"),
                                      .frame_rate = [] { return 60; },
                                      .vsync = [] { return false; },
                                      .wait_display_vblank = [] { return false; }};
    const uint64_t addresses[2] = {kBufferD, kBufferE};
    constexpr int kRounds = 3;
    constexpr int kFlips = 8;
    const struct {
        const char* present_thread;
        bool end_with_flips_queued;
    } rows[] = {{"0", false}, {"1", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("DUSKREND_PRESENT_THREAD=") + row.present_thread);
        setenv("DUSKREND_PRESENT_THREAD", row.present_thread, 1);
        VideoOutDriver driver(1920, 1080, frames, &vblank);
        unsetenv("DUSKREND_PRESENT_THREAD");
        VideoOutPort* port = driver.GetPort(1);
        auto queue = Libraries::Kernel::CreateEventQueue("flip path");
        const auto handle = static_cast<uint64_t>(queue->Handle());
        testing::internal::CaptureStdout();
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(driver.Open(nullptr), 1);
            ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
            AddFlipEvent(*queue, port);
            uint64_t events_seen = 0;
            std::thread game([&] {
                for (int i = 0; i < kFlips; ++i) {
                    if (i % 2 == 0) {
                        EXPECT_TRUE(driver.SubmitFlip(port, 0, i, false));
                    } else {
                        SendOnDriverQueue([&driver, port, i] {
                            EXPECT_TRUE(driver.SubmitFlip(port, 1, i, true));
                        });
                    }
                    // Two flips ahead of the display at most, as a double-buffered game.
                    if (i >= 2) {
                        EXPECT_TRUE(
                            driver.WaitFlipCount(uint64_t(i - 1), std::chrono::seconds(30)));
                    }
                    Libraries::Kernel::GuestEventRecord shown{};
                    events_seen += queue->WaitForEvents(&shown, 1, 0) == 1;
                }
            });
            game.join();
            // Some flips are still queued or being prepared.
            driver.Close(1);
            EXPECT_GT(events_seen, 0u);
        }
        // The ordinary flips' preparations still on the stand-in queue finish before the
        // driver goes: the queue runs its commands in order.
        std::promise<void> prepared;
        SendOnDriverQueue([&prepared] { prepared.set_value(); });
        prepared.get_future().wait();
        if (!row.end_with_flips_queued) {
            // A last blank flip, queued behind the others: once it is shown every request
            // has given its frame back, and the presenter's frames are free for the next row.
            ASSERT_EQ(driver.Open(nullptr), 1);
            AddFlipEvent(*queue, port);
            ASSERT_TRUE(driver.SubmitFlip(port, -1, 99, false));
            for (;;) {
                {
                    std::scoped_lock lock{port->flip_mutex};
                    if (port->flip_status.flip_arg == 99) {
                        break;
                    }
                }
                Libraries::Kernel::GuestEventRecord shown{};
                ASSERT_EQ(queue->WaitForEvents(&shown, 1, 30'000'000), 1);
            }
            driver.Close(1);
        }
        testing::internal::GetCapturedStdout();
        Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(handle));
    }
    presenter->GetRenderScheduler().Finish();
    presenter->GetPresentScheduler().Finish();
}

// The pipeline cache sits below the overlay and the VideoOut driver: the presenter connects its
// progress reports to the overlay, and the driver's presenter adapter connects the frame
// statistics' compiler line to the presenter's pipeline cache, each only while it lives.
TEST_F(PresenterTest, ThePipelineCacheReachesTheOverlayAndTheFrameStatistics) {
    Build();
    const bool shown_before = Overlay::HasContent();
    Vulkan::ReportWarmUpProgress(1, 4);
    EXPECT_TRUE(Overlay::HasContent()) << "warm-up progress reached the overlay";
    Vulkan::ReportWarmUpProgress(0, 0);
    EXPECT_EQ(Overlay::HasContent(), shown_before);
    {
        Libraries::VideoOut::PresenterFrames frames(*presenter);
        testing::internal::CaptureStdout();
        Libraries::VideoOut::PrintCompilerStats();
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Compiler stats: capture "));
    }
    testing::internal::CaptureStdout();
    Libraries::VideoOut::PrintCompilerStats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "disconnected with the adapter";
}

} // namespace
