// The tile manager on lavapipe: its GPU detiling equals the CPU model of the
// tiling addresses, tiling back restores the guest bytes, images go through
// detile, upload, download and tile unchanged, and its pipelines are made
// once per case.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gpu_log_capture.h"
#include "tests/video_core/tile_reference.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/tile_shaders.h"

namespace {

using AmdGpu::TileMode;
using testing::HasSubstr;
using VideoCore::ImageInfo;

// Pairs an element width with an unsigned integer format of the same size, so the images of the
// width-driven tests use no float or normalized format.
struct TileWidth {
    uint32_t bits;
    vk::Format format;
};

// The order matters as well as the contents: several tests take kTileGpuWidths[2] as the 32-bit
// entry, and OnePipelinePerCaseAndDirectionNamedAfterIt expects names such as "Thin2DThin_32
// detiler" from it. Add new widths at the end.
constexpr TileWidth kTileGpuWidths[] = {
    {8, vk::Format::eR8Uint},         {16, vk::Format::eR16Uint},
    {32, vk::Format::eR32Uint},       {64, vk::Format::eR32G32Uint},
    {96, vk::Format::eR32G32B32Uint}, {128, vk::Format::eR32G32B32A32Uint},
};

// A linear congruential generator in wrapping 32-bit arithmetic. Each byte is the top byte of the
// state, because the low bits of such a generator repeat after short periods. The same seed gives
// the same bytes, and the added 1 keeps seed 0 from starting at state 0. Tests that compare two
// patterns must use different seeds, or a copy that never happened would go unnoticed.
std::vector<uint8_t> TilePattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// Adds a 1 MiB stream buffer and the tile manager to the runtime fixture. Tests either record a
// dispatch themselves through Dispatch, which needs RecordFullBarrier between dependent steps, or
// call DetileImage and TileImage. In both cases FinishAll must run before Bytes reads a result.
class TileManagerTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        // The stream buffer comes first because the tile manager is constructed from it; teardown
        // releases the two in the opposite order.
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        tiles = std::make_unique<VideoCore::TileManager>(*instance, *scheduler, *runtime, *stream);
    }
    void TearDownOnLavapipe() override {
        // Recorded work may still use the pipelines and the stream buffer, so the scheduler is
        // drained before either is destroyed.
        scheduler->Finish();
        tiles.reset();
        stream.reset();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Fills a buffer through its host mapping. The flush makes the bytes visible to the device
    // when the memory is not host-coherent, and it must follow the copy.
    std::unique_ptr<VideoCore::Buffer> BufferWith(const std::vector<uint8_t>& bytes) {
        auto buffer = MakeBuffer(bytes.size());
        std::memcpy(buffer->MappedData().data(), bytes.data(), bytes.size());
        buffer->Flush(0, VK_WHOLE_SIZE);
        return buffer;
    }
    // Invalidating first drops stale host cache lines on memory that is not coherent. The whole
    // mapping is returned, so comparing it with a vector also compares the lengths.
    static std::vector<uint8_t> Bytes(VideoCore::Buffer& buffer) {
        buffer.Invalidate(0, VK_WHOLE_SIZE);
        const auto data = buffer.MappedData();
        return {data.begin(), data.end()};
    }
    // Every earlier write (transfer or compute) visible to the next commands
    // and to the host.
    void RecordFullBarrier() {
        // The barriers the runtime has gathered are put out first, so that the global barrier
        // below comes after them in the command stream.
        runtime->FlushBarriers();
        scheduler->Record([](vk::CommandBuffer cmd) {
            // The barrier is built inside the callback, so the pointer given to pipelineBarrier2
            // is still valid even if the callback runs after this method has returned.
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask =
                    vk::PipelineStageFlagBits2::eAllCommands | vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                 vk::AccessFlagBits2::eMemoryWrite |
                                 vk::AccessFlagBits2::eHostRead,
            };
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
    }
    // Waiting for the GPU does not by itself make its writes visible to the host; that takes the
    // host-read part of the barrier, which therefore has to be recorded before the work is
    // finished.
    void FinishAll() {
        RecordFullBarrier();
        scheduler->Finish();
    }
    // Copies the parameter block into the stream buffer and returns the binding for it. The copy
    // is aligned to the device's minimum uniform buffer offset, which a descriptor offset has to
    // respect.
    vk::DescriptorBufferInfo Params(const VideoCore::TilingInfo& params) {
        const uint64_t offset = stream->Copy(&params, sizeof(params),
                                             instance->GetLimits().minUniformBufferOffsetAlignment);
        return {stream->Handle(), offset, sizeof(params)};
    }
    // The detiler or tiler of the image over whole buffers, in rows of
    // groups_x groups when given.
    void Dispatch(const ImageInfo& info, bool tiler, VideoCore::Buffer& tiled,
                  VideoCore::Buffer& linear, uint32_t num_mips, uint32_t groups_x = 0) {
        const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, num_mips);
        // Counts the elements of the given mips, padding included, as the linear side packs them
        // one after another. A 4096-byte mip of 32-bit elements adds 4096 / 4 = 1024, which is 16
        // groups of 64.
        uint64_t elements = 0;
        for (uint32_t m = 0; m < num_mips; ++m) {
            elements += params.mips[m].size / (info.bits_per_block / 8);
        }
        // A groups_x of 0 stands for the device's own limit, which gives one row unless the image
        // is very large. A small value forces several rows.
        const auto [x, y] = VideoCore::TilingGroups(
            elements, groups_x ? groups_x : instance->GetLimits().maxComputeWorkGroupCount[0]);
        // The tiled buffer is passed first and the linear one second in both directions; only the
        // pipeline decides which of them is read and which is written.
        tiles->RecordTilingDispatch(tiles->GetTilingPipeline(info, tiler),
                                    {tiled.Handle(), 0, tiled.SizeBytes()},
                                    {linear.Handle(), 0, linear.SizeBytes()}, Params(params), x,
                                    y);
    }
    // One region per mip of the detiled layout, from buffer offset `base`.
    static std::vector<vk::BufferImageCopy> LinearRegions(const ImageInfo& info, uint32_t mips,
                                                          uint64_t base) {
        // MakeTilingInfo gives pitch and height in blocks for compressed images, while Vulkan
        // wants the row length and image height of a copy in texels, hence the factor of 4. A
        // pitch of 8 blocks becomes a row length of 32.
        const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, mips);
        const uint32_t block = info.IsBlockCompressed() ? 4 : 1;
        std::vector<vk::BufferImageCopy> regions;
        uint64_t offset = base;
        for (uint32_t m = 0; m < mips; ++m) {
            const bool volume = info.IsVolume();
            // Row length and height describe the padded layout, while the extent is the real mip
            // size, so the copy steps over the padding. For a volume the slices go into the
            // extent's depth and the layer count is 1, as Vulkan demands for 3D images.
            regions.push_back({
                .bufferOffset = offset,
                .bufferRowLength = params.mips[m].pitch * block,
                .bufferImageHeight = params.mips[m].height * block,
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, m, 0,
                                     volume ? 1 : info.layers},
                .imageExtent = {std::max(info.width >> m, 1u), std::max(info.height >> m, 1u),
                                volume ? std::max(info.depth >> m, 1u) : 1u},
            });
            // Advances by the padded size of the mip, which keeps these offsets in step with the
            // packed linear layout that the detiler writes and that Chunk::linear counts in.
            offset += params.mips[m].size;
        }
        return regions;
    }

    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<VideoCore::TileManager> tiles;
};

// Indices 0 to 26 without the linear mode, which has no tiling to test. Index 27 is left out too:
// it has no table name, and the suite below names its tests after the mode.
std::vector<TileMode> GpuTiledModes() {
    std::vector<TileMode> modes;
    for (uint32_t index = 0; index < 27; ++index) {
        if (index != static_cast<uint32_t>(TileMode::DisplayLinearAligned)) {
            modes.push_back(static_cast<TileMode>(index));
        }
    }
    return modes;
}

// A 20x12 image with two mips, neither size a power of two. Thick modes get as many slices as one
// tile is thick; thin modes get two, so that stepping from slice to slice is covered as well.
ImageInfo SmallTiled(TileMode mode, const TileWidth& width) {
    const uint32_t thickness = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(mode));
    return TileReference::TiledImageInfo(mode, width.format, width.bits, 20, 12,
                                         thickness > 1 ? thickness : 2, 2);
}

// One test per tile mode: each builds twelve pipelines, which takes lavapipe a while.
class TileModeTest : public TileManagerTest, public testing::WithParamInterface<TileMode> {};

TEST_P(TileModeTest, GpuDetileEqualsTheCpuModelAndTilingBackRestoresTheInput) {
    const TileMode mode = GetParam();
    for (const TileWidth& width : kTileGpuWidths) {
        SCOPED_TRACE(fmt::format("{} bits", width.bits));
        ImageInfo info = SmallTiled(mode, width);
        // A nonzero value reaches the shader as bank_swizzle, so the detiler and the CPU model
        // have to agree on the swizzled banks and not just on the default case.
        info.alt_tile_bank = 1;
        const std::vector<uint8_t> guest = TilePattern(info.guest_size, width.bits);
        auto tiled = BufferWith(guest);
        auto linear = BufferWith(std::vector<uint8_t>(info.guest_size));
        auto back = BufferWith(std::vector<uint8_t>(info.guest_size));
        Dispatch(info, false, *tiled, *linear, info.levels);
        // The tiler reads the linear buffer that the detiler has just written. These dispatches
        // are recorded directly, so without this barrier the second could read bytes that are not
        // there yet.
        RecordFullBarrier();
        Dispatch(info, true, *back, *linear, info.levels);
        FinishAll();
        EXPECT_TRUE(Bytes(*linear) == TileReference::Detile(info, info.levels, guest))
            << "detiled bytes differ from the CPU model";
        // The buffer started as zeros, so a byte the tiler skipped shows up here wherever the
        // pattern is not zero. The whole padded layout is compared, not just the visible texels.
        EXPECT_TRUE(Bytes(*back) == guest) << "tiling the detiled bytes changed them";
    }
}

// Declared early because the next test needs it; the definition stands with the format tests
// below.
std::vector<TileReference::Chunk> TexelChunks(const ImageInfo& info, uint32_t num_mips);

// An image the GPU wrote, tiled back into guest bytes that hold a pattern in
// and around its footprint: the bytes of its elements are the GPU's, every
// other byte (row, column and slice padding, bytes between and after mips,
// bytes before and after the image) is still the pattern.
TEST_P(TileModeTest, TilingBackChangesOnlyTheImagesElements) {
    const TileMode mode = GetParam();
    const bool thick = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(mode)) > 1;
    struct Size {
        uint32_t width, height, levels;
    };
    for (const uint32_t bits : {8u, 32u, 96u}) {
        // The result is dereferenced without a check, so every width in the loop above must be
        // present in kTileGpuWidths.
        const TileWidth& width = *std::find_if(std::begin(kTileGpuWidths), std::end(kTileGpuWidths),
                                               [&](const TileWidth& w) { return w.bits == bits; });
        // 37x19 gives odd edges that need padding and shrinks to 18x9 and 9x4, 16x16 is a single
        // mip with even sides, and 70x5 is wide and flat with a second mip of 35x2.
        for (const Size size : {Size{37, 19, 3}, Size{16, 16, 1}, Size{70, 5, 2}}) {
            SCOPED_TRACE(fmt::format("{} bits, {}x{}, {} mips", bits, size.width, size.height,
                                     size.levels));
            const ImageInfo info = TileReference::TiledImageInfo(
                mode, width.format, bits, size.width, size.height, thick ? 4 : 2, size.levels);
            ASSERT_NE(info.guest_size, 0u);
            VideoCore::Image* image = MakeImage(info);
            // What the GPU writes: linear texels of its own, uploaded.
            const std::vector<vk::BufferImageCopy> regions = LinearRegions(info, info.levels, 0);
            // The seed differs from the one used for the guest bytes below. With equal patterns,
            // an element that was never tiled back could still look right.
            const std::vector<uint8_t> written = TilePattern(info.guest_size, bits + 100);
            auto source = BufferWith(written);
            runtime->UploadImage(image, source.get(), regions);
            RecordFullBarrier();

            // The image lies 20 bytes into guest bytes that go on past its end.
            constexpr uint64_t kLead = 20;
            // With 20 bytes before and 64 after the image, a write that strays past either end
            // lands in the pattern and is counted as changed padding.
            const std::vector<uint8_t> guest = TilePattern(kLead + info.guest_size + 64, bits);
            auto target = BufferWith(guest);
            // A copy, because TileImage takes the regions by mutable reference and may move their
            // offsets, as the untiled test below checks.
            std::vector<vk::BufferImageCopy> download = regions;
            tiles->TileImage(*image, download, target.get(), kLead);
            FinishAll();

            // The expected result is the guest pattern with just the image's elements replaced.
            // The regions started at offset 0 and are packed mip after mip, so chunk.linear
            // indexes the uploaded bytes directly.
            std::vector<uint8_t> want = guest;
            for (const TileReference::Chunk& chunk : TexelChunks(info, info.levels)) {
                std::memcpy(want.data() + kLead + chunk.tiled, written.data() + chunk.linear,
                            chunk.bytes);
            }
            const std::vector<uint8_t> got = Bytes(*target);
            size_t padding_changed = 0, elements_wrong = 0;
            // Marks the bytes that belong to elements, so that a mismatch can be told apart as a
            // wrong element or as damaged padding.
            std::vector<bool> element(got.size());
            for (const TileReference::Chunk& chunk : TexelChunks(info, info.levels)) {
                std::fill_n(element.begin() + kLead + chunk.tiled, chunk.bytes, true);
            }
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != want[i]) {
                    // The conditional yields one of the two counters itself, not a copy, so the
                    // increment lands in the chosen one.
                    ++(element[i] ? elements_wrong : padding_changed);
                }
            }
            EXPECT_EQ(padding_changed, 0u) << "guest bytes outside the image's elements changed";
            EXPECT_EQ(elements_wrong, 0u) << "elements that are not the GPU's";
        }
    }
}

// GoogleTest needs a distinct, nonempty name for each parameter, so every mode from GpuTiledModes
// must have a name of its own in NameOf.
INSTANTIATE_TEST_SUITE_P(EveryTiledMode, TileModeTest, testing::ValuesIn(GpuTiledModes()),
                         [](const testing::TestParamInfo<TileMode>& mode) {
                             return std::string{AmdGpu::NameOf(mode.param)};
                         });

TEST_F(TileManagerTest, DetileImageGoesThroughStagingAndWaitsForItsInput) {
    const ImageInfo info = SmallTiled(TileMode::Thin2DThin, kTileGpuWidths[2]);
    const std::vector<uint8_t> guest = TilePattern(info.guest_size, 7);
    // The input lies 20 bytes into its buffer: not a storage-binding alignment.
    std::vector<uint8_t> padded(20 + guest.size(), 0xEE);
    std::copy(guest.begin(), guest.end(), padded.begin() + 20);
    auto input = BufferWith(padded);
    const auto [buffer, offset] = tiles->DetileImage(input.get(), 20, info);
    ASSERT_NE(buffer, input.get());
    // Asked before the copy is recorded, while the write of the detiling dispatch is the latest
    // access to that range.
    EXPECT_TRUE(runtime->HasPendingBufferAccess(buffer, offset, info.guest_size, false))
        << "the staging range is tracked as written";
    auto out = MakeBuffer(info.guest_size);
    const vk::BufferCopy whole{.srcOffset = offset, .dstOffset = 0, .size = info.guest_size};
    // No RecordFullBarrier comes before this copy on purpose of the test: the runtime must order
    // it after the dispatch from the access it tracks. The target is a mapped buffer, which lets
    // Bytes read the result.
    runtime->CopyBuffer(buffer, out.get(), std::span(&whole, 1));
    FinishAll();
    EXPECT_TRUE(Bytes(*out) == TileReference::Detile(info, info.levels, guest));
}

// Dispatches larger than the device's group-count limit go in rows; the
// shader carries on where the previous row ended.
TEST_F(TileManagerTest, RowsOfGroupsConvertEveryElement) {
    const ImageInfo info = SmallTiled(TileMode::Thin1DThin, kTileGpuWidths[2]);
    const std::vector<uint8_t> guest = TilePattern(info.guest_size, 3);
    auto tiled = BufferWith(guest);
    auto linear = BufferWith(std::vector<uint8_t>(info.guest_size));
    // Three groups per row. The first mip alone has at least 20 * 12 * 2 = 480 elements, which is
    // 8 groups, so at least three rows are needed and the carry from row to row is exercised.
    Dispatch(info, false, *tiled, *linear, info.levels, 3);
    FinishAll();
    EXPECT_TRUE(Bytes(*linear) == TileReference::Detile(info, info.levels, guest));
}

TEST(TilingGroups, RoundUpAndSplitIntoRowsWithinTheLimit) {
    struct Case {
        uint64_t elements;
        uint32_t max_x;
        std::pair<uint32_t, uint32_t> groups;
    };
    // A group converts 64 elements, and the count is rounded up: 65 elements need 2 groups. Rows
    // are all of full width, so the product may exceed the need: 640 elements are 10 groups, and
    // with at most 3 per row that becomes 4 rows, or 12 groups. Zero elements give an empty
    // dispatch.
    for (const Case& c : {
             Case{100'000, 65535, {1563, 1}}, // all 100,000 converted, not 99,968
             Case{64, 65535, {1, 1}},
             Case{65, 65535, {2, 1}},
             Case{0, 65535, {0, 0}},
             Case{uint64_t{65536} * 64, 65535, {65535, 2}}, // 16 MiB of 32-bit elements
             Case{640, 3, {3, 4}},
         }) {
        EXPECT_EQ(VideoCore::TilingGroups(c.elements, c.max_x), c.groups) << c.elements;
    }
}

struct FormatCase {
    vk::Format format;
    TileMode mode;
};

// Only the texels the image has go through it; the pitch and height padding
// of the guest layout do not.
std::vector<TileReference::Chunk> TexelChunks(const ImageInfo& info, uint32_t num_mips) {
    std::vector<TileReference::Chunk> chunks;
    const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, num_mips);
    const uint32_t block = info.IsBlockCompressed() ? 4 : 1;
    const uint32_t element_bytes = info.bits_per_block / 8;
    for (const TileReference::Chunk& chunk : TileReference::Chunks(info, num_mips)) {
        uint64_t linear = chunk.linear;
        uint32_t m = 0;
        // Finds the mip by taking off the packed mip sizes in turn, which leaves the offset within
        // that mip. The loop has no bound of its own: it relies on each chunk lying within the
        // given mips.
        while (linear >= params.mips[m].size) {
            linear -= params.mips[m].size;
            ++m;
        }
        const uint64_t element = linear / element_bytes;
        const uint64_t p = params.mips[m].pitch, h = params.mips[m].height;
        // With a pitch of 24 and a height of 16, element 500 lies at x = 500 % 24 = 20, y = 20 %
        // 16 = 4, slice = 500 / 384 = 1. In an image 20 texels wide that is the first padding
        // column, so it is dropped.
        const uint64_t x = element % p, y = (element / p) % h, slice = element / (p * h);
        // Compressed sizes round up to whole blocks, since a partly covered block is still stored.
        // A mip 10 texels high takes (10 + 3) / 4 = 3 rows of blocks.
        const uint64_t w_blocks = (std::max(info.width >> m, 1u) + block - 1) / block;
        const uint64_t h_blocks = (std::max(info.height >> m, 1u) + block - 1) / block;
        // The depth of a volume halves with each mip, while the layer count stays the same at
        // every level.
        const uint64_t slices =
            info.IsVolume() ? std::max(info.depth >> m, 1u) : uint64_t{info.layers};
        if (x < w_blocks && y < h_blocks && slice < slices) {
            chunks.push_back(chunk);
        }
    }
    return chunks;
}

TEST_F(TileManagerTest, FormatsSurviveDetileUploadDownloadAndTile) {
    const FormatCase cases[] = {
        {vk::Format::eR8Unorm, TileMode::Thin2DThin},
        {vk::Format::eR8G8Unorm, TileMode::Display2DThin},
        {vk::Format::eR8G8B8A8Unorm, TileMode::Thin2DThin},
        {vk::Format::eR8G8B8A8Unorm, TileMode::Display1DThin},
        {vk::Format::eR16Sfloat, TileMode::Thin1DThin},
        {vk::Format::eR16G16B16A16Sfloat, TileMode::Thin2DThin},
        {vk::Format::eR32G32Sfloat, TileMode::Display2DThin},
        {vk::Format::eR32G32B32A32Sfloat, TileMode::Thin2DThin},
        {vk::Format::eB10G11R11UfloatPack32, TileMode::Thin2DThinPrt},
        {vk::Format::eR32Sfloat, TileMode::Thick1DThick},
        {vk::Format::eBc1RgbaUnormBlock, TileMode::Thin1DThin},
        {vk::Format::eBc3UnormBlock, TileMode::Thin1DThin},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", vk::to_string(c.format), AmdGpu::NameOf(c.mode)));
        const bool compressed = vk::isCompressed(c.format);
        // For compressed formats the element is a whole block: BC1 has 8 bytes and counts as 64
        // bits, BC3 has 16 bytes and counts as 128 bits.
        const uint32_t bits = vk::blockSize(c.format) * 8;
        const bool thick = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(c.mode)) > 1;
        const ImageInfo info = TileReference::TiledImageInfo(
            c.mode, c.format, bits, compressed ? 24 : 20, compressed ? 20 : 12, thick ? 4 : 2, 2,
            compressed);
        ASSERT_NE(info.guest_size, 0u);
        VideoCore::Image* image = MakeImage(info);
        const std::vector<uint8_t> guest = TilePattern(info.guest_size, bits + 1);
        auto input = BufferWith(guest);
        const auto [buffer, offset] = tiles->DetileImage(input.get(), 0, info);
        // The detiled data begins at the returned offset in a buffer that DetileImage chose, so
        // the regions must start there and not at 0.
        const std::vector<vk::BufferImageCopy> upload = LinearRegions(info, info.levels, offset);
        runtime->UploadImage(image, buffer, upload);

        // Filled with a constant so that texels which were never written back do not match the
        // guest pattern by starting out as a copy of it.
        auto output = BufferWith(std::vector<uint8_t>(info.guest_size, 0xCD));
        std::vector<vk::BufferImageCopy> download = LinearRegions(info, info.levels, 0);
        tiles->TileImage(*image, download, output.get(), 0);
        FinishAll();
        const std::vector<uint8_t> result = Bytes(*output);
        size_t differing = 0;
        // Counts differing chunks among the real texels only. Padding never enters the image, so
        // comparing the whole buffers would fail even when every texel survived.
        for (const TileReference::Chunk& chunk : TexelChunks(info, info.levels)) {
            differing += std::memcmp(result.data() + chunk.tiled, guest.data() + chunk.tiled,
                                     chunk.bytes) != 0;
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST_F(TileManagerTest, TileImageOfFewerMipsWritesOnlyTheirBytes) {
    const ImageInfo info = TileReference::TiledImageInfo(
        TileMode::Thin2DThin, vk::Format::eR8G8B8A8Unorm, 32, 40, 24, 1, 3);
    VideoCore::Image* image = MakeImage(info);
    const std::vector<uint8_t> guest = TilePattern(info.guest_size, 11);
    auto input = BufferWith(guest);
    const auto [buffer, offset] = tiles->DetileImage(input.get(), 0, info);
    runtime->UploadImage(image, buffer, LinearRegions(info, info.levels, offset));

    // The bytes of mip 0 only: the later mips' bytes keep what they held.
    const uint32_t mip0_end = info.mips[0].offset + info.mips[0].size;
    // The check on the later bytes means something only if the layout goes on after mip 0.
    ASSERT_LT(mip0_end, info.guest_size);
    auto output = BufferWith(std::vector<uint8_t>(info.guest_size, 0xCD));
    // All three mips exist in the image, but a single region is passed, and that limits how much
    // TileImage may write.
    std::vector<vk::BufferImageCopy> download = LinearRegions(info, 1, 0);
    tiles->TileImage(*image, download, output.get(), 0);
    // A target that ends with mip 0: nothing is bound past its end.
    auto exact = BufferWith(std::vector<uint8_t>(mip0_end, 0xCD));
    std::vector<vk::BufferImageCopy> exact_download = LinearRegions(info, 1, 0);
    tiles->TileImage(*image, exact_download, exact.get(), 0);
    FinishAll();
    const std::vector<uint8_t> result = Bytes(*output);
    const std::vector<uint8_t> exact_result = Bytes(*exact);
    size_t differing = 0;
    for (const TileReference::Chunk& chunk : TexelChunks(info, 1)) {
        differing += std::memcmp(result.data() + chunk.tiled, guest.data() + chunk.tiled,
                                 chunk.bytes) != 0;
        differing += std::memcmp(exact_result.data() + chunk.tiled, guest.data() + chunk.tiled,
                                 chunk.bytes) != 0;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(std::all_of(result.begin() + mip0_end, result.end(),
                            [](uint8_t byte) { return byte == 0xCD; }))
        << "bytes of mips that were not given were written";
}

TEST_F(TileManagerTest, UntiledImagesAreNeitherDetiledNorTiled) {
    const ImageInfo info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                     AmdGpu::ImageType::Color2D, 16, 8);
    ASSERT_FALSE(info.IsTiled());
    VideoCore::Image* image = MakeImage(info);
    const std::vector<uint8_t> texels = TilePattern(16 * 8 * 4, 5);
    auto input = BufferWith(texels);
    // An untiled image needs no conversion, so the input buffer and its offset come back as they
    // were and no staging copy is made.
    const auto [buffer, offset] = tiles->DetileImage(input.get(), 0, info);
    EXPECT_EQ(buffer, input.get());
    EXPECT_EQ(offset, 0u);
    runtime->UploadImage(image, input.get(), MipRegions(16, 8, 1));

    auto output = BufferWith(std::vector<uint8_t>(256 + texels.size()));
    std::vector<vk::BufferImageCopy> regions = MipRegions(16, 8, 1);
    tiles->TileImage(*image, regions, output.get(), 256);
    // For an untiled image the target offset is added to the caller's regions in place: 0 becomes
    // 256. Callers that reuse a region list must expect this.
    EXPECT_EQ(regions[0].bufferOffset, 256u);
    FinishAll();
    const std::vector<uint8_t> result = Bytes(*output);
    EXPECT_TRUE(std::equal(texels.begin(), texels.end(), result.begin() + 256));
    EXPECT_EQ(tiles->PipelineCount(), 0u) << "no tiling pipeline was made";
}

// The pipeline lines are info lines of the device layer's class, shown while the test lives.
class TileManagerLogTest : public TileManagerTest {
protected:
    // As a member it is set before SetUp runs, so the info lines are already enabled when the test
    // asks for its first pipeline.
    const TestSupport::ScopedGpuLogFilter log_filter{"Render.Vulkan:info"};
};

TEST_F(TileManagerLogTest, OnePipelinePerCaseAndDirectionNamedAfterIt) {
    // Must exist before the first pipeline is requested, because names are given when the objects
    // are created.
    VulkanTest::ObjectNameRecorder names;
    const ImageInfo first = SmallTiled(TileMode::Thin2DThin, kTileGpuWidths[2]);
    // Only the first request is captured, since that is the one that creates the pipeline and logs
    // it; a repeated request returns the existing one.
    testing::internal::CaptureStderr();
    const vk::Pipeline detiler = tiles->GetTilingPipeline(first, false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Creating tiling pipeline Thin2DThin_32 detiler"));
    EXPECT_THAT(names.NamesOf(detiler), testing::Contains("Thin2DThin_32 detiler"));
    bool module_named = false;
    for (const auto& name : names.Names()) {
        module_named |= name.type == vk::ObjectType::eShaderModule &&
                        name.name == "Thin2DThin_32 detiler";
    }
    EXPECT_TRUE(module_named);

    // Pitch, size and mip count do not make a new case; samples and direction do.
    ImageInfo other = TileReference::TiledImageInfo(TileMode::Thin2DThin, vk::Format::eR32Uint,
                                                    32, 300, 200, 1, 4);
    EXPECT_EQ(tiles->GetTilingPipeline(other, false), detiler);
    EXPECT_EQ(tiles->PipelineCount(), 1u);
    const vk::Pipeline tiler = tiles->GetTilingPipeline(first, true);
    EXPECT_NE(tiler, detiler);
    EXPECT_THAT(names.NamesOf(tiler), testing::Contains("Thin2DThin_32 tiler"));
    ImageInfo multisampled = first;
    multisampled.samples = 4;
    EXPECT_NE(tiles->GetTilingPipeline(multisampled, false), detiler);
    // The three are the single-sample detiler, its tiler and the four-sample detiler. The larger
    // image added none.
    EXPECT_EQ(tiles->PipelineCount(), 3u);

    // The rotated modes have no table name: "_32 ...".
    ImageInfo rotated = SmallTiled(TileMode::Thin1DThin, kTileGpuWidths[2]);
    // Set after the layout was computed for an ordinary mode, so only the pipeline lookup and its
    // naming see the index that has no name.
    rotated.tile_mode = static_cast<TileMode>(27);
    const vk::Pipeline unnamed = tiles->GetTilingPipeline(rotated, false);
    EXPECT_THAT(names.NamesOf(unnamed), testing::Contains("_32 detiler"));
}

TEST_F(TileManagerTest, UnsupportedWidthStops) {
    ImageInfo info = SmallTiled(TileMode::Thin1DThin, kTileGpuWidths[2]);
    // Changed after the image was built, so the layout code never sees this width. EXPECT_DEATH
    // runs the call in a child process, which leaves the fixture of this test intact.
    info.bits_per_block = 24;
    EXPECT_DEATH(tiles->GetTilingPipeline(info, false), "Unsupported tiling pixel width 24");
}

TEST(TilingSpecialization, MicroTiledCasesTakeFourConstantsMacroTiledTwelve) {
    const ImageInfo micro = SmallTiled(TileMode::Thin1DThin, kTileGpuWidths[2]);
    const VideoCore::TilingSpecialization one_d = VideoCore::MakeTilingSpecialization(micro, true);
    // The count is in 32-bit constants, so 4 of them take 16 bytes and the 12 of a macro-tiled
    // case take 48.
    EXPECT_EQ(one_d.count * 4, 16u);
    EXPECT_FALSE(one_d.macro_tiled);
    EXPECT_EQ(one_d.values[VideoCore::TileShaders::IsTiler], 1u);
    EXPECT_EQ(one_d.values[VideoCore::TileShaders::MicroTileMode], 1u);

    const ImageInfo macro = SmallTiled(TileMode::Depth2DThin256, kTileGpuWidths[2]);
    const VideoCore::TilingSpecialization two_d = VideoCore::MakeTilingSpecialization(macro, false);
    EXPECT_EQ(two_d.count * 4, 48u);
    EXPECT_EQ(two_d.values[VideoCore::TileShaders::ArrayMode], 4u);
    EXPECT_EQ(two_d.values[VideoCore::TileShaders::MicroTileMode], 2u);
    EXPECT_EQ(two_d.values[VideoCore::TileShaders::TileSplitBytes], 256u);
    const uint32_t banks = two_d.values[VideoCore::TileShaders::NumBanks];
    // The bank count and its bit count are passed separately and must agree: 16 banks, for
    // instance, go with 4 bits. This holds only for powers of two.
    EXPECT_EQ(1u << two_d.values[VideoCore::TileShaders::NumBankBits], banks);
}

TEST(TilingInfoBlock, BlockCompressedMipsReachTheShaderInBlocks) {
    ImageInfo info;
    info.flags = VideoCore::Tiled | VideoCore::BlockCompressed;
    info.alt_tile_bank = 1;
    info.layers = 6;
    // Pitch and height are in texels here and come out in blocks, rounded up: 32 becomes 8, 33
    // becomes (33 + 3) / 4 = 9, and a height of 1 stays 1 instead of falling to 0. Byte offsets
    // pass through unchanged.
    info.mips[0] = {.size = 4096, .pitch = 32, .height = 33, .offset = 0};
    info.mips[1] = {.size = 1024, .pitch = 16, .height = 1, .offset = 4096};
    const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, 2);
    EXPECT_EQ(params.mips[0].pitch, 8u);
    EXPECT_EQ(params.mips[0].height, 9u);
    EXPECT_EQ(params.mips[1].height, 1u);
    EXPECT_EQ(params.mips[1].offset, 4096u);
    EXPECT_EQ(params.num_mips, 2u);
    EXPECT_EQ(params.num_slices, 6u);
    EXPECT_EQ(params.bank_swizzle, 1u);
    EXPECT_EQ(params.mips[2].size, 0u) << "entries past the given mips stay zero";
}

TEST(TilingPipelineKeys, EqualOnlyWhenAllFourFieldsAre) {
    const VideoCore::TilingPipelineKey base{14, 32, 1, false};
    VideoCore::TilingPipelineKeyHash hash;
    // Each of these keys differs from the base in exactly one field, so a field left out of the
    // comparison or of the hash makes one case fail. Hash maps tolerate collisions, but these near
    // neighbours are required not to collide.
    for (const VideoCore::TilingPipelineKey other :
         {VideoCore::TilingPipelineKey{13, 32, 1, false}, VideoCore::TilingPipelineKey{14, 64, 1, false},
          VideoCore::TilingPipelineKey{14, 32, 2, false}, VideoCore::TilingPipelineKey{14, 32, 1, true}}) {
        EXPECT_FALSE(base == other);
        EXPECT_NE(hash(base), hash(other));
    }
    // Equal keys must hash alike, or a lookup would miss the stored pipeline and build it again.
    EXPECT_EQ(hash(base), hash(VideoCore::TilingPipelineKey{14, 32, 1, false}));
}

} // namespace
