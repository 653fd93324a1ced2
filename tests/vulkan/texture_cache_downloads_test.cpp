// Image downloads on lavapipe: images the GPU wrote (a compute shader's stores, a clear of a
// render target) come back into guest memory at the end of a submission, at once or as deferred
// readbacks, in the guest layout; and raw dumps of cached images. Guest memory is a host array;
// every expected byte is computed on the CPU.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "spirv_builder/module.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/image_diagnostics.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace downloads_test {

using VideoCore::ImageBindKind;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::ImageRequest;

// Guest addresses start at 4 GiB, beyond 32 bits, so an address cut to 32 bits would fall outside
// the array. Offset 0x50000 becomes 0x100050000, as the image report test prints it.
constexpr uint64_t kBase = 1ull << 32;
// 8 MiB, used both as the size of the guest array and as the range the page manager tracks.
constexpr uint64_t kRange = 8ull << 20;

// Guest memory is the fixture's array: uploads read it, downloads write it.
class GuestArrayCache : public VideoCore::TextureCache {
public:
    // The guest array is held by reference: downloads land in the fixture's own vector, where the
    // tests compare them.
    GuestArrayCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler,
                    Vulkan::Runtime& runtime_, VideoCore::StreamBuffer& stream,
                    VideoCore::PageManager& pages, std::vector<uint8_t>& guest_)
        : TextureCache(instance_, scheduler, runtime_, stream, pages), guest(guest_),
          instance(instance_), runtime(runtime_) {}

    std::vector<uint8_t>& guest;
    // Counts the writes per start address. Looking up an address with [] adds an entry of 0, so a
    // test that checks the map's size must not index it first.
    std::map<uint64_t, int> downloads;
    // Keeps each upload's buffer until the cache is destroyed, because the recorded copy reads it
    // after the upload function has returned.
    std::vector<std::unique_ptr<VideoCore::Buffer>> staging;

protected:
    // Copies the image's whole guest range into a new host-visible buffer and records the copies
    // from there, so their buffer offsets count from the image's first guest byte.
    void UploadImageBytes(VideoCore::Image& image,
                          std::span<vk::BufferImageCopy> copies) override {
        const uint64_t size = image.info.guest_size;
        staging.push_back(std::make_unique<VideoCore::Buffer>(instance, 0, size,
                                                              VideoCore::MemoryUsage::HostCached));
        VideoCore::Buffer& buffer = *staging.back();
        ReadGuestMemory(image.info.guest_address, buffer.MappedData().first(size));
        // Cached host memory need not be coherent, so the written bytes are flushed before the GPU
        // reads them.
        buffer.Flush(0, VK_WHOLE_SIZE);
        runtime.UploadImage(&image, &buffer, copies);
        // Guest memory and image agree once the copy is recorded, so the dirty bits are dropped
        // here.
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // A constant hash makes any two hashes compare equal, so no test can notice a guest change
    // through hashing.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 0; }
    // The range must lie inside the array, since the offset is simply the address less kBase:
    // 0x100010000 writes from byte 0x10000. The call is counted before the copy, and true reports
    // the bytes as written.
    bool WriteDownloadedBytes(uint64_t address, std::span<const uint8_t> bytes) override {
        ++downloads[address];
        std::memcpy(guest.data() + (address - kBase), bytes.data(), bytes.size());
        return true;
    }
    uint64_t MappedBytes(uint64_t address, uint64_t size) const override {
        // A range that runs past the end is cut: 8 KiB starting 4 KiB before the end gives 4 KiB,
        // and an address outside the array gives 0.
        return VulkanTest::MappedBytesIn(kBase, kBase + guest.size(), address, size);
    }
    void ReadGuestMemory(uint64_t address, std::span<uint8_t> bytes) const override {
        // The lower bound is tested first so that the subtraction cannot wrap. A range that is
        // only partly inside the array is not read in part: all of it comes back as zeros.
        if (address >= kBase && address - kBase + bytes.size() <= guest.size()) {
            std::memcpy(bytes.data(), guest.data() + (address - kBase), bytes.size());
        } else {
            std::fill(bytes.begin(), bytes.end(), uint8_t{0});
        }
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Runtime& runtime;
};

// Invocation (x, y, z) stores StoredWord(x, y, z) into texel (x, y) of layer or slice z of an
// R32 uint storage image.
uint32_t StoredWord(uint32_t x, uint32_t y, uint32_t z) {
    // Texel (3, 2) of slice 1 gets 0x02000000 + 0x2000 + 4 = 0x02002004. While x stays below 4095
    // and y below 4096 the three parts do not overlap, so a wrong word shows which texel it came
    // from. The added ones keep the slice and column parts from being zero.
    return 0x01000000u * (z + 1) + (y << 12) + x + 1;
}

// Builds the shader that performs StoredWord on the GPU; the two formulas must be changed
// together.
std::vector<uint32_t> ImageWriterSpirv(bool volume) {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id ivec3 = m.OpTypeVector(s32_type, 3);
    const Id uvec4 = m.OpTypeVector(u32_type, 4);
    const auto c = [&](uint32_t v) { return m.OpConstant(u32_type, SpirvBuilder::u32{v}); };
    // The image is either 3D or a 2D array, and both take a three-part coordinate, so one shader
    // body serves the two. The 2 declares a storage image, and the named format has to match the
    // R32 uint view bound to it.
    const Id image_type = m.OpTypeImage(u32_type, volume ? spv::Dim3D : spv::Dim2D, 0, !volume,
                                        false, 2, spv::ImageFormatR32ui);
    const Id image = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, image_type),
        spv::StorageClassUniformConstant);
    m.OpDecorate(image, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(image, spv::DecorationBinding, {0u});
    const Id invocation = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                              spv::StorageClassInput);
    m.OpDecorate(invocation, spv::DecorationBuiltIn,
                 {static_cast<uint32_t>(spv::BuiltInGlobalInvocationId)});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id id = m.OpLoad(uvec3, invocation);
    const Id x = m.OpCompositeExtract(u32_type, id, {0u});
    const Id y = m.OpCompositeExtract(u32_type, id, {1u});
    const Id z = m.OpCompositeExtract(u32_type, id, {2u});
    // Computes (z + 1) * 0x01000000 + (y << 12) + (x + 1), the same sum as StoredWord.
    const Id word = m.OpIAdd(
        u32_type,
        m.OpIAdd(u32_type, m.OpIMul(u32_type, m.OpIAdd(u32_type, z, c(1)), c(0x01000000u)),
                 m.OpShiftLeftLogical(u32_type, y, c(12))),
        m.OpIAdd(u32_type, x, c(1)));
    // The write takes four components, but a one-channel image keeps just the first. The
    // invocation id serves directly as the coordinate once it is cast to signed.
    m.OpImageWrite(m.OpLoad(image_type, image), m.OpBitcast(ivec3, id),
                   m.OpCompositeConstruct(uvec4, {word, c(0), c(0), c(0)}));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {image, invocation});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    return m.Assemble();
}

class TextureCacheDownloadsTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // The base set-up comes first, because the stream buffer and the cache are built on its
        // instance, scheduler and runtime.
        RuntimeTest::SetUpOnLavapipe();
        pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kBase, kRange});
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        for (size_t i = 0; i < guest.size(); ++i) {
            // Byte 0 is 0, byte 1 is 7 and byte 256 is 13. Without the second term the pattern
            // would repeat every 256 bytes, and data misplaced by that distance would still
            // compare equal.
            guest[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 13);
        }
        MakeCache();
    }
    void TearDownOnLavapipe() override {
        // Submitted work may still use the cache's images and staging buffers, so it is finished
        // first. The cache then goes before the stream buffer and page manager it refers to, and
        // the base tear-down, which destroys the runtime and instance, comes last.
        scheduler->Finish();
        cache.reset();
        stream.reset();
        pages.reset();
        // A variable left set would switch the next test in this process to deferred readbacks.
        unsetenv("DUSKREND_DEFERRED_READBACK");
        RuntimeTest::TearDownOnLavapipe();
    }
    void MakeCache() {
        // The old cache is destroyed before the new one is built; assignment alone would have both
        // alive for a moment on the same page manager. A test calls this again to get a cache that
        // sees a changed environment.
        cache.reset();
        cache = std::make_unique<GuestArrayCache>(*instance, *scheduler, *runtime, *stream,
                                                  pages->manager, guest);
    }

    static ImageInfo Info(uint64_t offset, vk::Format format, uint32_t width, uint32_t height,
                          uint32_t depth = 1, uint32_t layers = 1,
                          AmdGpu::ImageType type = AmdGpu::ImageType::Color2D) {
        ImageInfo info = VulkanTest::MakeImageInfo(format, type, width, height, depth, layers);
        // The offset counts from kBase. The address is set after the layout has been sized, which
        // does not depend on it.
        info.guest_address = kBase + offset;
        return info;
    }
    static ImageRequest Request(const ImageInfo& info, ImageBindKind kind) {
        ImageRequest request;
        request.info = info;
        request.kind = kind;
        // The view takes the image's own type and format, so a lookup asks for no reinterpretation
        // unless the test changes the request.
        request.view.type = info.type;
        request.view.format = info.pixel_format;
        return request;
    }
    // Binds the image as a storage texture (queueing its download) and lets a compute shader
    // store StoredWord into every texel.
    ImageId WriteWithShader(const ImageInfo& info) {
        ImageRequest request = Request(info, ImageBindKind::Storage);
        const ImageId id = cache->FindImage(request);
        cache->FindTexture(id, request, nullptr, true);
        VideoCore::Image& image = cache->ImageAt(id);
        const bool volume = info.IsVolume();
        const vk::Device device = instance->GetDevice();
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageImage, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        auto [r1, set_layout] = device.createDescriptorSetLayout(
            {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
             .bindingCount = 1,
             .pBindings = &binding});
        EXPECT_EQ(r1, vk::Result::eSuccess);
        auto [r2, layout] =
            device.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &set_layout});
        EXPECT_EQ(r2, vk::Result::eSuccess);
        const vk::ShaderModule module = Vulkan::CompileSPV(ImageWriterSpirv(volume), device);
        auto [r3, pipeline] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = module,
                           .pName = "main"},
                 .layout = layout});
        EXPECT_EQ(r3, vk::Result::eSuccess);
        device.destroyShaderModule(module);
        // The view is made in R32 uint to fit the shader's declared format. Even a 2D image with
        // one layer gets an array view, because the shader declares an arrayed image.
        auto [r4, view] = device.createImageView(
            {.image = image.Handle(),
             .viewType = volume ? vk::ImageViewType::e3D : vk::ImageViewType::e2DArray,
             .format = vk::Format::eR32Uint,
             .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, info.layers}});
        EXPECT_EQ(r4, vk::Result::eSuccess);
        // The transition is only queued in the runtime. Flushing it before the dispatch is
        // recorded puts the barrier ahead of the shader's writes in the command stream.
        runtime->TransitionImage(&image, vk::ImageLayout::eGeneral,
                                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        runtime->FlushBarriers();
        const uint32_t slices = volume ? info.depth : info.layers;
        // The closure captures copies, since it may run on the recorder thread after this function
        // has returned. The descriptor structs are built inside it for the same reason: they point
        // at each other.
        scheduler->Record([=, width = info.width, height = info.height](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const vk::DescriptorImageInfo image_info{{}, view, vk::ImageLayout::eGeneral};
            const vk::WriteDescriptorSet write{.dstBinding = 0,
                                               .descriptorCount = 1,
                                               .descriptorType = vk::DescriptorType::eStorageImage,
                                               .pImageInfo = &image_info};
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, write);
            // The shader's local size is one, so this runs once per texel of each layer or slice.
            cmd.dispatch(width, height, slices);
        });
        // The dispatch has only been recorded so far and still needs these objects, so their
        // destruction is handed to the scheduler instead of being done here.
        scheduler->DeferOperation([device, pipeline, layout, set_layout, view] {
            device.destroyPipeline(pipeline);
            device.destroyPipelineLayout(layout);
            device.destroyDescriptorSetLayout(set_layout);
            device.destroyImageView(view);
        });
        return id;
    }
    // The guest bytes after a download of the shader's words: texels at the guest layout's
    // pitch and height, everything else as it was.
    std::vector<uint8_t> ExpectedAfterShader(const ImageInfo& info,
                                             const std::vector<uint8_t>& before) const {
        // Starting from the old bytes means that padding and all memory outside the image are
        // checked as well.
        std::vector<uint8_t> expected = before;
        const uint32_t pitch = info.mips[0].pitch;
        const uint32_t rows = info.mips[0].height;
        const uint32_t slices = info.IsVolume() ? info.depth : info.layers;
        for (uint32_t z = 0; z < slices; ++z) {
            for (uint32_t y = 0; y < info.height; ++y) {
                for (uint32_t x = 0; x < info.width; ++x) {
                    const uint32_t word = StoredWord(x, y, z);
                    // Slices are a padded height apart and rows a pitch apart. With a pitch of 24
                    // and 5 rows, texel (2, 1) of slice 1 lies ((1 * 5 + 1) * 24 + 2) * 4 = 584
                    // bytes into the image.
                    const uint64_t at = info.guest_address - kBase +
                                        ((uint64_t{z} * rows + y) * pitch + x) * 4;
                    std::memcpy(expected.data() + at, &word, 4);
                }
            }
        }
        return expected;
    }

    // Declared before the cache, which refers to it and can still write pending readbacks into it
    // while being destroyed.
    std::vector<uint8_t> guest = std::vector<uint8_t>(kRange);
    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<GuestArrayCache> cache;
};

TEST_F(TextureCacheDownloadsTest, ShaderWrittenLinearStorageImagesComeBackInTheGuestLayout) {
    // Widths below the aligned pitch leave padding columns, which keep the guest's bytes.
    struct Row {
        const char* name;
        uint32_t width, height, depth, layers;
        AmdGpu::ImageType type;
    } const rows[] = {
        {"2D", 16, 8, 1, 1, AmdGpu::ImageType::Color2D},
        {"2D padded", 20, 6, 1, 1, AmdGpu::ImageType::Color2D},
        {"2D array padded", 20, 5, 1, 3, AmdGpu::ImageType::Color2DArray},
        {"3D padded", 12, 4, 3, 1, AmdGpu::ImageType::Color3D},
    };
    uint64_t offset = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ImageInfo info =
            Info(offset, vk::Format::eR32Uint, r.width, r.height, r.depth, r.layers, r.type);
        // Each image gets its own 1 MiB, so the four fit the 8 MiB array without overlapping.
        offset += 0x100000;
        // The download covers the padded pitch and height, not just the visible texels.
        ASSERT_EQ(VideoCore::ImageDownloadSize(info),
                  uint64_t{info.mips[0].pitch} * info.mips[0].height * 4 * r.depth * r.layers);
        const std::vector<uint8_t> before = guest;
        WriteWithShader(info);
        EXPECT_EQ(guest, before) << "nothing before the end of the submission";
        cache->ProcessDownloadImages();
        // One write per image, not one per row or layer.
        EXPECT_EQ(cache->downloads[info.guest_address], 1);
        EXPECT_TRUE(guest == ExpectedAfterShader(info, before));
    }
}

TEST_F(TextureCacheDownloadsTest, ColourTargetsComeBackOnlyWithReadbackLinear) {
    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "readback_linear on" : "off");
        cache->SetReadbackLinear(linear);
        // The two passes use different addresses, so the second does not find the first one's
        // image.
        const ImageInfo info = Info(linear ? 0x10000 : 0x20000, vk::Format::eR8G8B8A8Unorm, 16, 4);
        ImageRequest request = Request(info, ImageBindKind::RenderTarget);
        const ImageId id = cache->FindImage(request);
        cache->FindRenderTarget(id, request);
        // Each channel is a multiple of 1/255, so the clear converts to exactly 0, 64, 128 and
        // 255.
        runtime->ClearImage(&cache->ImageAt(id), {0, 0, 1, 1},
                            vk::ClearValue{vk::ClearColorValue{
                                std::array{0.0f, 64.0f / 255.0f, 128.0f / 255.0f, 1.0f}}});
        const std::vector<uint8_t> before = guest;
        cache->ProcessDownloadImages();
        std::vector<uint8_t> expected = before;
        if (linear) {
            // The 16x4 image has no row padding, so its 64 texels are filled as one run.
            for (uint64_t i = 0; i < 16 * 4; ++i) {
                const uint8_t texel[4] = {0, 64, 128, 255};
                std::memcpy(expected.data() + 0x10000 + i * 4, texel, 4);
            }
        }
        EXPECT_TRUE(guest == expected);
        // The map lives through both passes: it is empty after the first, with the setting off,
        // and holds one address after the second.
        EXPECT_EQ(cache->downloads.size(), linear ? 1u : 0u);
    }
}

TEST_F(TextureCacheDownloadsTest, AnUnalignedPitchRoundTripsExactly) {
    // 100 texels of 32 bits: uploads lay rows 128 texels apart, and so must the download.
    const ImageInfo base = Info(0x40000, vk::Format::eR8G8B8A8Unorm, 100, 5);
    ImageInfo info = base;
    // MakeImageInfo has already replaced the pitch by the aligned one. Putting 100 back leaves a
    // description whose own pitch differs from that of its mip layout, the case under test.
    info.pitch = 100;
    info.UpdateSize();
    ASSERT_EQ(info.mips[0].pitch, 128u);
    const std::vector<uint8_t> before = guest;
    ImageRequest request = Request(info, ImageBindKind::Storage);
    const ImageId id = cache->FindImage(request);
    // Binding as storage queues the download although no shader writes, so the bytes that come
    // back are the uploaded ones. Rows laid 100 texels apart would put row 1 at byte 400 instead
    // of 512 and change guest memory.
    cache->FindTexture(id, request, nullptr, true);
    cache->ProcessDownloadImages();
    EXPECT_EQ(cache->downloads[info.guest_address], 1);
    EXPECT_TRUE(guest == before) << "every texel back where the upload took it from";
}

TEST_F(TextureCacheDownloadsTest, DeletedImagesAreNotDownloadedAndTwiceBoundOnesOnce) {
    struct Row {
        const char* name;
        bool release;
        int binds;
        int downloads;
    } const rows[] = {{"deleted before the drain", true, 1, 0}, {"bound twice", false, 2, 1}};
    uint64_t offset = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ImageInfo info = Info(offset, vk::Format::eR32Uint, 8, 8);
        offset += 0x10000;
        ImageRequest request = Request(info, ImageBindKind::Storage);
        const ImageId id = cache->FindImage(request);
        for (int i = 0; i < r.binds; ++i) {
            cache->FindTexture(id, request, nullptr, true);
        }
        if (r.release) {
            // The lock is held for the release alone; the block ends before the drain.
            VideoCore::TextureCache::CacheLock lock(*cache);
            cache->ReleaseImage(id);
        }
        const std::vector<uint8_t> before = guest;
        cache->ProcessDownloadImages();
        EXPECT_EQ(cache->downloads[info.guest_address], r.downloads);
        // A second drain must leave the count as it was, which shows that the first one consumed
        // the queued entry.
        cache->ProcessDownloadImages();
        EXPECT_EQ(cache->downloads[info.guest_address], r.downloads) << "the set was emptied";
    }
}

TEST_F(TextureCacheDownloadsTest, DeferredCopiesWaitInStagingUntilResolvedOrTheCacheEnds) {
    // The cache made in set-up was built without the variable, so another is made after setting
    // it. The assertion that follows confirms the setting took effect.
    setenv("DUSKREND_DEFERRED_READBACK", "1", 1);
    MakeCache();
    ASSERT_TRUE(cache->Readbacks().Settings().deferred);
    const ImageInfo first = Info(0x10000, vk::Format::eR32Uint, 16, 8);
    const ImageInfo second = Info(0x30000, vk::Format::eR32Uint, 20, 4);
    const std::vector<uint8_t> before = guest;
    WriteWithShader(first);
    WriteWithShader(second);
    cache->ProcessDownloadImages();
    // Two images were queued, and the generation stands at 2.
    EXPECT_EQ(cache->ReadbackGeneration(), 2u);
    EXPECT_TRUE(cache->IsReadbackPending(first.guest_address, 4));
    // This range lies between the two images and touches neither, so resolving it finds nothing to
    // write.
    const uint64_t middle = first.guest_address + first.guest_size + 0x1000;
    EXPECT_FALSE(cache->ResolveReadbacks(middle, 0x1000, true, VideoCore::ReadbackSource::CpuRead));
    // Asking for four bytes inside the first image brings all of it back, as the comparison over
    // its full guest size shows.
    EXPECT_TRUE(cache->ResolveReadbacks(first.guest_address + 64, 4, true,
                                        VideoCore::ReadbackSource::CpuRead));
    std::vector<uint8_t> expected = ExpectedAfterShader(first, before);
    EXPECT_EQ(cache->downloads[first.guest_address], 1);
    // Only the first image's bytes are compared, because the second may or may not have been
    // written by now.
    EXPECT_TRUE(std::equal(expected.begin() + 0x10000, expected.begin() + 0x10000 +
                                                           first.guest_size,
                           guest.begin() + 0x10000));
    // The second was queued with the first: its tick is complete, it stays until somebody
    // needs it or the cache ends.
    EXPECT_TRUE(cache->Readbacks().HasPending() || cache->downloads[second.guest_address] == 1);
    cache.reset();
    // Built on top of the first image's expected bytes, so both images have to be in place at the
    // end.
    expected = ExpectedAfterShader(second, expected);
    EXPECT_TRUE(guest == expected) << "the cache's end wrote every pending copy";
}

TEST_F(TextureCacheDownloadsTest, RawDumpsGoToTheDumpFolderWithTheirLayoutInTheName) {
    namespace fs = std::filesystem;
    const fs::path previous = fs::current_path();
    // The process id keeps test programs running side by side out of each other's folders. The
    // dump paths are relative, so the test moves into this folder and returns to the previous one
    // at the end.
    const fs::path work = fs::temp_directory_path() / ("rb_dump_" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);
    {
        // A plain file of this name makes the folder file/sub impossible to create, which the last
        // row uses to get a failed write.
        std::ofstream file(work / "file");
    }
    ImageInfo info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                               AmdGpu::ImageType::Color2D, 64, 32);
    // This address lies below kBase, outside the guest array, so a read of guest memory would give
    // zeros and not the cleared colour.
    info.guest_address = 0x10000;
    ASSERT_EQ(info.pitch, 64u);
    ImageId id;
    {
        VideoCore::TextureCache::CacheLock lock(*cache);
        // The image is inserted directly and its dirty bits are dropped, so its contents come from
        // the clear below and not from guest memory.
        id = cache->InsertImage(info);
        cache->ImageAt(id).flags &= ~VideoCore::Image::kDirtyBits;
    }
    runtime->ClearImage(&cache->ImageAt(id), {0, 0, 1, 1},
                        vk::ClearValue{vk::ClearColorValue{std::array{1.0f, 0.0f, 1.0f, 0.0f}}});
    // The name starts with the sequence number, which is reset for each row, then the tag given to
    // the dump and the address in hex. Further on come the size, the pitch of 64 and 37, Vulkan's
    // value for this format.
    const std::string name = "000_p000_10000_64x32_p64_b4_f37.raw";
    struct Row {
        const char* env; // null: unset
        std::string file;
        std::string line;
    } const rows[] = {
        {nullptr, "out/diag/" + name, "Diag: out/diag/" + name + "\n"},
        {"", "out/diag/" + name, "Diag: out/diag/" + name + "\n"},
        {"elsewhere/deep", "elsewhere/deep/" + name, "Diag: elsewhere/deep/" + name + "\n"},
        {"file/sub", "", "Diag: cannot write file/sub/" + name + "\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.env ? r.env : "unset");
        // Removing the folder keeps a file from an earlier row from passing for this row's.
        fs::remove_all(work / "out");
        if (r.env) {
            setenv("DUSKREND_DIAG_DIR", r.env, 1);
        } else {
            unsetenv("DUSKREND_DIAG_DIR");
        }
        // The sequence is reached through the class and not through one cache, so it is set back
        // to give each row number 000.
        VideoCore::TextureCache::DiagDumpSequence() = 0;
        testing::internal::CaptureStdout();
        cache->DiagDumpImage(id, "p000");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
        // A number is used up even in the row whose file cannot be written.
        EXPECT_EQ(VideoCore::TextureCache::DiagDumpSequence().load(), 1u);
        if (!r.file.empty()) {
            std::ifstream file(work / r.file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
            // 64 * 32 texels of 4 bytes make 8192, with no header before them.
            ASSERT_EQ(bytes.size(), 8192u);
            for (size_t i = 0; i < bytes.size(); i += 4) {
                ASSERT_EQ(static_cast<uint8_t>(bytes[i]), 255u) << i;
                ASSERT_EQ(static_cast<uint8_t>(bytes[i + 1]), 0u) << i;
                ASSERT_EQ(static_cast<uint8_t>(bytes[i + 2]), 255u) << i;
                ASSERT_EQ(static_cast<uint8_t>(bytes[i + 3]), 0u) << i;
            }
        }
    }
    // Depth and block-compressed images give no file, no line and take no number.
    unsetenv("DUSKREND_DIAG_DIR");
    fs::remove_all(work / "out");
    for (const vk::Format format : {vk::Format::eD32Sfloat, vk::Format::eBc1RgbaUnormBlock}) {
        ImageInfo other =
            VulkanTest::MakeImageInfo(format, AmdGpu::ImageType::Color2D, 16, 16);
        other.guest_address = 0x200000;
        ImageId other_id;
        {
            VideoCore::TextureCache::CacheLock lock(*cache);
            other_id = cache->InsertImage(other);
        }
        // Starting from 5 tells an untouched counter apart from one that was reset or advanced.
        VideoCore::TextureCache::DiagDumpSequence() = 5;
        testing::internal::CaptureStdout();
        cache->DiagDumpImage(other_id, "p001");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(VideoCore::TextureCache::DiagDumpSequence().load(), 5u);
        VideoCore::TextureCache::CacheLock lock(*cache);
        // The next format is inserted at the same address, so this image has to go first.
        cache->ReleaseImage(other_id);
    }
    // The folder was removed before the loop, so finding it here would mean that one of the
    // refused dumps had created it.
    EXPECT_FALSE(fs::exists(work / "out"));
    // The working directory belongs to the whole process, so it is restored for later tests before
    // the folder is deleted.
    fs::current_path(previous);
    fs::remove_all(work);
}

TEST_F(TextureCacheDownloadsTest, LookupsFillTheImageReportWithTheirReasonAndTheImageMet) {
    cache->SetImageStats(true);
    const ImageInfo unorm = Info(0x50000, vk::Format::eR8G8B8A8Unorm, 16, 16);
    ImageRequest first = Request(unorm, ImageBindKind::Texture);
    cache->FindImage(first);
    // Same address and size as the first request but another format, so this lookup meets a cached
    // image it cannot use as it is and creates a second one.
    ImageRequest second =
        Request(Info(0x50000, vk::Format::eR8G8B8A8Uint, 16, 16), ImageBindKind::Storage);
    second.allow_partial_view = 1;
    cache->FindImage(second, true);
    // Taken from the description, so the expected text does not depend on the tile mode's number.
    const auto tile = std::to_string(static_cast<uint32_t>(unorm.tile_mode));
    std::string report;
    {
        VideoCore::TextureCache::CacheLock lock(*cache);
        report = cache->Diagnostics().TakeReport();
    }
    // The first line has no cached image to name. The second gives its reason, then the number of
    // images cached there and the one it met.
    EXPECT_EQ(report, "Image creates: 2 in 5 s\n"
                      "  1 x 0x100050000 16x16 R8G8B8A8Unorm pitch 16 tile " + tile +
                          " as texture (sampled): nothing cached\n"
                          "  1 x 0x100050000 16x16 R8G8B8A8Uint pitch 16 tile " + tile +
                          " as storage: exact format (1 cached; was 0x100050000 16x16 "
                          "R8G8B8A8Unorm pitch 16 tile " + tile + ")\n"
                          "Partial height views: 0 in 5 s\n");
    cache->SetImageStats(false);
    // A new address forces a create, so a count of 0 cannot come from a lookup that merely found
    // an existing image. The two creates reported above are no longer counted either.
    ImageRequest third = Request(Info(0x60000, vk::Format::eR8G8B8A8Unorm, 8, 8),
                                 ImageBindKind::Texture);
    cache->FindImage(third);
    EXPECT_EQ(cache->Diagnostics().Creates(), 0u) << "nothing recorded without statistics";
}

} // namespace downloads_test
