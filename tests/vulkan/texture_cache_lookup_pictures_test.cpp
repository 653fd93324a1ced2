// Request sequences through the texture cache whose views a compute shader reads on lavapipe:
// the texels read back equal the guest bytes or what the GPU wrote, computed on the CPU.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/video_core/page_manager_fixture.h"
#include "tests/video_core/tile_reference.h"
#include "tests/vulkan/runtime_fixture.h"
#include "tests/vulkan/texel_reader.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"

namespace lookup_pictures_test {

using VideoCore::ImageBindKind;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::ImageRequest;
using Texel = std::array<float, 4>;

constexpr uint64_t kMiB = 1024 * 1024;
// Guest address kBase + n is byte n of the host array. The tests place their images at separate
// MiB offsets in this range so that cases do not overlap.
constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kRange = 8 * kMiB;

// Uploads guest bytes from a host array as the guest memory, detiled as the guest lays them out.
class GuestArrayCache : public VideoCore::TextureCache {
public:
    // Stands in for the parts of the cache that touch guest memory, while lookup, overlap handling
    // and views stay those of TextureCache. It has its own tile manager because the upload
    // override detiles by itself.
    GuestArrayCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler,
                    Vulkan::Runtime& runtime_, VideoCore::StreamBuffer& stream,
                    VideoCore::PageManager& pages)
        : TextureCache(instance_, scheduler, runtime_, stream, pages), instance(instance_),
          runtime(runtime_),
          tiles(std::make_unique<VideoCore::TileManager>(instance_, scheduler, runtime_,
                                                         stream)) {}

    // The whole guest range, indexed by address minus kBase. The overrides below do no bounds
    // checks, so images have to lie inside it.
    std::vector<uint8_t> guest = std::vector<uint8_t>(kRange);
    // One buffer per upload, kept until the cache is destroyed, because the recorded GPU work
    // reads it only later.
    std::vector<std::unique_ptr<VideoCore::Buffer>> staging;

protected:
    // Copies the image's guest bytes into a fresh buffer, lets the tile manager turn them into
    // linear rows, and uploads those rows with the regions the cache prepared.
    void UploadImageBytes(VideoCore::Image& image,
                          std::span<vk::BufferImageCopy> copies) override {
        const uint64_t size = image.info.guest_size;
        staging.push_back(std::make_unique<VideoCore::Buffer>(instance, 0, size,
                                                              VideoCore::MemoryUsage::HostCached));
        VideoCore::Buffer& buffer = *staging.back();
        std::memcpy(buffer.MappedData().data(),
                    guest.data() + (image.info.guest_address - kBase), size);
        // Host-cached memory need not be coherent, so the bytes are flushed before the GPU reads
        // them.
        buffer.Flush(0, VK_WHOLE_SIZE);
        const auto [linear, offset] = tiles->DetileImage(&buffer, 0, image.info);
        // The regions count from the start of the image, while the linear texels begin at some
        // offset in the buffer returned, so each region is shifted by it.
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += offset;
        }
        runtime.UploadImage(&image, linear, copies);
        // The image now matches guest memory. With the bits left set it would still count as dirty
        // after the upload.
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // A constant hash makes guest memory look unchanged whenever hashes are compared, so hashing
    // cannot cause an upload in these tests.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 0; }
    // Adding an offset lets a test make images look long unused without submitting any work.
    uint64_t GpuTick() const override { return TextureCache::GpuTick() + tick_offset; }
    // This is how texels the cache writes back become visible: they land in the guest array, where
    // the tests compare them.
    bool WriteGuestMemory(uint64_t address, std::span<const uint8_t> bytes) override {
        std::memcpy(guest.data() + (address - kBase), bytes.data(), bytes.size());
        return true;
    }
    void ReadGuestMemory(uint64_t address, std::span<uint8_t> bytes) const override {
        std::memcpy(bytes.data(), guest.data() + (address - kBase), bytes.size());
    }
    // Just the range backed by the array counts as mapped, which keeps accesses that respect it
    // inside the array.
    uint64_t MappedBytes(uint64_t address, uint64_t size) const override {
        return VulkanTest::MappedBytesIn(kBase, kBase + guest.size(), address, size);
    }

public:
    uint64_t tick_offset = 0;

private:
    const Vulkan::Instance& instance;
    Vulkan::Runtime& runtime;
    std::unique_ptr<VideoCore::TileManager> tiles;
};

class TextureCachePicturesTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        // The page fixture and the stream buffer come first because the cache is built on
        // references to both.
        pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kBase, kRange});
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        cache = std::make_unique<GuestArrayCache>(*instance, *scheduler, *runtime, *stream,
                                                  pages->manager);
        // Seven is odd, so i * 7 alone would repeat every 256 bytes. The second term adds 13 per
        // 256-byte block: byte 0 is 0 and byte 256 is 13, so a read from the wrong block shows.
        for (size_t i = 0; i < cache->guest.size(); ++i) {
            cache->guest[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 13);
        }
        read_layout = VulkanTest::CreateTexelReadLayout(instance->GetDevice());
    }
    void TearDownOnLavapipe() override {
        // Pipelines and buffers may still be in use by recorded work, so the scheduler is drained
        // before anything is destroyed.
        scheduler->Finish();
        const vk::Device device = instance->GetDevice();
        for (const vk::Pipeline pipeline : pipelines) {
            device.destroyPipeline(pipeline);
        }
        VulkanTest::DestroyTexelReadLayout(device, read_layout);
        // Reverse of the set-up order: the cache goes before the stream buffer and page manager it
        // was built on.
        cache.reset();
        stream.reset();
        pages.reset();
        outputs.clear();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Asks for a 2D view in the image's own format and leaves the view range at its default.
    // FindImage takes the request by reference and can fill the range in, so tests keep the
    // request and pass it on to FindTexture or its siblings.
    static ImageRequest Request(const ImageInfo& info, ImageBindKind kind) {
        ImageRequest request;
        request.info = info;
        request.kind = kind;
        request.view.type = AmdGpu::ImageType::Color2D;
        request.view.format = info.pixel_format;
        return request;
    }
    // A square, one-deep image at an offset into the guest range. Changing its size or pitch
    // afterwards calls for UpdateSize.
    static ImageInfo Info(uint64_t offset, vk::Format format, uint32_t side, uint32_t layers = 1,
                          uint32_t levels = 1,
                          AmdGpu::ImageType type = AmdGpu::ImageType::Color2D) {
        ImageInfo info = VulkanTest::MakeImageInfo(format, type, side, side, 1, layers, levels);
        info.guest_address = kBase + offset;
        return info;
    }

    // The view's texels at mip 0 of the view, width x height of them.
    std::vector<Texel> Read(ImageId id, const VideoCore::ImageView& view, uint32_t width,
                            uint32_t height) {
        // Reads the view with a compute shader that stores each texel as four floats in a buffer,
        // then waits and copies the buffer out. The scheduler is drained on each call, so work
        // recorded earlier has finished by the time it returns.
        const vk::Device device = instance->GetDevice();
        const vk::Pipeline pipeline =
            VulkanTest::CreateTexelReadPipeline(device, read_layout, width, 1);
        EXPECT_TRUE(pipeline);
        // The pipeline and the output buffer are kept until tear-down instead of being freed at
        // the end of the call.
        pipelines.push_back(pipeline);
        outputs.push_back(MakeBuffer(uint64_t{width} * height * sizeof(Texel)));
        VideoCore::Buffer& out = *outputs.back();
        // Orders the shader read after earlier writes to the image and moves it to the layout in
        // which it is sampled.
        runtime->TransitionImage(&cache->ImageAt(id), vk::ImageLayout::eShaderReadOnlyOptimal,
                                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        // The transition is only queued until here; the raw commands recorded next need the
        // barrier in front of them.
        runtime->FlushBarriers();
        // Everything is captured by value, since the function may run after the locals it copies
        // have changed or gone.
        scheduler->Record([pipeline, layout = read_layout.pipeline_layout, handle = view.Handle(),
                           buffer = out.Handle(), size = out.SizeBytes(), width,
                           height](vk::CommandBuffer cmd) {
            VulkanTest::RecordTexelRead(cmd, pipeline, layout, handle, buffer, size, width,
                                        height, 1);
        });
        scheduler->Finish();
        // Makes the GPU's writes visible to the host before the mapped bytes are read.
        out.Invalidate(0, VK_WHOLE_SIZE);
        std::vector<Texel> texels(uint64_t{width} * height);
        std::memcpy(texels.data(), out.MappedData().data(), texels.size() * sizeof(Texel));
        return texels;
    }
    // The GPU writes RGBA8 texels of its own into mip 0 of the image, from rows of the guest
    // pitch; the buffer holding them (padding included) and the region.
    std::pair<std::unique_ptr<VideoCore::Buffer>, vk::BufferImageCopy> WriteTexels(
        ImageId id, uint32_t width, uint32_t height, uint32_t step, uint32_t shift) {
        // The GPU's texels have to sit in rows of the guest pitch, so the first mip's layout
        // decides the size of the buffer, not the visible width and height.
        const VideoCore::MipLayout mip = cache->ImageAt(id).info.mips[0];
        const uint64_t linear_size = uint64_t{mip.pitch} * mip.height * 4;
        auto texels = MakeBuffer(linear_size);
        for (uint64_t i = 0; i < linear_size; ++i) {
            // Callers pick step and shift so the bytes differ from the guest pattern. With step 3
            // and shift 6, byte 0 is 1 and byte 64 is 192 + 1 + 1 = 194.
            texels->MappedData()[i] = static_cast<uint8_t>(i * step + (i >> shift) + 1);
        }
        texels->Flush(0, VK_WHOLE_SIZE);
        // The row length is given in texels and is wider than the extent when there is padding, so
        // the copy skips the padding at the end of each row.
        const vk::BufferImageCopy region{
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {width, height, 1}};
        runtime->UploadImage(&cache->ImageAt(id), texels.get(), {&region, 1});
        // The caller gets the buffer both to compare against and to keep alive: the recorded
        // upload still reads from it, so it must outlive the next Finish.
        return {std::move(texels), region};
    }
    // RGBA8 unorm texels of the guest bytes at offset, rows `pitch` texels apart.
    std::vector<Texel> GuestTexels(uint64_t offset, uint32_t width, uint32_t height,
                                   uint32_t pitch) const {
        std::vector<Texel> texels;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Four bytes per texel: with a pitch of 64, texel (2, 1) starts 66 * 4 = 264 bytes
                // after offset.
                const uint8_t* p = cache->guest.data() + offset + (uint64_t{y} * pitch + x) * 4;
                texels.push_back({p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f});
            }
        }
        return texels;
    }
    // The tolerance is half an 8-bit step, so rounding in the float conversion passes while a byte
    // that is off by one fails.
    static void ExpectNear(const std::vector<Texel>& got, const std::vector<Texel>& want) {
        // ASSERT leaves only this function; a caller carries on after a mismatch.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            for (int c = 0; c < 4; ++c) {
                ASSERT_NEAR(got[i][c], want[i][c], 0.5f / 255.0f)
                    << "texel " << i << " channel " << c;
            }
        }
    }

    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<GuestArrayCache> cache;
    VulkanTest::TexelReadLayout read_layout;
    std::vector<vk::Pipeline> pipelines;
    std::vector<std::unique_ptr<VideoCore::Buffer>> outputs;
};

TEST_F(TextureCachePicturesTest, RenderTargetThenTextureOfAnotherFormatSeesTheGpuWrites) {
    ImageRequest target =
        Request(Info(0, vk::Format::eR8G8B8A8Unorm, 8), ImageBindKind::RenderTarget);
    const ImageId id = cache->FindImage(target);
    // FindImage only picks the image; this call readies it as a render target, and it comes before
    // the GPU writes, as a real draw would have it.
    cache->FindRenderTarget(id, target);
    runtime->ClearImage(&cache->ImageAt(id), {0, 0, 1, 1},
                        vk::ClearValue{vk::ClearColorValue{std::array{0.25f, 0.5f, 0.75f, 1.0f}}});

    ImageRequest texture = Request(Info(0, vk::Format::eB8G8R8A8Unorm, 8), ImageBindKind::Texture);
    ASSERT_EQ(cache->FindImage(texture), id) << "a compatible format reuses the target";
    const VideoCore::ImageView& view = cache->FindTexture(id, texture, nullptr, true);
    // Read as BGRA, the red and blue channels trade places.
    const Texel swapped{191 / 255.0f, 128 / 255.0f, 64 / 255.0f, 1.0f};
    // The clear stores bytes 64, 128, 191 and 255 (0.25 * 255 = 63.75 rounds to 64). The BGRA view
    // takes red from the third byte, so 191 comes first.
    ExpectNear(Read(id, view, 8, 8), std::vector<Texel>(64, swapped));
}

TEST_F(TextureCachePicturesTest, ATargetReplacedByAnotherPitchLeavesItsTexelsInGuestMemory) {
    const uint64_t offset = 4 * kMiB;
    ImageRequest target =
        Request(Info(offset, vk::Format::eR8G8B8A8Unorm, 8), ImageBindKind::RenderTarget);
    const ImageId id = cache->FindImage(target);
    cache->FindRenderTarget(id, target);
    runtime->ClearImage(&cache->ImageAt(id), {0, 0, 1, 1},
                        vk::ClearValue{vk::ClearColorValue{std::array{0.25f, 0.5f, 0.75f, 1.0f}}});
    const uint32_t pitch = cache->ImageAt(id).info.mips[0].pitch;
    // A copy from before the write-back, against which the padding between the rows is checked.
    const std::vector<uint8_t> before = cache->guest;
    cache->tick_offset = 1000; // long unused: the overlap may free it

    // Twice the pitch and half the rows: 2 * pitch * 4 texels cover the same bytes as the target's
    // pitch * 8. The address matches but the row layout does not, so the target cannot be reused.
    ImageInfo wide = Info(offset, vk::Format::eR8G8B8A8Unorm, 8);
    wide.width = 2 * pitch;
    wide.height = 4;
    wide.pitch = 2 * pitch;
    wide.UpdateSize();
    ImageRequest request = Request(wide, ImageBindKind::Texture);
    const ImageId other = cache->FindImage(request);
    ASSERT_NE(other, id);
    // The target counted as unused for 1000 ticks, so the overlap drops it. Its texels survive
    // only because they were written back first.
    EXPECT_FALSE(cache->ImageAt(id).flags & VideoCore::Registered);
    // The target's rows hold the cleared texels; the padding between them is untouched.
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < pitch; ++x) {
            const uint64_t at = offset + (uint64_t{y} * pitch + x) * 4;
            // Columns 0 to 7 are the visible target and hold the clear colour in bytes; columns
            // from 8 up to the pitch are padding and keep their old bytes.
            const std::array<uint8_t, 4> want =
                x < 8 ? std::array<uint8_t, 4>{64, 128, 191, 255}
                      : std::array<uint8_t, 4>{before[at], before[at + 1], before[at + 2],
                                               before[at + 3]};
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(cache->guest[at + c], want[c]) << x << "," << y << " channel " << c;
            }
        }
    }
    // The new image is made from those bytes.
    const VideoCore::ImageView& view = cache->FindTexture(other, request, nullptr, true);
    // Row 0 of the wide image begins with row 0 of the old target, so its first eight texels carry
    // the clear colour.
    ExpectNear(Read(other, view, 8, 1), std::vector<Texel>(8, {64 / 255.0f, 128 / 255.0f,
                                                                191 / 255.0f, 1.0f}));
}

TEST_F(TextureCachePicturesTest, DepthTargetLaterSampledSeesTheClearedDepth) {
    ImageRequest depth = Request(Info(kMiB, vk::Format::eD32Sfloat, 8), ImageBindKind::DepthTarget);
    const ImageId id = cache->FindImage(depth);
    cache->FindDepthTarget(id, depth);
    VideoCore::Image& image = cache->ImageAt(id);
    // The clear is recorded by hand, so the image is first moved to the layout the command names.
    // Going through the runtime keeps its idea of the layout right for the later transition in
    // Read.
    runtime->TransitionImage(&image, vk::ImageLayout::eTransferDstOptimal,
                             VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    runtime->FlushBarriers();
    scheduler->Record([handle = image.Handle()](vk::CommandBuffer cmd) {
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
        cmd.clearDepthStencilImage(handle, vk::ImageLayout::eTransferDstOptimal,
                                   vk::ClearDepthStencilValue{0.25f, 0}, range);
    });

    ImageRequest texture = Request(Info(kMiB, vk::Format::eD32Sfloat, 8), ImageBindKind::Texture);
    ASSERT_EQ(cache->FindImage(texture), id);
    const VideoCore::ImageView& view = cache->FindTexture(id, texture, nullptr, true);
    for (const Texel& texel : Read(id, view, 8, 8)) {
        // 0.25 is exact in a 32-bit float, so the comparison needs no tolerance.
        ASSERT_EQ(texel[0], 0.25f);
    }
}

TEST_F(TextureCachePicturesTest, MipAndLayerViewsOfArraysAndCubesReadTheirGuestBytes) {
    // Arrays and cubes are layered 2D images; a cube has six layers per cube.
    struct Case {
        const char* name;
        uint32_t layers;
        uint32_t levels;
        uint32_t mip;
        uint32_t layer;
    } const cases[] = {
        {"array, mip 1 layer 2", 4, 3, 1, 2},
        {"array, mip 0 layer 3", 4, 3, 0, 3},
        {"cube, face 4 of mip 2", 6, 3, 2, 4},
    };
    uint64_t offset = 2 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The full image is looked up first; the smaller request made from one of its mips and
        // layers must then resolve to it.
        const ImageInfo whole = Info(offset, vk::Format::eR8G8B8A8Unorm, 16, c.layers, c.levels);
        ImageRequest whole_request = Request(whole, ImageBindKind::Texture);
        const ImageId id = cache->FindImage(whole_request);
        const VideoCore::MipLayout& mip = whole.mips[c.mip];
        // Each mip halves the side: 16, 8, 4. Mip 2 of the cube is therefore 4x4.
        const uint32_t side = 16 >> c.mip;
        ImageInfo part = Info(0, vk::Format::eR8G8B8A8Unorm, side);
        // A small image described alone could get a different pitch, so the pitch of the mip
        // inside the whole image is put in its place.
        part.pitch = mip.pitch;
        part.UpdateSize();
        // A mip's size covers all its layers, so one layer is that size divided by their count.
        // This replaces what UpdateSize worked out for a separate image.
        part.guest_size = mip.size / c.layers;
        part.mips[0].size = part.guest_size;
        // Layers of a mip follow one another: layer 2 of mip 1 starts at the mip's offset plus two
        // layer sizes.
        part.guest_address = whole.guest_address + mip.offset + uint64_t{c.layer} * part.guest_size;
        ImageRequest request = Request(part, ImageBindKind::Texture);
        ASSERT_EQ(cache->FindImage(request), id);
        // FindImage has turned the address into a position in the whole image and written it into
        // the request; FindTexture then makes the view from that range.
        EXPECT_EQ(request.view.range.base_level, c.mip);
        EXPECT_EQ(request.view.range.base_layer, c.layer);
        const VideoCore::ImageView& view = cache->FindTexture(id, request, nullptr, true);
        ExpectNear(Read(id, view, side, side),
                   GuestTexels(part.guest_address - kBase, side, side, mip.pitch));
        offset += kMiB;
    }
}

TEST_F(TextureCachePicturesTest, AGpuWrittenImageFoundByRangeTilesItsTexelsIntoTheGuestLayout) {
    struct Case {
        const char* name;
        AmdGpu::TileMode mode;
    } const cases[] = {
        {"linear", AmdGpu::TileMode::DisplayLinearAligned},
        {"1D thin micro tiles", static_cast<AmdGpu::TileMode>(8)},
        {"2D thin macro tiles", static_cast<AmdGpu::TileMode>(13)},
    };
    constexpr uint32_t kWidth = 32;
    constexpr uint32_t kHeight = 16;
    uint64_t offset = 5 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = TileReference::TiledImageInfo(c.mode, vk::Format::eR8G8B8A8Unorm, 32,
                                                       kWidth, kHeight, 1, 1);
        // TiledImageInfo describes a tiled image, so for the linear case the flag is cleared and
        // the sizes are worked out again.
        if (c.mode == AmdGpu::TileMode::DisplayLinearAligned) {
            info.flags &= ~VideoCore::Tiled;
            info.UpdateSize();
        }
        info.guest_address = kBase + offset;
        ImageRequest target = Request(info, ImageBindKind::RenderTarget);
        const ImageId id = cache->FindImage(target);
        cache->FindRenderTarget(id, target);

        // The GPU writes texels of their own, in rows of the guest pitch.
        const VideoCore::MipLayout mip = info.mips[0];
        const uint64_t linear_size = uint64_t{mip.pitch} * mip.height * 4;
        const auto [written, region] = WriteTexels(id, kWidth, kHeight, 5, 7);

        // Finds the image by its address range alone, as a reader of guest memory would, without a
        // description of it.
        ASSERT_EQ(cache->FindImageFromRange(info.guest_address, info.guest_size, true), id.index);
        auto tiled = MakeBuffer(info.guest_size);
        vk::BufferImageCopy copy = region;
        // Tiles into a separate buffer, so the result can be compared without touching the guest
        // array. The copy of the region leaves the original as it was.
        cache->TileImage(id.index, {&copy, 1}, tiled.get(), 0);
        // Finishing the work is not enough for the host to see it: the shader or copy writes also
        // need a barrier to host reads.
        scheduler->Record([](vk::CommandBuffer cmd) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler->Finish();
        tiled->Invalidate(0, VK_WHOLE_SIZE);

        const std::span<const uint8_t> linear = written->MappedData();
        const std::span<const uint8_t> guest = tiled->MappedData();
        // A chunk pairs a byte position in the linear rows with the position of the same bytes in
        // the tiled layout.
        std::vector<TileReference::Chunk> chunks;
        if (info.IsTiled()) {
            chunks = TileReference::Chunks(info, 1);
        } else {
            // The guest layout of a linear image is the pitch-wide rows themselves.
            chunks.push_back({0, 0, static_cast<uint32_t>(linear_size)});
        }
        size_t checked = 0;
        for (const TileReference::Chunk& chunk : chunks) {
            for (uint32_t b = 0; b < chunk.bytes; b += 4) {
                // Back from a byte position to a column and a row: with a pitch of 32, texel 70 is
                // column 6 of row 2.
                const uint64_t texel = (chunk.linear + b) / 4;
                if (texel % mip.pitch >= kWidth || texel / mip.pitch >= kHeight) {
                    continue; // padding the GPU never wrote
                }
                ASSERT_EQ(std::memcmp(guest.data() + chunk.tiled + b,
                                      linear.data() + chunk.linear + b, 4),
                          0)
                    << "texel " << texel;
                ++checked;
            }
        }
        // Guards against chunks that miss part of the picture: 32 * 16 = 512 texels must have been
        // compared.
        EXPECT_EQ(checked, uint64_t{kWidth} * kHeight);
        offset += kMiB;
    }
}

// The GPU writes a tiled image; before it is 33 ticks old a texture of another pitch is asked
// for at the same address, in the same submission or the next. The texture is made from guest
// bytes that hold the GPU's texels, and the guest bytes that are not the written image's
// elements are as they were.
TEST_F(TextureCachePicturesTest, ATextureOfAnotherPitchOverAJustWrittenImageSeesTheGpuTexels) {
    struct Case {
        const char* name;
        AmdGpu::TileMode mode;
        bool next_submission;
    } const cases[] = {
        {"1D thin, same submission", static_cast<AmdGpu::TileMode>(8), false},
        {"1D thin, next submission", static_cast<AmdGpu::TileMode>(8), true},
        {"2D thin, same submission", static_cast<AmdGpu::TileMode>(13), false},
        {"2D thin, next submission", static_cast<AmdGpu::TileMode>(13), true},
    };
    // Odd sides: the written image has row and column padding in its footprint.
    constexpr uint32_t kWidth = 13;
    // With 13x11 visible texels, the comparison also covers the padding, which must keep its guest
    // bytes.
    constexpr uint32_t kHeight = 11;
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo written_info = TileReference::TiledImageInfo(
            c.mode, vk::Format::eR8G8B8A8Unorm, 32, kWidth, kHeight, 1, 1);
        written_info.guest_address = kBase + offset;
        ImageRequest storage = Request(written_info, ImageBindKind::Storage);
        const ImageId id = cache->FindImage(storage);
        // Binding the image as storage comes before the write, as a dispatch that writes it would
        // do.
        cache->FindTexture(id, storage, nullptr, true);
        // The GPU's texels, in rows of the guest pitch.
        const VideoCore::MipLayout mip = written_info.mips[0];
        const auto [texels, region] = WriteTexels(id, kWidth, kHeight, 3, 6);
        // Submitting here puts the write in an earlier submission than the texture lookup;
        // otherwise both share one command stream and the write-back has to be ordered within it.
        if (c.next_submission) {
            Vulkan::SubmitInfo submit{};
            scheduler->Flush(submit);
        }

        // Guest memory once the written image is back in it: its elements carry the GPU's texels.
        std::vector<uint8_t> want_guest = cache->guest;
        for (const TileReference::Chunk& chunk : TileReference::Chunks(written_info, 1)) {
            const uint64_t texel = chunk.linear / 4;
            // Each chunk is placed by its first texel. Chunks that start in the padding are left
            // out, so there the expected bytes stay those of the old guest memory.
            if (texel % mip.pitch < kWidth && texel / mip.pitch < kHeight) {
                std::memcpy(want_guest.data() + offset + chunk.tiled,
                            texels->MappedData().data() + chunk.linear, chunk.bytes);
            }
        }

        // Twice the pitch and eight rows at the same address and in the same tile mode. The bytes
        // overlap, but each row covers other texels, so a separate image is needed.
        ImageInfo other = TileReference::TiledImageInfo(c.mode, vk::Format::eR8G8B8A8Unorm, 32,
                                                        2 * mip.pitch, 8, 1, 1);
        other.guest_address = written_info.guest_address;
        ASSERT_NE(other.mips[0].pitch, mip.pitch);
        ImageRequest texture = Request(other, ImageBindKind::Texture);
        const ImageId other_id = cache->FindImage(texture);
        ASSERT_NE(other_id, id);
        // In contrast to the long-unused target above, this image was used a moment ago, so it
        // stays registered beside the new one.
        EXPECT_TRUE(cache->ImageAt(id).flags & VideoCore::Registered)
            << "a just-used image is kept";
        const VideoCore::ImageView& view = cache->FindTexture(other_id, texture, nullptr, true);
        const std::vector<Texel> got = Read(other_id, view, other.width, other.height);

        size_t guest_changed = 0;
        // Compares the full 8 MiB, so a stray write far from the image counts too. Summing the
        // differences gives one failure instead of one per byte.
        for (size_t i = 0; i < want_guest.size(); ++i) {
            guest_changed += cache->guest[i] != want_guest[i];
        }
        EXPECT_EQ(guest_changed, 0u) << "guest bytes differ from the written-back picture";
        const std::vector<uint8_t> want_guest_part(want_guest.begin() + offset,
                                                   want_guest.begin() + offset +
                                                       other.guest_size);
        // The expected picture is detiled on the CPU from the expected guest bytes, with the new
        // image's layout, so it does not depend on the GPU path under test.
        const std::vector<uint8_t> linear = TileReference::Detile(other, 1, want_guest_part);
        std::vector<Texel> want;
        for (uint32_t y = 0; y < other.height; ++y) {
            for (uint32_t x = 0; x < other.width; ++x) {
                const uint8_t* p = linear.data() + (uint64_t{y} * other.mips[0].pitch + x) * 4;
                want.push_back({p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f});
            }
        }
        ExpectNear(got, want);
        // The next case starts a MiB further on, where no image of an earlier case lies.
        offset += kMiB;
    }
}

} // namespace lookup_pictures_test
