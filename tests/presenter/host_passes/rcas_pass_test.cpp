// The sharpening pass on lavapipe: pictures against a CPU version of its arithmetic, the
// input image's life, and the two passes chained as frame preparation chains them.
#include <cmath>
#include <random>

#include "tests/vulkan/harness/picture_files.h"
#include "tests/presenter/host_passes/host_pass_fixture.h"
#include "tests/presenter/host_passes/host_pass_reference.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/rcas_pass.h"

namespace {

using Vulkan::HostPasses::PostProcessingPass;
using Vulkan::HostPasses::RcasPass;
using namespace VulkanTest::HostPassReference;

// PresenterTest's sharpening test expects the same 0.8409 from the presenter with the setting on,
// so these tests run at the strength real frames get.
constexpr float kSharpness = 0.8409f;
// A Unorm format keeps the sRGB conversion of image views out of the comparison: a byte of 64 is
// sampled as 64/255, which is what the CPU version computes from.
constexpr auto kFormat = vk::Format::eR8G8B8A8Unorm;

// Alpha gets v as well, so the step pictures below, which overwrite three channels, keep alpha 64
// on both sides of the edge.
Picture Flat(uint32_t w, uint32_t h, uint8_t v) {
    return {w, h, std::vector<uint8_t>(size_t(w) * h * 4, v)};
}

class RcasPassTest : public VulkanTest::HostPassTest {
protected:
    void SetUpOnLavapipe() override {
        HostPassTest::SetUpOnLavapipe();
        pp = std::make_unique<PostProcessingPass>();
        pp->Create(Device(), static_cast<uint32_t>(kFormat));
        rcas = std::make_unique<RcasPass>();
        rcas->Create(Device(), instance->GetAllocator(), static_cast<uint32_t>(kFormat));
    }
    void TearDownOnLavapipe() override {
        // The passes own objects that recorded commands still use, so the GPU has to finish before
        // they are reset, and both must go before the base class's teardown.
        scheduler->Finish();
        rcas.reset();
        pp.reset();
        HostPassTest::TearDownOnLavapipe();
    }

    // Source -> post-processing into the sharpening input -> sharpening into the frame.
    std::vector<uint8_t> Chain(const Picture& source, uint32_t tw, uint32_t th,
                               const PostProcessingPass::Settings& settings, float sharpness) {
        VulkanTest::GpuImage& src = Source(kFormat, source.width, source.height, source.rgba);
        VulkanTest::GpuImage& frame = Target(tw, th);
        // The input takes its size from the final frame, not from the source. Any scaling
        // therefore happens in the post-processing draw, and the sharpening works texel for texel.
        // It is fetched first because that draw renders into it.
        const Vulkan::Frame& input = rcas->Input(Cmd(), *scheduler, frame.frame);
        pp->Render(Cmd(), src.frame.image_view, input, settings);
        rcas->Render(Cmd(), frame.frame, sharpness);
        return ReadBack(frame);
    }
    // The picture copied unchanged into the input (hdr: no curves; same size: texel centres).
    std::vector<uint8_t> Sharpen(const Picture& picture, float sharpness) {
        return Chain(picture, picture.width, picture.height, {1.0f, 1, 0}, sharpness);
    }

    // Held by pointer so that TearDownOnLavapipe can destroy them itself; plain members would live
    // until the fixture's destructor, which runs after the teardown.
    std::unique_ptr<PostProcessingPass> pp;
    std::unique_ptr<RcasPass> rcas;
};

TEST_F(RcasPassTest, PicturesMatchTheSharpeningArithmetic) {
    Picture bright = Flat(5, 5, 0);
    for (int c = 0; c < 4; ++c) {
        // Row 2, column 2 of five is texel 12, bytes 48 to 51. It has black texels on all four
        // sides, so no border rule plays a part in its result.
        bright.rgba[(2 * 5 + 2) * 4 + c] = 255;
    }
    Picture step = Flat(8, 4, 64);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 4; x < 8; ++x) {
            std::fill_n(&step.rgba[(y * 8 + x) * 4], 3, uint8_t{191});
        }
    }
    Picture random{9, 7, std::vector<uint8_t>(9 * 7 * 4)};
    // The standard fixes the output of mt19937 for a given seed, so the picture is the same on
    // every run and a reported position can be looked up again.
    std::mt19937 rng(7);
    for (uint8_t& v : random.rgba) {
        v = uint8_t(rng());
    }
    const struct {
        const char* name;
        Picture picture;
        float sharpness;
    } cases[] = {
        {"flat mid grey", Flat(4, 4, 128), kSharpness},
        {"flat black", Flat(4, 4, 0), kSharpness},
        {"flat white", Flat(4, 4, 255), kSharpness},
        {"flat at sharpness 0", Flat(4, 4, 77), 0.0f},
        {"flat at sharpness 1", Flat(4, 4, 77), 1.0f},
        {"single bright texel", bright, kSharpness},
        {"vertical step", step, kSharpness},
        // Border pixels read their own edge texel for the missing neighbour.
        {"random, borders included", random, kSharpness},
    };
    // One RcasPass serves all the cases: the five 4x4 pictures share an input image, and 5x5, 8x4
    // and 9x7 each make it anew.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actual = Sharpen(c.picture, c.sharpness);
        // One step of 255 is allowed, since the shader and the CPU version may round a value near
        // a half differently.
        const auto diff = VulkanTest::ComparePixels(c.picture.width, c.picture.height, actual,
                                                    Sharpened(c.picture, c.sharpness), 1);
        EXPECT_EQ(diff.over_tolerance, 0u) << "largest " << diff.largest << " first at ("
                                           << diff.first_x << ", " << diff.first_y << ")";
    }
}

TEST_F(RcasPassTest, AStepIsSharpenedBesideTheEdgeOnly) {
    Picture step = Flat(8, 2, 64);  // 0.251 left of x = 4, 0.749 from it
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 4; x < 8; ++x) {
            std::fill_n(&step.rgba[(y * 8 + x) * 4], 3, uint8_t{191});
        }
    }
    const auto out = Sharpen(step, kSharpness);
    // There is no row in the index: this reads row 0, and both rows of the picture are alike.
    auto red = [&](uint32_t x) { return out[x * 4] / 255.0; };
    // In bytes, 0.2013 is about 51 and 0.7987 about 204, so the dark side drops from 64 and the
    // bright side rises from 191 by the same amount. The tolerance accepts 50 to 52 and 203 to
    // 205.
    EXPECT_NEAR(red(3), 0.2013, 1.5 / 255);
    EXPECT_NEAR(red(4), 0.7987, 1.5 / 255);
    // Columns 2 and 5 have only neighbours of their own value, and so do 0 and 7 once the border
    // repeats its edge texel. Nothing may change there, hence exact comparisons.
    EXPECT_EQ(out[2 * 4], 64);
    EXPECT_EQ(out[5 * 4], 191);
    EXPECT_EQ(out[0], 64);
    EXPECT_EQ(out[7 * 4], 191);
}

TEST_F(RcasPassTest, ChainedAfterADownscale) {
    // A 2:1 downscale with the sRGB curve, then sharpening, as frame preparation draws it.
    Picture source{16, 8, std::vector<uint8_t>(16 * 8 * 4)};
    std::mt19937 rng(11);
    for (uint8_t& v : source.rgba) {
        v = uint8_t(rng());
    }
    const auto out = Chain(source, 8, 4, {1.0f, 0, 0}, kSharpness);
    // The post-processing result: each pixel the encoded average of its 2x2 texels.
    Picture scaled{8, 4, {}};
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                for (uint32_t i = 0; i < 4; ++i) {
                    // Pixel (1, 0) averages texels (2, 0), (3, 0), (2, 1) and (3, 1). Its centre
                    // lies on their common corner, where linear filtering weighs each by a
                    // quarter.
                    sum += source.At(2 * x + i % 2, 2 * y + i / 2, c) / 4;
                }
                // Averaging comes before encoding, and alpha skips the curve. An average of 0.25
                // encodes to about 0.537, byte 137.
                const double encoded =
                    c == 3 ? sum
                    : sum < 0.0031308 ? sum * 12.92
                                      : std::pow(sum, 1 / 2.4) * 1.055 - 0.055;
                // Rounding to bytes here stands for the 8-bit input image between the passes;
                // sharpening the unrounded values would give a different reference.
                scaled.rgba.push_back(VulkanTest::ToUnorm8(encoded));
            }
        }
    }
    // One step of rounding in the input may move the sharpened value by a little more.
    const auto diff = VulkanTest::ComparePixels(8, 4, out, Sharpened(scaled, kSharpness), 2);
    EXPECT_EQ(diff.over_tolerance, 0u) << "largest " << diff.largest;
}

// The replacement below is a plain function pointer with no room for a context argument, so its
// state has to be global.
PFN_vkDestroyImageView g_real_destroy_view = nullptr;
std::vector<VkImageView> g_destroyed_views;

// Notes the handle, then forwards the call so that the view is really destroyed.
VKAPI_ATTR void VKAPI_CALL DestroyImageView(VkDevice device, VkImageView view,
                                            const VkAllocationCallbacks* callbacks) {
    g_destroyed_views.push_back(view);
    g_real_destroy_view(device, view, callbacks);
}

TEST_F(RcasPassTest, TheInputIsRemadeOnlyOnAChangeAndFreedAfterTheGpu) {
    g_real_destroy_view = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImageView;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImageView = &DestroyImageView;
    g_destroyed_views.clear();
    // Process-wide like the replaced function pointer, so the end of the test sets it back to 0.
    set_gpu_disabled_optimizations_mask(Vulkan::kPollDeferredEveryTime);

    VulkanTest::GpuImage& small = Target(4, 4);
    VulkanTest::GpuImage& large = Target(6, 4);
    // Has to exist before the first Input call, or the naming of the new image would go
    // unrecorded.
    const VulkanTest::ObjectNameRecorder names;
    const Vulkan::Frame first = rcas->Input(Cmd(), *scheduler, small.frame);
    EXPECT_THAT(names.NamesOf(first.image), testing::ElementsAre("RCAS input"));
    EXPECT_EQ(first.width, 4u);
    EXPECT_EQ(first.format, static_cast<uint32_t>(kFormat));
    const Vulkan::Frame again = rcas->Input(Cmd(), *scheduler, small.frame);
    EXPECT_EQ(again.image, first.image);
    EXPECT_EQ(again.image_view, first.image_view);

    // The last use of the old input waits on a gate the test opens.
    const auto type = vk::SemaphoreTypeCreateInfo{.semaphoreType = vk::SemaphoreType::eTimeline};
    // The timeline starts at 0 because no initial value is given, so a submission waiting for 1
    // stays blocked until the signal below.
    const auto [result, gate] = Device().createSemaphore({.pNext = &type});
    ASSERT_EQ(result, vk::Result::eSuccess);
    Vulkan::SubmitInfo held{};
    held.AddWait(gate, 1);
    scheduler->Flush(held);

    // Asking for another size retires the 4x4 input while the held submission still refers to it.
    const Vulkan::Frame resized = rcas->Input(Cmd(), *scheduler, large.frame);
    EXPECT_EQ(resized.width, 6u);
    EXPECT_NE(resized.image_view, first.image_view);
    scheduler->PopPendingOperations();
    EXPECT_TRUE(g_destroyed_views.empty()) << "freed while the GPU may still read it";

    // The signal must come before Finish, which would otherwise wait forever for work stuck behind
    // the gate.
    EXPECT_EQ(Device().signalSemaphore({.semaphore = gate, .value = 1}), vk::Result::eSuccess);
    scheduler->Finish();
    scheduler->PopPendingOperations();
    // Exactly one view: the old input's. The 6x4 input is still in use and goes only in the
    // teardown.
    EXPECT_THAT(g_destroyed_views,
                testing::ElementsAre(static_cast<VkImageView>(first.image_view)));
    // The submission that waited on the gate has completed, so the gate can be destroyed.
    Device().destroySemaphore(gate);
    set_gpu_disabled_optimizations_mask(0);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImageView = g_real_destroy_view;
}

} // namespace
