// View descriptions, component selects, the barrier bookkeeping of a backing,
// alias extents and sampler create infos: everything decided before a Vulkan
// object is made, checked against values worked out from the register fields.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/texture_words.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"

namespace {

using AmdGpu::ComponentSelect;
using AmdGpu::ImageType;
using TestWords::Texture;
using VideoCore::ImageInfo;
using VideoCore::ImageViewInfo;
using S = vk::ComponentSwizzle;

// Places four 3-bit selects side by side, x in the lowest bits: Sel(4, 5, 6, 7) is 4 + 40 + 384 +
// 3584 = 0xFAC. Values 4 to 7 name the channels X to W, while 0 and 1 are constants. Nothing is
// masked, so an argument above 7 would spill into the next select.
constexpr uint32_t Sel(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    return x | y << 3 | z << 6 | w << 9;
}
// One select per byte with red lowest, so Packed(4, 5, 6, 7) is 0x07060504. Alpha is widened to
// unsigned first because a uint8_t promotes to int, and a value of 0x80 or more shifted by 24
// would reach the sign bit.
constexpr uint32_t Packed(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return r | g << 8 | b << 16 | uint32_t{a} << 24;
}

// The data format decides where a named channel really sits, so DstSelect translates selects 4 to
// 7 and passes the constants 0 and 1 through. With format 2, Sel(4, 0, 1, 7) becomes 4, 0, 1, 4:
// only the last select moves.
TEST(DstSelect, RearrangedByTheDataFormat) {
    struct Case {
        uint32_t data;
        uint32_t sel;
        uint32_t want;
    };
    // The selects differ between rows on purpose. An identity select shows the whole permutation
    // of a format, and the rows with 0 or 1 show that constants are not permuted along with the
    // channels. Format 3 is the row where nothing may change.
    const Case cases[] = {
        {10, Sel(4, 5, 6, 7), Packed(4, 5, 6, 7)},
        {1, Sel(7, 7, 7, 7), Packed(4, 4, 4, 4)}, // one channel: W reads as X
        {2, Sel(4, 0, 1, 7), Packed(4, 0, 1, 4)},
        {4, Sel(7, 5, 6, 7), Packed(4, 5, 6, 4)},
        {7, Sel(4, 5, 6, 7), Packed(6, 5, 4, 7)},  // 11_11_10: Z, Y, X, W
        {16, Sel(4, 5, 6, 1), Packed(6, 5, 4, 1)}, // 5_6_5
        {17, Sel(4, 5, 6, 7), Packed(6, 5, 4, 7)}, // 1_5_5_5
        {8, Sel(4, 5, 6, 7), Packed(7, 6, 5, 4)},  // 10_10_10_2: W, Z, Y, X
        {19, Sel(4, 5, 6, 7), Packed(5, 6, 7, 4)}, // 4_4_4_4: Y, Z, W, X
        {3, Sel(5, 4, 0, 1), Packed(5, 4, 0, 1)},
    };
    for (const Case& c : cases) {
        const auto words = Texture{.data = c.data, .dst_sel = c.sel}.Words();
        EXPECT_EQ(words.DstSelect(), c.want) << "data format " << c.data;
    }
}

// Two permutations are applied in turn, the component swap and then the one belonging to the
// format. Format 8 with swap 2 shows both: the swap alone gives 7, 6, 5, 4, as in the format 10
// row, and the format's own reversal turns that back into 4, 5, 6, 7.
TEST(ColorBufferSwizzleTable, CompSwapThenFormat) {
    struct Case {
        uint32_t format, comp_swap;
        uint32_t want;
    };
    const Case cases[] = {
        {10, 0, Packed(4, 5, 6, 7)}, {10, 1, Packed(6, 5, 4, 7)}, {10, 2, Packed(7, 6, 5, 4)},
        {10, 3, Packed(7, 4, 5, 6)}, {8, 2, Packed(4, 5, 6, 7)},  {1, 3, Packed(4, 0, 0, 0)},
        {3, 1, Packed(4, 7, 0, 0)},  {16, 0, Packed(6, 5, 4, 0)},
    };
    for (const Case& c : cases) {
        AmdGpu::ColorBuffer cb{};
        // The format starts at bit 2 of the info word and the component swap at bit 11. All other
        // bits stay zero, so the result depends on these two fields alone.
        cb.info = c.format << 2 | c.comp_swap << 11;
        EXPECT_EQ(AmdGpu::PackSelects(cb.Swizzle()), c.want)
            << "format " << c.format << " swap " << c.comp_swap;
    }
}

class ViewInfoTest : public ::testing::Test {
protected:
    // The guest MSAA switch is global, not part of the fixture. Resetting it after each test keeps
    // a test that turns it on from changing the view types expected by the tests that run later in
    // the same process.
    void TearDown() override { Vulkan::SetGuestMsaaOff(false); }
};

// Checks how the type and the subresource range of a view follow from the descriptor fields
// together with the way the shader uses the texture. The same array descriptor gives a one-layer
// 2D view or a 2D array view depending on is_array.
TEST_F(ViewInfoTest, TextureViews) {
    struct Case {
        const char* name;
        Texture t;
        VideoCore::TextureUse use;
        ImageType type;
        // The members are, in order, base level, base layer, level count and layer count.
        VideoCore::SubresourceRange range;
    };
    // The depth field holds a count less one. For an array, depth 7 means 8 layers, so base 3 with
    // last 9 is cut to layers 3 to 7, which is 5 layers. For a cube it counts whole cubes, so
    // depth 1 is two cubes or 12 faces. Base 9 with depth 3 falls back to layer 3. A base level
    // above the last level still yields one level rather than a wrapped count.
    const Case cases[] = {
        {"cube without array use",
         {.data = 10, .type = 11, .depth = 1, .last_array = 11},
         {},
         ImageType::Color2DArray,
         {0, 0, 1, 12}},
        {"array sampled as 2D",
         {.data = 10, .type = 13, .depth = 7, .base_array = 3, .last_array = 7},
         {},
         ImageType::Color2D,
         {0, 3, 1, 1}},
        {"array with array use",
         {.data = 10, .type = 13, .depth = 7, .base_array = 3, .last_array = 9},
         {.is_array = true},
         ImageType::Color2DArray,
         {0, 3, 1, 5}},
        {"base array past the layers",
         {.data = 10, .type = 13, .depth = 3, .base_array = 9},
         {.is_array = true},
         ImageType::Color2DArray,
         {0, 3, 1, 1}},
        {"base level above last level",
         {.data = 10, .base_level = 5, .last_level = 2},
         {},
         ImageType::Color2D,
         {5, 0, 1, 1}},
        {"levels from base to last",
         {.data = 10, .base_level = 1, .last_level = 4},
         {},
         ImageType::Color2D,
         {1, 0, 4, 1}},
        {"1D array without array use",
         {.data = 10, .type = 12, .depth = 3},
         {},
         ImageType::Color1D,
         {0, 0, 1, 1}},
        {"msaa keeps one level",
         {.data = 10, .last_level = 2, .type = 14},
         {},
         ImageType::Color2DMsaa,
         {0, 0, 1, 1}},
        {"msaa array with array use",
         {.data = 10, .last_level = 2, .type = 15, .depth = 3, .last_array = 3},
         {.is_array = true},
         ImageType::Color2DMsaaArray,
         {0, 0, 1, 4}},
        {"3D", {.data = 10, .type = 10, .depth = 7}, {}, ImageType::Color3D, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        const ImageViewInfo view(c.t.Words(), c.use);
        EXPECT_EQ(view.type, c.type) << c.name;
        EXPECT_EQ(view.range, c.range) << c.name;
    }
}

// With the switch on, types 14 and 15 must come out as single-sampled types. Type 15 still follows
// the array rule, becoming a 2D array only when the shader uses it as one.
TEST_F(ViewInfoTest, MultisampledTypesWithGuestMsaaOff) {
    // The switch has to be set before the views are constructed, because the view type is settled
    // in the constructor.
    Vulkan::SetGuestMsaaOff(true);
    const auto msaa = Texture{.data = 10, .last_level = 2, .type = 14}.Words();
    const auto msaa_array = Texture{.data = 10, .last_level = 2, .type = 15, .depth = 1}.Words();
    EXPECT_EQ(ImageViewInfo(msaa, {}).type, ImageType::Color2D);
    EXPECT_EQ(ImageViewInfo(msaa_array, {}).type, ImageType::Color2D);
    EXPECT_EQ(ImageViewInfo(msaa_array, {.is_array = true}).type, ImageType::Color2DArray);
}

TEST_F(ViewInfoTest, FormatsAndMappings) {
    // Number 9 on data format 10 selects sRGB, and the selects 6, 5, 4, 7 ask for blue, green,
    // red, alpha. Both views below are built from these same words, so any difference between them
    // comes from is_written alone.
    const auto srgb = Texture{.data = 10, .number = 9, .dst_sel = Sel(6, 5, 4, 7)}.Words();
    const ImageViewInfo sampled(srgb, {});
    EXPECT_EQ(sampled.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(sampled.mapping, (vk::ComponentMapping{S::eB, S::eG, S::eR, S::eA}));
    EXPECT_FALSE(sampled.writable);
    // A written view becomes a storage image. Vulkan requires an identity component mapping for
    // those, and sRGB formats generally lack storage support, hence the unorm format of the same
    // layout.
    const ImageViewInfo written(srgb, {.is_written = true});
    EXPECT_EQ(written.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(written.mapping, vk::ComponentMapping{}) << "identity whatever DST_SEL says";
    EXPECT_TRUE(written.writable);

    // The remapped selects reach the Vulkan mapping: all four name W, which a one-channel format
    // reads as X, so every component ends up as red.
    const ImageViewInfo single(Texture{.data = 1, .dst_sel = Sel(7, 7, 7, 7)}.Words(), {});
    EXPECT_EQ(single.mapping, (vk::ComponentMapping{S::eR, S::eR, S::eR, S::eR}));

    // Data format 2 read as depth must give a depth format and not a 16-bit colour one.
    const ImageViewInfo depth(Texture{.data = 2}.Words(), {.is_depth = true});
    EXPECT_EQ(depth.format, vk::Format::eD16Unorm);
    // The minimum LOD is kept here in its raw fixed-point form with 8 fractional bits. 384 stands
    // for 1.5, and the division by 256 is left to PlanImageView.
    EXPECT_EQ(ImageViewInfo(Texture{.data = 10, .min_lod = 384}.Words(), {}).min_lod, 384u);
}

// Colour and depth targets name their layers by a first and a last slice, both inclusive, so the
// layer count is last - first + 1. The type becomes a 2D array as soon as more than one layer is
// covered.
TEST_F(ViewInfoTest, TargetViews) {
    AmdGpu::ColorBuffer cb{};
    // Number type 6 at bit 8 gives sRGB for a colour buffer, whereas the texture words above use 9
    // for the same thing. The two encodings must not be mixed up.
    cb.info = 10 << 2 | 6 << 8;
    // The first slice sits in the low bits and the last slice starts at bit 13. Here both are 2,
    // so the view covers layer 2 alone.
    cb.view = 2 | 2u << 13;
    const ImageViewInfo one(cb);
    EXPECT_EQ(one.type, ImageType::Color2D) << "SLICE_MAX equal to SLICE_START";
    EXPECT_EQ(one.range, (VideoCore::SubresourceRange{0, 2, 1, 1}));
    EXPECT_EQ(one.format, vk::Format::eR8G8B8A8Srgb);
    // Slices 1 to 4 make 4 layers.
    cb.view = 1 | 4u << 13;
    const ImageViewInfo several(cb);
    EXPECT_EQ(several.type, ImageType::Color2DArray);
    EXPECT_EQ(several.range, (VideoCore::SubresourceRange{0, 1, 1, 4}));
    // Bit 7 marks the linear general layout. The first slice no longer counts as a layer offset,
    // so the view runs from layer 0 through the last slice: 4 - 0 + 1 = 5 layers.
    cb.info |= 1u << 7;
    EXPECT_EQ(ImageViewInfo(cb).range, (VideoCore::SubresourceRange{0, 0, 1, 5}))
        << "linear general starts at layer 0";
    // SLICE_MAX below SLICE_START used to wrap the count to 2^32 - 1, then named layer 5 of
    // a 3-layer image; the view now takes the last layer.
    cb.info &= ~(1u << 7);
    cb.view = 5 | 2u << 13;
    EXPECT_EQ(ImageViewInfo(cb).range, (VideoCore::SubresourceRange{0, 2, 1, 1}));

    AmdGpu::DepthBuffer db{};
    // A Z format of 3 together with a stencil format of 1 yields the combined D32S8 format.
    db.z_info = 3;
    db.stencil_info = 1;
    // The second argument is the slice word, here slices 0 to 3. Bit 2 of the third argument is
    // what makes the view writable; the view built with 0 further down is read-only.
    const ImageViewInfo depth(db, 0 | 3u << 13, 1u << 2);
    EXPECT_EQ(depth.format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(depth.writable);
    EXPECT_EQ(depth.type, ImageType::Color2DArray);
    EXPECT_EQ(depth.range, (VideoCore::SubresourceRange{0, 0, 1, 4}));
    // With the last slice, 1, below the first, 3, a depth view keeps its first slice and counts
    // one layer. The colour view above moves to the last slice instead.
    const ImageViewInfo wrapped(db, 3 | 1u << 13, 0);
    EXPECT_FALSE(wrapped.writable);
    EXPECT_EQ(wrapped.range, (VideoCore::SubresourceRange{0, 3, 1, 1}));
}

// Sets only the fields listed and leaves the rest at the defaults of ImageInfo. A test that
// depends on size, pitch or address has to fill those in itself, as the alias test does.
ImageInfo Described(vk::Format format, uint32_t levels, uint32_t layers, uint32_t flags = 0,
                    ImageType type = ImageType::Color2D) {
    ImageInfo info;
    info.pixel_format = format;
    info.levels = levels;
    info.layers = layers;
    info.flags = flags;
    info.type = type;
    return info;
}

// PlanImageView settles everything about a view without creating one, so its decisions can be
// compared as plain values. It combines what the view asks for with what the image really has.
TEST(ImageViewPlanTest, AspectsFormatsUsageAndClamps) {
    using A = vk::ImageAspectFlagBits;
    using U = vk::ImageUsageFlagBits;
    // Each case passes this full usage, storage included, even for depth images. The plan
    // therefore has to drop the storage bit itself unless the view is writable.
    const vk::ImageUsageFlags color_usage = U::eSampled | U::eStorage | U::eColorAttachment;
    const vk::ImageAspectFlags ds = A::eDepth | A::eStencil;
    struct Case {
        const char* name;
        ImageViewInfo view;
        ImageInfo image;
        vk::ImageAspectFlags image_aspect;
        bool min_lod_ext;
        vk::Format format;
        vk::ImageAspectFlags aspect;
        VideoCore::SubresourceRange range;
        bool storage;
        float min_lod; // < 0: no min-LOD record
    };
    // Builds a view from just the fields that matter to a case. Where the range is left out, the
    // expected result is the first level and the first layer.
    const auto view = [](vk::Format f, VideoCore::SubresourceRange r = {}, uint32_t min_lod = 0,
                         bool writable = false, ImageType t = ImageType::Color2D) {
        ImageViewInfo v;
        v.format = f;
        v.range = r;
        v.min_lod = min_lod;
        v.writable = writable;
        v.type = t;
        return v;
    };
    const ImageInfo d32 = Described(vk::Format::eD32Sfloat, 1, 1, VideoCore::Depth);
    const ImageInfo d32s8 = Described(vk::Format::eD32SfloatS8Uint, 1, 1, VideoCore::Depth);
    // Four levels and two layers: the clamping cases below are measured against these, so the last
    // valid base level is 3 and the last valid base layer is 1.
    const ImageInfo rgba = Described(vk::Format::eR8G8B8A8Srgb, 4, 2);
    // A colour format asked of a depth image only picks the aspect, R32 float for depth and R8
    // uint for stencil; the view keeps the image's format, since Vulkan lets depth formats be
    // viewed only as themselves. The LOD cap is an absolute level: 0xC00 is 12.0, but a view of
    // levels 1 and 2 ends at 1 + 2 - 1 = 2. Counts are cut to what is left after the base, so base
    // 2 of 4 leaves 2 levels.
    const Case cases[] = {
        {"R32 float on D32: depth view",
         view(vk::Format::eR32Sfloat),
         d32,
         A::eDepth,
         false,
         vk::Format::eD32Sfloat,
         A::eDepth,
         {0, 0, 1, 1},
         false,
         -1},
        {"R8 uint on D32S8: stencil view",
         view(vk::Format::eR8Uint),
         d32s8,
         ds,
         false,
         vk::Format::eD32SfloatS8Uint,
         A::eStencil,
         {0, 0, 1, 1},
         false,
         -1},
        {"D32S8 target keeps both aspects",
         view(vk::Format::eD32SfloatS8Uint),
         d32s8,
         ds,
         false,
         vk::Format::eD32SfloatS8Uint,
         ds,
         {0, 0, 1, 1},
         false,
         -1},
        {"written sRGB is stored as unorm",
         view(vk::Format::eR8G8B8A8Srgb, {0, 0, 1, 1}, 0, true),
         rgba,
         A::eColor,
         false,
         vk::Format::eR8G8B8A8Unorm,
         A::eColor,
         {0, 0, 1, 1},
         true,
         -1},
        {"min LOD 1.5 of 4 levels",
         view(vk::Format::eR8G8B8A8Srgb, {0, 0, 4, 1}, 384),
         rgba,
         A::eColor,
         true,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {0, 0, 4, 1},
         false,
         1.5f},
        {"min LOD capped at the last level shown",
         view(vk::Format::eR8G8B8A8Srgb, {1, 0, 2, 1}, 0xC00),
         rgba,
         A::eColor,
         true,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {1, 0, 2, 1},
         false,
         2.0f},
        {"min LOD without the extension",
         view(vk::Format::eR8G8B8A8Srgb, {0, 0, 4, 1}, 384),
         rgba,
         A::eColor,
         false,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {0, 0, 4, 1},
         false,
         -1},
        {"base level past the last level",
         view(vk::Format::eR8G8B8A8Srgb, {9, 0, 1, 1}),
         rgba,
         A::eColor,
         false,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {3, 0, 1, 1},
         false,
         -1},
        {"counts clamped into the image",
         view(vk::Format::eR8G8B8A8Srgb, {2, 1, 0xFFFFFFFF, 0xFFFFFFFF}),
         rgba,
         A::eColor,
         false,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {2, 1, 2, 1},
         false,
         -1},
        {"zero counts raised to one",
         view(vk::Format::eR8G8B8A8Srgb, {0, 7, 0, 0}),
         rgba,
         A::eColor,
         false,
         vk::Format::eR8G8B8A8Srgb,
         A::eColor,
         {0, 1, 1, 1},
         false,
         -1},
    };
    for (const Case& c : cases) {
        const VideoCore::ImageViewPlan plan = VideoCore::PlanImageView(
            c.view, c.image, c.image.pixel_format, c.image_aspect, color_usage, c.min_lod_ext);
        EXPECT_EQ(plan.format, c.format) << c.name;
        EXPECT_EQ(plan.aspect, c.aspect) << c.name;
        EXPECT_EQ(plan.range, c.range) << c.name;
        EXPECT_EQ(bool(plan.usage & U::eStorage), c.storage) << c.name;
        // The sign of the expected LOD doubles as the flag, so a case without a record needs no
        // second field. The value itself is compared only when a record is expected.
        EXPECT_EQ(plan.has_min_lod, c.min_lod >= 0) << c.name;
        if (c.min_lod >= 0) {
            EXPECT_FLOAT_EQ(plan.min_lod, c.min_lod) << c.name;
        }
    }
}

// Vulkan has no multisampled view types, as the sample count belongs to the image, so both MSAA
// types map to the plain 2D ones. Compatibility is not symmetric: a 2D array view of a 3D image is
// accepted, but a 3D view of a 2D image is not.
TEST(ImageViewTypes, ConversionsAndCompatibility) {
    EXPECT_EQ(VideoCore::ConvertImageViewType(ImageType::Color1DArray),
              vk::ImageViewType::e1DArray);
    EXPECT_EQ(VideoCore::ConvertImageViewType(ImageType::Color2DMsaa), vk::ImageViewType::e2D);
    EXPECT_EQ(VideoCore::ConvertImageViewType(ImageType::Color2DMsaaArray),
              vk::ImageViewType::e2DArray);
    EXPECT_TRUE(VideoCore::IsViewTypeCompatible(ImageType::Color2DArray, ImageType::Color3D));
    EXPECT_FALSE(VideoCore::IsViewTypeCompatible(ImageType::Color1D, ImageType::Color2D));
    EXPECT_FALSE(VideoCore::IsViewTypeCompatible(ImageType::Color3D, ImageType::Color2D));
}

// The barrier bookkeeping of one backing, without a Vulkan image.
class BarrierTest : public ::testing::Test {
protected:
    // Returns only the barriers added by this one request. The backing remembers the state it was
    // left in, so the order of requests within a test matters: each result depends on the ones
    // before it.
    std::vector<vk::ImageMemoryBarrier2>
    Request(vk::ImageLayout layout, uint64_t access,
            std::optional<VideoCore::SubresourceRange> range = std::nullopt) {
        std::vector<vk::ImageMemoryBarrier2> barriers;
        VideoCore::AppendBarriers(backing, levels, layers, vk::ImageAspectFlagBits::eColor,
                                  barriers, layout, access, kStage, range);
        return barriers;
    }
    static constexpr uint64_t kStage = VK_PIPELINE_STAGE_2_COPY_BIT;
    static constexpr uint64_t kRead = VK_ACCESS_2_SHADER_READ_BIT;
    static constexpr uint64_t kWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // While subresource_states is empty, last_state describes the whole image. After a partial
    // request the vector holds one entry per level and layer, at index level * layers + layer.
    // GoogleTest builds a new fixture for each test, so tracking starts afresh every time.
    VideoCore::BackingImage backing;
    // Three levels of two layers give the 6 entries that the partial test expects.
    uint32_t levels = 3;
    uint32_t layers = 2;
};

TEST_F(BarrierTest, WholeRequests) {
    EXPECT_EQ(Request(vk::ImageLayout::eShaderReadOnlyOptimal, kRead).size(), 1u);
    EXPECT_EQ(Request(vk::ImageLayout::eShaderReadOnlyOptimal, kRead).size(), 0u)
        << "an unchanged read needs nothing";
    // The same write is requested twice on purpose. The first call changes the layout; the second
    // changes neither layout nor access, yet must still produce a barrier.
    const auto first = Request(vk::ImageLayout::eTransferDstOptimal, kWrite);
    const auto second = Request(vk::ImageLayout::eTransferDstOptimal, kWrite);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u) << "writes are ordered after writes";
    EXPECT_EQ(first[0].oldLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    // A whole-image barrier uses the "remaining" constants instead of actual counts, so it does
    // not depend on the 3 levels and 2 layers of the fixture.
    EXPECT_EQ(first[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    EXPECT_EQ(first[0].subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);
    EXPECT_EQ(second[0].oldLayout, vk::ImageLayout::eTransferDstOptimal);
    EXPECT_EQ(second[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_TRUE(backing.subresource_states.empty());
}

// Follows the state from whole to split and back. A partial request has to split the tracking,
// otherwise the untouched levels would be recorded in a layout they never entered.
TEST_F(BarrierTest, PartialThenWhole) {
    // Puts the whole image into a known state first; the four entries outside the partial range
    // inherit it.
    Request(vk::ImageLayout::eShaderReadOnlyOptimal, kRead);
    // The range is level 1 with layers 0 and 1. Tracking is per subresource, so this gives two
    // barriers, one for each layer.
    const auto mip1 = Request(vk::ImageLayout::eTransferDstOptimal, kWrite,
                              VideoCore::SubresourceRange{1, 0, 1, 2});
    ASSERT_EQ(mip1.size(), 2u);
    EXPECT_EQ(mip1[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(mip1[1].subresourceRange.baseArrayLayer, 1u);
    EXPECT_EQ(backing.subresource_states.size(), 6u);
    // Index 2 is level 1, layer 0: 1 * 2 + 0. Index 0 is level 0, layer 0, which the request did
    // not touch.
    EXPECT_EQ(backing.subresource_states[2].layout, vk::ImageLayout::eTransferDstOptimal);
    EXPECT_EQ(backing.subresource_states[0].layout, vk::ImageLayout::eShaderReadOnlyOptimal);

    // Only the two written entries differ from shader reads.
    const auto whole = Request(vk::ImageLayout::eShaderReadOnlyOptimal, kRead);
    EXPECT_EQ(whole.size(), 2u);
    EXPECT_TRUE(backing.subresource_states.empty()) << "a whole request collapses the states";
    EXPECT_EQ(backing.last_state.layout, vk::ImageLayout::eShaderReadOnlyOptimal);

    // A range naming the whole image counts as whole.
    EXPECT_EQ(
        Request(vk::ImageLayout::eGeneral, kRead, VideoCore::SubresourceRange{0, 0, 3, 2}).size(),
        1u);
    EXPECT_TRUE(backing.subresource_states.empty());
}

TEST_F(BarrierTest, RangeOutsideTheImageStops) {
    // Layer 1 plus 2 layers ends at 3, past the 2 layers of the image. AppendBarriers asserts on
    // such a range and does not clamp it. The death test runs the statement in a child process, so
    // this fixture's backing stays unchanged.
    EXPECT_DEATH(Request(vk::ImageLayout::eGeneral, kRead, VideoCore::SubresourceRange{0, 1, 1, 2}),
                 "Assertion Failed!");
}

// A garbage T# names levels and layers past its image; its view and barriers see this part.
TEST(ClampRangeToImage, KeepsAtLeastOneLevelAndLayerInside) {
    struct Case {
        const char* name;
        VideoCore::SubresourceRange range;
        uint32_t levels;
        uint32_t layers;
        VideoCore::SubresourceRange expect;
    };
    // The base is limited first and the count is then fitted to what remains. The last row guards
    // against overflow: with base 2 and a count of 0xFFFFFFFF, a 32-bit end of base + count would
    // wrap to 1. An image with zero levels must not produce a last level of 0 - 1 either, so it is
    // treated as having one.
    const Case cases[] = {
        {"inside", {1, 1, 2, 1}, 3, 2, {1, 1, 2, 1}},
        {"base level past the levels", {5, 0, 1, 1}, 3, 2, {2, 0, 1, 1}},
        {"counts past the end", {1, 1, 9, 9}, 3, 2, {1, 1, 2, 1}},
        {"base layer past the layers", {0, 7, 1, 4}, 3, 2, {0, 1, 1, 1}},
        {"zero counts", {0, 0, 0, 0}, 3, 2, {0, 0, 1, 1}},
        {"an image of no levels or layers", {4, 4, 4, 4}, 0, 0, {0, 0, 1, 1}},
        {"largest words", {~0u, ~0u, ~0u, ~0u}, 3, 2, {2, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::ClampRangeToImage(c.range, c.levels, c.layers), c.expect) << c.name;
    }
}

// Two images at one guest address may share contents when their texels line up. Each refusal below
// starts from a pair that works and changes a single property, so it shows which one matters.
TEST(AliasCopyExtent, SameAddressImages) {
    ImageInfo a = Described(vk::Format::eR32Uint, 1, 1);
    a.width = 128;
    a.height = 64;
    a.pitch = 128;
    a.bits_per_block = 32;
    a.guest_address = 0x10000;
    // Copied after a is filled in, so b shares the address, pitch and 32-bit block size. Only the
    // format and the height differ, and the common area is 128 by 32 whichever image comes first.
    ImageInfo b = a;
    b.pixel_format = vk::Format::eR16G16Unorm;
    b.height = 32;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(a, b), (vk::Extent3D{128, 32, 1}));
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(b, a), (vk::Extent3D{128, 32, 1}));
    ImageInfo same = a;
    same.width = 64;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(a, same), (vk::Extent3D{64, 64, 1}))
        << "same format: the smaller image's extent";
    // With equal formats the order of the arguments matters: the larger image first gives an
    // extent, the smaller first gives none.
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(same, a), std::nullopt);
    ImageInfo elsewhere = b;
    elsewhere.guest_address += 256;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(a, elsewhere), std::nullopt);
    ImageInfo depth = b;
    depth.flags |= VideoCore::Depth;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(a, depth), std::nullopt);
    // A different pitch places the rows at different offsets, so the same texel position would no
    // longer mean the same memory.
    ImageInfo other_pitch = b;
    other_pitch.pitch = 256;
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(a, other_pitch), std::nullopt);
}

// Takes the four raw descriptor words so that each test can set single bit fields by shifting.
// Fields left at zero are valid settings too, such as nearest filtering and repeat addressing.
AmdGpu::Sampler SamplerWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    return AmdGpu::Sampler{{w0, w1, w2, w3}};
}

TEST(SamplerPlanTest, CreateInfos) {
    const VideoCore::SamplerDeviceCaps caps{.anisotropy = true,
                                            .max_anisotropy = 8.0f,
                                            .max_lod_bias = 4.0f,
                                            .custom_border_color = true};
    // XY_MIN_FILTER 3 (anisotropic linear), ratio 4 (16x) on a device limited to 8.
    const auto aniso = SamplerWords(4u << 9, 0, 3u << 22, 0);
    // The ratio is a power of two, 1 << 4 = 16, and the device limit then lowers it to 8. The
    // magnification filter bits are zero, so only the minification filter becomes linear.
    const auto plan = VideoCore::PlanSampler(aniso, caps, 0, false, 0.0f);
    EXPECT_TRUE(plan.info.anisotropyEnable);
    EXPECT_EQ(plan.info.maxAnisotropy, 8.0f);
    EXPECT_EQ(plan.info.minFilter, vk::Filter::eLinear);
    EXPECT_EQ(plan.info.magFilter, vk::Filter::eNearest);
    VideoCore::SamplerDeviceCaps no_aniso = caps;
    no_aniso.anisotropy = false;
    const auto off = VideoCore::PlanSampler(aniso, no_aniso, 0, false, 0.0f);
    EXPECT_FALSE(off.info.anisotropyEnable);
    EXPECT_EQ(off.info.maxAnisotropy, 1.0f);

    // LOD_BIAS 0x3F00 is -256/256.
    EXPECT_FLOAT_EQ(
        VideoCore::PlanSampler(SamplerWords(0, 0, 0x3F00, 0), caps, 0, false, 0.0f).info.mipLodBias,
        -1.0f);
    // The last argument is an extra bias added to the descriptor's own: -1.0 + 0.25 = -0.75.
    EXPECT_FLOAT_EQ(VideoCore::PlanSampler(SamplerWords(0, 0, 0x3F00, 0), caps, 0, false, 0.25f)
                        .info.mipLodBias,
                    -0.75f);
    // The bias is a signed 14-bit number with 8 fractional bits. 0x1FFF is the largest, 8191 / 256
    // or almost 32, far above the limit of 4.
    EXPECT_FLOAT_EQ(
        VideoCore::PlanSampler(SamplerWords(0, 0, 0x1FFF, 0), caps, 0, false, 0.0f).info.mipLodBias,
        4.0f)
        << "clamped to the device limit";
    // One step further sets the sign bit: 0x2000 is -8192 / 256 = -32, which the same limit raises
    // to -4.
    EXPECT_FLOAT_EQ(
        VideoCore::PlanSampler(SamplerWords(0, 0, 0x2000, 0), caps, 0, false, 0.0f).info.mipLodBias,
        -4.0f);

    // MIN_LOD 0x100, MAX_LOD 0xC00, MIP_FILTER 0, clamps 0, 2, 6, compare LESS (1).
    const auto lods = VideoCore::PlanSampler(
        SamplerWords(0 | 2u << 3 | 6u << 6 | 1u << 12, 0x100 | 0xC00u << 12, 0, 0), caps, 0, true,
        0.0f);
    // Both LOD limits have 8 fractional bits: 0x100 / 256 = 1 and 0xC00 / 256 = 12.
    EXPECT_EQ(lods.info.minLod, 1.0f);
    EXPECT_EQ(lods.info.maxLod, 12.0f);
    EXPECT_EQ(lods.info.mipmapMode, vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(lods.info.addressModeU, vk::SamplerAddressMode::eRepeat);
    EXPECT_EQ(lods.info.addressModeV, vk::SamplerAddressMode::eClampToEdge);
    EXPECT_EQ(lods.info.addressModeW, vk::SamplerAddressMode::eClampToBorder);
    EXPECT_TRUE(lods.info.compareEnable);
    EXPECT_EQ(lods.info.compareOp, vk::CompareOp::eLess);
    EXPECT_EQ(VideoCore::PlanSampler(SamplerWords(0, 0, 2u << 26, 0), caps, 0, false, 0.0f)
                  .info.mipmapMode,
              vk::SamplerMipmapMode::eLinear);

    // BORDER_COLOR_TYPE 3, PTR 2: the 16 bytes at base * 256 + 32; the base's
    // bits above 40 are not part of the address.
    const auto custom = SamplerWords(0, 0, 0, 2u | 3u << 30);
    // The base keeps its low 40 bits, 0x1234, and counts units of 256 bytes, while each border
    // colour takes 16. Index 2 therefore lies at 0x123400 + 0x20 = 0x123420.
    const auto border = VideoCore::PlanSampler(custom, caps, 0xFF00'0000'1234ull, false, 0.0f);
    EXPECT_TRUE(border.custom_border);
    EXPECT_EQ(border.border_address, 0x1234ull * 256 + 32);
    EXPECT_EQ(border.info.borderColor, vk::BorderColor::eFloatCustomEXT);
    VideoCore::SamplerDeviceCaps no_custom = caps;
    no_custom.custom_border_color = false;
    // Without device support the plan falls back to opaque black and sets custom_unsupported, so a
    // caller can tell this apart from a sampler that asked for black.
    const auto fallback = VideoCore::PlanSampler(custom, no_custom, 0x1234, false, 0.0f);
    EXPECT_FALSE(fallback.custom_border);
    EXPECT_TRUE(fallback.custom_unsupported);
    EXPECT_EQ(fallback.info.borderColor, vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(VideoCore::PlanSampler(SamplerWords(0, 0, 0, 2u << 30), caps, 0, false, 0.0f)
                  .info.borderColor,
              vk::BorderColor::eFloatOpaqueWhite);
}

// SamplerStop tells beforehand whether a descriptor holds a value the sampler code would stop on,
// so this can be checked without ending the process.
TEST(SamplerPlanTest, StopsArePredicted) {
    const VideoCore::SamplerDeviceCaps caps{.anisotropy = true, .max_anisotropy = 16.0f};
    // Mip filter 3 is rejected, while the test above uses 0 for nearest and 2 for linear.
    EXPECT_STRNE(VideoCore::SamplerStop(SamplerWords(0, 0, 3u << 26, 0), caps), "");
    // Ratio 5 lies one past the 16x setting and has no factor. It matters only together with an
    // anisotropic filter, which the field at bit 20 requests here.
    const auto ratio5 = SamplerWords(5u << 9, 0, 2u << 20, 0);
    EXPECT_STRNE(VideoCore::SamplerStop(ratio5, caps), "");
    EXPECT_STREQ(VideoCore::SamplerStop(ratio5, {}), "")
        << "the ratio is not read without the feature";
    // The same bad ratio passes when no filter is anisotropic, because it is then never used.
    EXPECT_STREQ(VideoCore::SamplerStop(SamplerWords(5u << 9, 0, 0, 0), caps), "");
    // MaxAniso looks at the ratio alone, whatever the filters say: 1 << 3 = 8. It dies on a ratio
    // without a factor, so callers must rule that out first.
    EXPECT_EQ(VideoCore::MaxAniso(SamplerWords(3u << 9, 0, 0, 0)), 8.0f);
    EXPECT_DEATH(VideoCore::MaxAniso(ratio5), "Unreachable code!");
}

} // namespace
