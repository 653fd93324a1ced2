// Cached images, their views and samplers on lavapipe with the validation layer
// watching: every surface format the device samples, depth, block-compressed,
// volume, cube, array and multisampled images with the views the guest asks
// for, and the guest words that must give a null image or a clamped view.
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/texture_words.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/texture_cache/sampler.h"

namespace {

using AmdGpu::ImageType;
using VideoCore::ImageViewInfo;
using VulkanTest::MakeImageInfo;

// Builds a view key by hand. The defaults ask for a read-only 2D view with the default range, so
// each test spells out only what differs. A range is written base level, base layer, levels,
// layers.
ImageViewInfo View(vk::Format format, ImageType type = ImageType::Color2D,
                   VideoCore::SubresourceRange range = {}, bool writable = false) {
    ImageViewInfo view;
    view.format = format;
    view.type = type;
    view.range = range;
    view.writable = writable;
    return view;
}

// Holds stderr captured for the whole test body, so a test can assert on the lines that the
// runtime prints through TakeLog.
class TextureCacheImageTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        // Capturing starts after the base set-up, so what device creation prints is not mistaken
        // for output of the test.
        testing::internal::CaptureStderr();
    }
    void TearDownOnLavapipe() override {
        // The capture has to end here: gtest allows one stderr capturer at a time, and the next
        // test's set-up starts another.
        log = testing::internal::GetCapturedStderr();
        // The samplers were made from the instance, so they go before the base class tears it
        // down.
        samplers.clear();
        RuntimeTest::TearDownOnLavapipe();
    }
    // Returns what was printed since the last capture began and starts a new one at once. Two
    // calls therefore never see the same text, and TearDownOnLavapipe still has a capture to end.
    std::string TakeLog() {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }

    std::string log;
    std::vector<VideoCore::Sampler> samplers;
};

TEST_F(TextureCacheImageTest, EverySampledSurfaceFormat) {
    std::set<vk::Format> seen;
    size_t made = 0;
    size_t dropped = 0;
    for (const auto& row : Vulkan::LiverpoolToVK::SurfaceFormatTable()) {
        const vk::Format format = row.vk_format;
        // Several rows can map to one Vulkan format; insert().second is false for a repeat, so
        // each format is tried once. The undefined format is skipped before it reaches the set.
        if (format == vk::Format::eUndefined || !seen.insert(format).second ||
            !instance->IsFormatSupported(format, vk::FormatFeatureFlagBits2::eSampledImage)) {
            continue;
        }
        SCOPED_TRACE(vk::to_string(format));
        VideoCore::Image* image = MakeImage(MakeImageInfo(format, ImageType::Color2D, 8, 8));
        ASSERT_TRUE(image->HasBacking());
        // STORAGE stays exactly when the device takes the image with it.
        const auto [storage_result, properties] =
            instance->GetPhysicalDevice().getImageFormatProperties(
                image->backing->image.create_info.format, vk::ImageType::e2D,
                vk::ImageTiling::eOptimal, image->vk_usage | vk::ImageUsageFlagBits::eStorage,
                image->create_flags);
        // The query uses the format the image was really created with, which can differ from the
        // row's, and adds STORAGE to the usage, so the device is asked about it even when the
        // image went without.
        EXPECT_EQ(bool(image->vk_usage & vk::ImageUsageFlagBits::eStorage),
                  storage_result == vk::Result::eSuccess);
        // The negation yields 1 for an image without STORAGE and 0 otherwise, so this counts the
        // dropped ones.
        dropped += !(image->vk_usage & vk::ImageUsageFlagBits::eStorage);
        VideoCore::ImageView& view = image->FindView(View(format), true);
        EXPECT_TRUE(view.Handle());
        // Compares addresses: the same key must lead to the same view object.
        EXPECT_EQ(&image->FindView(View(format), true), &view) << "found again, not remade";
        ++made;
    }
    // Keeps the loop from passing with next to nothing tested, should the table or the support
    // check filter out almost every row.
    EXPECT_GT(made, 30u);
    // Recorded work is run to its end before the log is taken, so that messages it causes are in
    // the text.
    scheduler->Finish();
    const std::string text = TakeLog();
    std::cout << made << " formats, STORAGE dropped for " << dropped << "\n";
    // The formats lavapipe cannot make with their usage say so, one line each.
    for (size_t at = text.find("is not supported"); at != std::string::npos;
         at = text.find("is not supported", at + 1)) {
        // rfind searches backwards from the match, so the prefix has to occur somewhere before it
        // in the log.
        EXPECT_NE(text.rfind("image format ", at), std::string::npos);
    }
}

TEST_F(TextureCacheImageTest, RefusedFormatsGiveAnErrorLineAndNoImage) {
    // No device makes a one-dimensional block-compressed image.
    VideoCore::Image* image =
        MakeImage(MakeImageInfo(vk::Format::eBc1RgbaUnormBlock, ImageType::Color1D, 16, 1));
    // A refused image is still a valid object to ask questions of; it just has no backing.
    EXPECT_FALSE(image->HasBacking());
    EXPECT_EQ(image->supported_samples, vk::SampleCountFlagBits::e1);
    // The expected text stops inside the flag list, so flags after MutableFormat are left open.
    EXPECT_THAT(TakeLog(), testing::HasSubstr("image format Bc1RgbaUnormBlock type 1D is not "
                                              "supported (flags { MutableFormat | "));
}

TEST_F(TextureCacheImageTest, DepthImagesAndAspectSwaps) {
    VideoCore::Image* d16 =
        MakeImage(MakeImageInfo(vk::Format::eD16Unorm, ImageType::Color2D, 8, 8));
    EXPECT_EQ(d16->aspect_mask, vk::ImageAspectFlagBits::eDepth);
    EXPECT_FALSE(d16->vk_usage & vk::ImageUsageFlagBits::eStorage);
    // A colour format asked of a depth image. The view has to look at the depth aspect, yet its
    // stored info keeps R16 so that the same request finds it again.
    const auto& r16 = d16->FindView(View(vk::Format::eR16Unorm), true);
    EXPECT_EQ(r16.info.format, vk::Format::eR16Unorm) << "the key is what was asked";

    VideoCore::Image* d32s8 =
        MakeImage(MakeImageInfo(vk::Format::eD32SfloatS8Uint, ImageType::Color2D, 8, 8));
    EXPECT_EQ(d32s8->aspect_mask,
              vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
    // Three different keys on one image: depth read as R32, stencil read as R8, and both aspects
    // as a writable target. Each gets its own entry, hence the three view ids below.
    d32s8->FindView(View(vk::Format::eR32Sfloat), true);
    d32s8->FindView(View(vk::Format::eR8Uint), true);
    d32s8->FindView(View(vk::Format::eD32SfloatS8Uint, ImageType::Color2D, {}, true), false);
    EXPECT_EQ(d32s8->backing->view_ids.size(), 3u);
}

TEST_F(TextureCacheImageTest, ShapesAndTheirViews) {
    // Block-compressed.
    VideoCore::Image* bc1 = MakeImage(
        MakeImageInfo(vk::Format::eBc1RgbaUnormBlock, ImageType::Color2D, 16, 16, 1, 1, 3));
    // All three mips of the single layer, 16x16 down to 4x4, which is one BC1 block.
    bc1->FindView(View(vk::Format::eBc1RgbaUnormBlock, ImageType::Color2D, {0, 0, 3, 1}), true);

    // A volume is 2D-array compatible, so its slices can be viewed as layers.
    VideoCore::Image* volume =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, ImageType::Color3D, 8, 8, 4));
    EXPECT_TRUE(volume->create_flags & vk::ImageCreateFlagBits::e2DArrayCompatible);
    volume->FindView(View(vk::Format::eR8G8B8A8Unorm, ImageType::Color3D), true);

    // A cube's six faces as a 2D array, and an array sampled as one layer.
    VideoCore::Image* cube = MakeImage(VideoCore::ImageInfo(
        TestWords::Texture{
            .data = 10, .width = 8, .height = 8, .pitch = 8, .type = 11, .last_array = 5}
            .Words(),
        {}));
    // last_array is the index of the last slice, not a count: 5 means slices 0 to 5, six layers.
    EXPECT_EQ(cube->info.layers, 6u);
    const ImageViewInfo faces(TestWords::Texture{.data = 10, .type = 11, .last_array = 5}.Words(),
                              {});
    cube->FindView(faces, true);
    VideoCore::Image* array =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Srgb, ImageType::Color2D, 8, 8, 1, 4));
    // Layer 2 alone out of four, through a plain 2D view.
    array->FindView(View(vk::Format::eR8G8B8A8Srgb, ImageType::Color2D, {0, 2, 1, 1}), true);
    // Written sRGB is stored as UNORM and keeps STORAGE.
    const auto& written = array->FindView(
        View(vk::Format::eR8G8B8A8Srgb, ImageType::Color2DArray, {0, 0, 1, 4}, true), false);
    EXPECT_TRUE(written.Handle());

    // A 4-sample target.
    VideoCore::Image* msaa =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 8, 8, 1, 1, 1, 4));
    EXPECT_EQ(msaa->backing->image.create_info.samples, vk::SampleCountFlagBits::e4);
    msaa->FindView(View(vk::Format::eR8G8B8A8Unorm, ImageType::Color2DMsaa), false);
    // The image already has four samples, so asking for a multisampled view adds no second
    // backing.
    EXPECT_EQ(msaa->backings.size(), 1u);
}

TEST_F(TextureCacheImageTest, FindViewSwitchesTheSampleKind) {
    VideoCore::Image* msaa =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 8, 8, 1, 1, 1, 4));
    // Puts the image on a one-sample backing although its description says four, which is the
    // mismatch FindView has to resolve.
    runtime->SetBackingSamples(msaa, 1, false);
    ASSERT_EQ(msaa->backing->num_samples, 1u);
    const ImageViewInfo view = View(vk::Format::eR8G8B8A8Unorm, ImageType::Color2DMsaa);
    msaa->FindView(view, false);
    EXPECT_EQ(msaa->backing->num_samples, 1u) << "targets take the current backing";
    msaa->FindView(view, true);
    EXPECT_EQ(msaa->backing->num_samples, 4u) << "textures see the description's samples";
    // The switch adds the four-sample backing next to the one-sample one; neither replaces the
    // other.
    EXPECT_EQ(msaa->backings.size(), 2u);
    scheduler->Finish();

    // Two samples against four are the same kind: no switch.
    VideoCore::Image* other =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 8, 8, 1, 1, 1, 4));
    runtime->SetBackingSamples(other, 2, false);
    other->FindView(view, true);
    EXPECT_EQ(other->backing->num_samples, 2u);
}

TEST_F(TextureCacheImageTest, GenerationsAndNullImages) {
    VideoCore::Image* first = MakeImage(8, 8, 1, 1);
    VideoCore::Image* second = MakeImage(8, 8, 1, 1);
    // Each image that gets a Vulkan image takes the next number, so two made in a row differ by
    // one.
    EXPECT_EQ(second->generation, first->generation + 1);
    EXPECT_EQ(first->flags, 0x7u);
    EXPECT_EQ(first->mip_hashes.size(), 1u);
    // A zeroed descriptor, a zero-height hint: no Vulkan image, no generation.
    VideoCore::Image* zeroed = MakeImage(VideoCore::ImageInfo(AmdGpu::ImageResource{}, {}));
    EXPECT_FALSE(zeroed->HasBacking());
    EXPECT_EQ(zeroed->generation, 0u);
    // Starts from a description that just worked and changes the height alone, so the zero height
    // must be what prevents the backing.
    VideoCore::ImageInfo flat = first->info;
    flat.height = 0;
    EXPECT_FALSE(MakeImage(flat)->HasBacking());
}

// The image has three levels and two layers. A valid handle shows that a view was made; the
// validation layer objects if its range leaves the image.
TEST_F(TextureCacheImageTest, GuestRangesAreClampedIntoTheImage) {
    VideoCore::Image* image =
        MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 16, 16, 1, 2, 3));
    // BASE_LEVEL 7 above LAST_LEVEL 2.
    const ImageViewInfo past(
        TestWords::Texture{.data = 10, .base_level = 7, .last_level = 2}.Words(), {});
    EXPECT_TRUE(image->FindView(past, true).Handle());
    // SLICE_MAX below SLICE_START on a colour target.
    AmdGpu::ColorBuffer cb{};
    cb.info = 10 << 2;
    // First slice 1 in the low bits, last slice 0 from bit 13. Counting last - first + 1 would
    // give 0 layers, which Vulkan does not accept for a view.
    cb.view = 1 | 0u << 13;
    EXPECT_TRUE(image->FindView(ImageViewInfo(cb), false).Handle());
    // Counts far beyond the image.
    EXPECT_TRUE(
        image
            ->FindView(View(vk::Format::eR8G8B8A8Unorm, ImageType::Color2DArray, {1, 1, 99, 99}),
                       true)
            .Handle());
}

// At file scope because the reader is a plain function with no context argument through which a
// test could hand it the table.
std::vector<uint8_t> g_guest_table;
constexpr uint64_t kTableAddress = 0x4000'0000;

// Serves reads that lie wholly inside the table and reports failure for others, which is how the
// unreadable case below is produced.
bool ReadTable(uint64_t address, void* out, uint64_t size) {
    if (address < kTableAddress || address + size > kTableAddress + g_guest_table.size()) {
        return false;
    }
    std::memcpy(out, &g_guest_table[address - kTableAddress], size);
    return true;
}

TEST_F(TextureCacheImageTest, SamplersWithACustomBorderColourFromGuestMemory) {
    ASSERT_TRUE(instance->GetCapabilities().custom_border_color);
    g_guest_table.assign(256, 0);
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // An entry is four floats, 16 bytes, so entry 2 starts at byte 32.
    std::memcpy(&g_guest_table[32], colour, sizeof(colour));
    set_gpu_guest_memory_reader(ReadTable);
    // BORDER_COLOR_TYPE 3, PTR 2, clamp to border, linear, anisotropic.
    const AmdGpu::Sampler words{{6 | 6u << 3 | 6u << 6 | 2u << 9, 0xC00u << 12,
                                 3u << 20 | 3u << 22 | 2u << 26, 2u | 3u << 30}};
    // The table base is passed in units of 256 bytes, so kTableAddress has to be a multiple of
    // 256.
    samplers.emplace_back(*instance, words, kTableAddress / 256, false, 0.0f);
    EXPECT_TRUE(samplers.back().Handle());
    EXPECT_EQ(samplers.back().BorderColor(), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
    // The game rewrites the entry: a sampler made before keeps its colour.
    std::memset(&g_guest_table[32], 0, 16);
    // Same words and base as before, but the entry now reads as zeros. The colour is fetched when
    // a sampler is made, so the two samplers disagree.
    samplers.emplace_back(*instance, words, kTableAddress / 256, true, 0.5f);
    EXPECT_EQ(samplers.front().BorderColor()[0], 0.25f);
    EXPECT_EQ(samplers.back().BorderColor()[0], 0.0f);
    // An unreadable table: opaque black and one error line.
    samplers.emplace_back(*instance, words, 0x100, false, 0.0f);
    // Base 0x100 means address 0x10000, below the table, so ReadTable refused it. The reader is
    // global state and is reset before the check, so that it does not outlast this test.
    set_gpu_guest_memory_reader(nullptr);
    EXPECT_THAT(TakeLog(), testing::HasSubstr("unreadable, using opaque black"));
}

} // namespace
