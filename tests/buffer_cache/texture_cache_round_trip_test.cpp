// The texture cache over the runtime's guest memory and a real buffer cache on lavapipe: guest
// bytes in every tiled layout go through refresh (buffer for the image, detile, upload) and come
// back through tiling into an arena range unchanged; a CPU store on a watched page faults, marks
// the image, and the next refresh uploads the new bytes.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "runtime/startup/runtime_state.h"
#include "tests/video_core/tile_reference.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"

// A named namespace: the test program builds its files in one batch.
namespace texture_round_trip {

using AmdGpu::TileMode;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGuestBase = (1ull << 30) - 16 * kMiB;
constexpr uint64_t kGuestSize = 32 * kMiB;
// Images live in the first half, tiled copies go to the second.
constexpr uint64_t kImageAddr = kGuestBase + 2 * kMiB;
constexpr uint64_t kScratchAddr = kGuestBase + 20 * kMiB;

// The rasterizer's two caches.
struct Caches {
    VideoCore::BufferCache& buffer;
    TextureCache& texture;
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 7;
    for (uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

class TextureCacheRoundTripTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        static const bool installed = [] {
            install_fault_handler();
            return true;
        }();
        (void)installed;
        void* probe =
            mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kGuestBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kGuestBase << " is taken";
        }
        munmap(probe, kGuestSize);
        RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kGuestBase, kGuestBase + kGuestSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kGuestBase;
            ASSERT_EQ(map_guest_range(&placed, kGuestSize, kProtCpuRead | kProtCpuWrite, kMapFixed,
                                      0, RegionKind::Direct, 0, 0),
                      0u);
        }
        // The rasterizer takes the process's faults and the memory manager's notices, and
        // hears of the guest range as the memory manager replays existing mappings.
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<VideoCore::SignalImpl>(
                VideoCore::TrackedRange{kGuestBase, kGuestSize});
        };
        testing::internal::CaptureStderr();
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          &liverpool, std::move(options));
        testing::internal::GetCapturedStderr();
        page_manager = &rasterizer->GetPageManager();
        ASSERT_TRUE(page_manager->ReceiveProcessFaults());
        Core::ConnectGpuPageProtection();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        set_runtime_gpu_started();
        caches = std::make_unique<Caches>(
            Caches{rasterizer->GetBufferCache(), rasterizer->GetTextureCache()});
    }
    void TearDownOnLavapipe() override {
        duskrend_gpu_clear_fault_handlers_for_test();
        if (rasterizer) {
            scheduler->Finish();
            caches.reset();
            rasterizer.reset();
            liverpool.AttachRasterizer(nullptr);
        }
        RuntimeTest::TearDownOnLavapipe();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
        Core::MemoryManager::Instance().DetachForTest();
    }

    static uint8_t* Guest(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

    // Registers, watches and refreshes the image through the real upload path.
    ImageId Prepare(const ImageInfo& info) {
        TextureCache& cache = caches->texture;
        TextureCache::CacheLock lock(cache);
        const ImageId id = cache.InsertImage(info);
        if (id) {
            cache.RefreshImage(id);
            cache.TrackImage(id);
        }
        return id;
    }

    // The image tiled back into an arena range, copied to a host buffer.
    std::vector<uint8_t> TiledBack(ImageId id, const ImageInfo& info) {
        const auto [arena, offset] =
            caches->buffer.ObtainBuffer(kScratchAddr, info.guest_size, true);
        std::vector<vk::BufferImageCopy> copies;
        const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, info.levels);
        const uint32_t block = info.IsBlockCompressed() ? 4 : 1;
        uint64_t at = 0;
        for (uint32_t m = 0; m < info.levels; ++m) {
            copies.push_back({
                .bufferOffset = at,
                .bufferRowLength = params.mips[m].pitch * block,
                .bufferImageHeight = params.mips[m].height * block,
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, m, 0,
                                     info.IsVolume() ? 1 : info.layers},
                .imageExtent = {std::max(info.width >> m, 1u), std::max(info.height >> m, 1u),
                                info.IsVolume() ? std::max(info.depth >> m, 1u) : 1u},
            });
            at += params.mips[m].size;
        }
        caches->texture.TileImage(id.index, copies, arena, offset);
        return ArenaBytes(arena, offset, info.guest_size);
    }

    // The bytes of an arena range once the GPU work recorded so far is done.
    std::vector<uint8_t> ArenaBytes(VideoCore::Buffer* arena, uint64_t offset, uint64_t size) {
        auto host = MakeBuffer(size);
        runtime->FlushBarriers();
        scheduler->Record([](vk::CommandBuffer cmd) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask =
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            };
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        const vk::BufferCopy copy{offset, 0, size};
        runtime->CopyBuffer(arena, host.get(), std::span(&copy, 1));
        FinishForHost();
        host->Invalidate(0, VK_WHOLE_SIZE);
        return {host->MappedData().begin(), host->MappedData().begin() + size};
    }

    // Texel bytes of the guest layout that differ (padding is not carried by an image).
    static size_t DifferingTexels(const ImageInfo& info, const std::vector<uint8_t>& result,
                                  const std::vector<uint8_t>& expected) {
        if (!info.IsTiled()) {
            return DifferingRows(info, result, expected);
        }
        size_t differing = 0;
        const VideoCore::TilingInfo params = VideoCore::MakeTilingInfo(info, info.levels);
        const uint32_t element_bytes = info.bits_per_block / 8;
        for (const TileReference::Chunk& chunk : TileReference::Chunks(info, info.levels)) {
            uint64_t linear = chunk.linear;
            uint32_t m = 0;
            while (linear >= params.mips[m].size) {
                linear -= params.mips[m].size;
                ++m;
            }
            const uint64_t element = linear / element_bytes;
            const uint64_t p = params.mips[m].pitch, h = params.mips[m].height;
            const uint64_t x = element % p, y = (element / p) % h, slice = element / (p * h);
            const uint64_t slices =
                info.IsVolume() ? std::max(info.depth >> m, 1u) : uint64_t{info.layers};
            if (x < std::max(info.width >> m, 1u) && y < std::max(info.height >> m, 1u) &&
                slice < slices) {
                if (std::memcmp(result.data() + chunk.tiled, expected.data() + chunk.tiled,
                                chunk.bytes) != 0) {
                    if (differing == 0) {
                        ADD_FAILURE() << "first differing texels at tiled offset " << chunk.tiled
                                      << " (mip " << m << ", x " << x << ", y " << y
                                      << ", slice " << slice << "): got "
                                      << int{result[chunk.tiled]} << ", expected "
                                      << int{expected[chunk.tiled]};
                    }
                    ++differing;
                }
            }
        }
        return differing;
    }

    // Rows of an untiled image: each mip's slices of `height` rows of `pitch` elements.
    static size_t DifferingRows(const ImageInfo& info, const std::vector<uint8_t>& result,
                                const std::vector<uint8_t>& expected) {
        size_t differing = 0;
        const uint32_t element_bytes = info.bits_per_block / 8;
        for (uint32_t m = 0; m < info.levels; ++m) {
            const VideoCore::MipLayout& mip = info.mips[m];
            const uint32_t width = std::max(info.width >> m, 1u);
            const uint32_t rows = std::max(info.height >> m, 1u);
            const uint32_t slices = info.IsVolume() ? std::max(info.depth >> m, 1u) : info.layers;
            for (uint32_t slice = 0; slice < slices; ++slice) {
                for (uint32_t y = 0; y < rows; ++y) {
                    const uint64_t at =
                        mip.offset + (uint64_t{slice} * mip.height + y) * mip.pitch * element_bytes;
                    if (std::memcmp(result.data() + at, expected.data() + at,
                                    uint64_t{width} * element_bytes) != 0) {
                        if (differing == 0) {
                            ADD_FAILURE() << "first differing row: mip " << m << ", slice "
                                          << slice << ", y " << y;
                        }
                        ++differing;
                    }
                }
            }
        }
        return differing;
    }

    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    VideoCore::PageManager* page_manager = nullptr;
    std::unique_ptr<Caches> caches;
};

struct RoundTripCase {
    TileMode mode;
    vk::Format format;
};

std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> cases;
    // Every layout the tile manager converts, and the untiled one, in one 32-bit format.
    for (uint32_t index = 0; index < 27; ++index) {
        cases.push_back({static_cast<TileMode>(index), vk::Format::eR8G8B8A8Unorm});
    }
    // A table of formats of other widths.
    for (const vk::Format format :
         {vk::Format::eR8Unorm, vk::Format::eR8G8Unorm, vk::Format::eR16G16B16A16Sfloat,
          vk::Format::eR32G32Sfloat, vk::Format::eR32G32B32A32Sfloat,
          vk::Format::eB10G11R11UfloatPack32}) {
        cases.push_back({TileMode::Thin1DThin, format});
        cases.push_back({TileMode::Thin2DThin, format});
    }
    return cases;
}

TEST_F(TextureCacheRoundTripTest, GuestBytesSurviveRefreshAndTilingBack) {
    for (const RoundTripCase& c : RoundTripCases()) {
        SCOPED_TRACE(fmt::format("{} {}", AmdGpu::NameOf(c.mode), vk::to_string(c.format)));
        const uint32_t bits = vk::blockSize(c.format) * 8;
        const bool thick = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(c.mode)) > 1;
        ImageInfo info =
            TileReference::TiledImageInfo(c.mode, c.format, bits, 20, 12, thick ? 4 : 2, 2);
        info.guest_address = kImageAddr;
        if (c.mode == TileMode::DisplayLinearAligned) {
            // A linear guest image is not tiled: no conversion on either way.
            info.flags &= ~VideoCore::Tiled;
        }
        ASSERT_NE(info.guest_size, 0u);
        const std::vector<uint8_t> guest = Pattern(info.guest_size, bits + 3);
        std::memcpy(Guest(kImageAddr), guest.data(), guest.size());
        const ImageId id = Prepare(info);
        ASSERT_TRUE(id);
        EXPECT_EQ(caches->texture.ImageAt(id).flags & VideoCore::Image::kDirtyBits, 0u);
        EXPECT_EQ(DifferingTexels(info, TiledBack(id, info), guest), 0u);
        TextureCache::CacheLock lock(caches->texture);
        caches->texture.ReleaseImage(id);
    }
}

TEST_F(TextureCacheRoundTripTest, ABufferObtainedWithImageSyncHoldsTheGpuTexelsInTheGuestTiling) {
    struct Case {
        const char* name;
        TileMode mode;
        uint32_t layers;
        uint32_t levels;
        bool gpu_written;
        bool first_part = false; // the buffer covers only the first three quarters
    } const cases[] = {
        {"linear", TileMode::DisplayLinearAligned, 1, 1, true},
        {"linear array with mips", TileMode::DisplayLinearAligned, 2, 3, true},
        {"1D thin micro tiles, array with mips", TileMode::Thin1DThin, 2, 3, true},
        {"2D thin macro tiles", TileMode::Thin2DThin, 1, 1, true},
        {"2D thin macro tiles with mips", TileMode::Thin2DThin, 1, 2, true},
        {"2D thin macro tiles with mips, a part", TileMode::Thin2DThin, 1, 3, true, true},
        {"1D thin micro tiles with mips, a part", TileMode::Thin1DThin, 1, 3, true, true},
        // Nothing to copy: the buffer keeps the guest bytes.
        {"not written by the GPU", TileMode::Thin1DThin, 1, 1, false},
    };
    // Large enough for an arena range rather than the stream buffer.
    constexpr uint32_t kWidth = 128;
    constexpr uint32_t kHeight = 64;
    uint64_t address = kImageAddr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = TileReference::TiledImageInfo(c.mode, vk::Format::eR8G8B8A8Unorm, 32,
                                                       kWidth, kHeight, c.layers, c.levels);
        if (c.mode == TileMode::DisplayLinearAligned) {
            info.flags &= ~VideoCore::Tiled;
            info.UpdateSize();
        }
        info.guest_address = address;
        address += 2 * kMiB;
        ASSERT_GT(info.guest_size, VideoCore::BufferCache::kMaxStreamRead);
        const std::vector<uint8_t> guest = Pattern(info.guest_size, c.levels * 16 + c.layers);
        std::memcpy(Guest(info.guest_address), guest.data(), guest.size());
        const ImageId id = Prepare(info);
        ASSERT_TRUE(id);

        // The GPU's texels, mip by mip, packed; and where each belongs in the linear layout
        // of rows of the guest pitch.
        const auto texel = [](uint32_t m, uint32_t layer, uint32_t x, uint32_t y) {
            return (0x9E3779B9u * (((m * 8 + layer) << 16) + y * 256 + x + 1)) ^ 0x5A5A0000u;
        };
        std::vector<uint32_t> packed;
        std::vector<uint8_t> linear(info.guest_size);
        // The linear bytes that are texels; the rest is padding of the guest layout.
        std::vector<bool> is_texel(info.guest_size);
        std::vector<vk::BufferImageCopy> regions;
        for (uint32_t m = 0; m < c.levels; ++m) {
            const uint32_t w = std::max(kWidth >> m, 1u), h = std::max(kHeight >> m, 1u);
            regions.push_back({.bufferOffset = packed.size() * 4,
                               .imageSubresource = {vk::ImageAspectFlagBits::eColor, m, 0,
                                                    c.layers},
                               .imageExtent = {w, h, 1}});
            const VideoCore::MipLayout& mip = info.mips[m];
            for (uint32_t layer = 0; layer < c.layers; ++layer) {
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint32_t value = texel(m, layer, x, y);
                        packed.push_back(value);
                        const uint64_t at =
                            mip.offset + ((uint64_t{layer} * mip.height + y) * mip.pitch + x) * 4;
                        std::memcpy(linear.data() + at, &value, 4);
                        std::fill_n(is_texel.begin() + at, 4, true);
                    }
                }
            }
        }
        if (c.gpu_written) {
            auto source = MakeBuffer(packed.size() * 4);
            std::memcpy(source->MappedData().data(), packed.data(), packed.size() * 4);
            source->Flush(0, VK_WHOLE_SIZE);
            runtime->UploadImage(&caches->texture.ImageAt(id), source.get(), regions);
            FinishForHost();
            // As a render-target or storage binding marks it.
            TextureCache::CacheLock lock(caches->texture);
            caches->texture.ImageAt(id).flags |= VideoCore::GpuModified;
        }

        // The CPU reference: the linear texels moved to their tiled places; every other byte
        // (row, height and mip padding) keeps the guest's.
        std::vector<uint8_t> expected = guest;
        if (c.gpu_written && info.IsTiled()) {
            for (const TileReference::Chunk& chunk : TileReference::Chunks(info, c.levels)) {
                for (uint32_t b = 0; b < chunk.bytes; ++b) {
                    if (is_texel[chunk.linear + b]) {
                        expected[chunk.tiled + b] = linear[chunk.linear + b];
                    }
                }
            }
        } else if (c.gpu_written) {
            for (size_t i = 0; i < linear.size(); ++i) {
                if (is_texel[i]) {
                    expected[i] = linear[i];
                }
            }
        }

        const uint32_t obtained =
            c.first_part ? (info.guest_size / 4 * 3) & ~255u : info.guest_size;
        ASSERT_GT(obtained, VideoCore::BufferCache::kMaxStreamRead);
        const auto [arena, offset] =
            caches->buffer.ObtainBuffer(info.guest_address, obtained, false, true);
        const std::vector<uint8_t> result = ArenaBytes(arena, offset, obtained);
        if (!c.first_part) {
            EXPECT_EQ(DifferingTexels(info, result, expected), 0u);
        }
        size_t differing_bytes = 0;
        for (size_t i = 0; i < result.size(); ++i) {
            differing_bytes += result[i] != expected[i];
        }
        EXPECT_EQ(differing_bytes, 0u) << "the texels are right: bytes outside them changed";
        EXPECT_EQ(caches->buffer.SynchronizeMemoryFromImage(arena, info.guest_address, obtained),
                  c.gpu_written);
        scheduler->Finish();
        TextureCache::CacheLock lock(caches->texture);
        caches->texture.ReleaseImage(id);
    }
}

TEST_F(TextureCacheRoundTripTest, AStoreOnAWatchedPageIsUploadedByTheNextRefresh) {
    ImageInfo info = TileReference::TiledImageInfo(TileMode::Thin1DThin,
                                                   vk::Format::eR8G8B8A8Unorm, 32, 64, 64, 1, 1);
    info.guest_address = kImageAddr;
    std::vector<uint8_t> guest = Pattern(info.guest_size, 11);
    std::memcpy(Guest(kImageAddr), guest.data(), guest.size());
    const ImageId id = Prepare(info);
    ASSERT_TRUE(id);
    ASSERT_NE(caches->texture.ImageAt(id).watch_begin, 0u);

    // A game thread's store faults on the watched page.
    constexpr uint32_t kStored = 0xA1B2C3D4;
    std::thread([&] {
        *reinterpret_cast<volatile uint32_t*>(kImageAddr + 256) = kStored;
    }).join();
    std::memcpy(guest.data() + 256, &kStored, 4);
    {
        VideoCore::Image& image = caches->texture.ImageAt(id);
        EXPECT_TRUE(image.flags & VideoCore::CpuModified);
        EXPECT_EQ(image.watch_begin, 0u);
    }
    {
        TextureCache::CacheLock lock(caches->texture);
        caches->texture.RefreshImage(id);
    }
    EXPECT_EQ(DifferingTexels(info, TiledBack(id, info), guest), 0u);
}

TEST_F(TextureCacheRoundTripTest, AFaultThatHashesAnImageReadsThroughTheHostView) {
    // An image over [page A + 0xF00, page B + 0x100), watched on page A only. A store on page A
    // releases that last watch, so the fault handler hashes the whole image while page B is
    // read-protected (as a pending readback leaves it): a hash read through the protected view
    // would fault again from inside the handler, under the cache's lock.
    constexpr uint64_t kPageA = kImageAddr;
    constexpr uint64_t kPageB = kImageAddr + 0x1000;
    ImageInfo info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                               AmdGpu::ImageType::Color2D, 8, 8);
    info.guest_address = kPageA + 0xF00;
    info.guest_size = 0x200;
    TextureCache& cache = caches->texture;
    ImageId id;
    {
        TextureCache::CacheLock lock(cache);
        id = cache.InsertImage(info);
        cache.TrackImage(id);
        cache.ReleaseWatchTail(id);
    }
    ASSERT_EQ(cache.ImageAt(id).watch_end, kPageB);
    page_manager->UpdatePageWatchers<true, false>(kPageB, 0x1000);
    std::promise<void> stored;
    std::future<void> done = stored.get_future();
    std::thread([&] {
        *reinterpret_cast<volatile uint32_t*>(kPageA + 0x10) = 7;
        stored.set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the faulting store did not finish";
        std::quick_exit(1);
    }
    page_manager->UpdatePageWatchers<false, false>(kPageB, 0x1000);
    const VideoCore::Image& image = cache.ImageAt(id);
    EXPECT_TRUE(image.flags & VideoCore::NeedsHashCheck);
    EXPECT_EQ(image.watch_begin, 0u);
    std::vector<uint8_t> bytes(info.guest_size);
    std::memcpy(bytes.data(), Guest(info.guest_address), bytes.size());
    EXPECT_EQ(image.hash, XXH3_64bits(bytes.data(), bytes.size()));
}

TEST_F(TextureCacheRoundTripTest, RuntimeWritesAndUnmapsReachTheCache) {
    ImageInfo info = TileReference::TiledImageInfo(TileMode::Thin1DThin,
                                                   vk::Format::eR8G8B8A8Unorm, 32, 64, 64, 1, 1);
    info.guest_address = kImageAddr;
    const ImageId id = Prepare(info);
    ASSERT_TRUE(id);
    Core::MemoryManager& memory = Core::MemoryManager::Instance();
    // A label of 8 bytes is no texture data; a longer write waits for the next submission.
    const std::vector<uint8_t> bytes(64, 0x5A);
    ASSERT_TRUE(memory.WriteMemory(kImageAddr + 512, bytes.data(), 8));
    ASSERT_TRUE(memory.WriteMemory(kImageAddr + 1024, bytes.data(), bytes.size()));
    EXPECT_FALSE(caches->texture.ImageAt(id).flags & VideoCore::CpuModified);
    caches->texture.OnSubmit();
    EXPECT_TRUE(caches->texture.ImageAt(id).flags & VideoCore::CpuModified);
    EXPECT_EQ(caches->texture.ImageAt(id).watch_begin, 0u);

    // The runtime's notice of an unmapped range releases the image.
    ::on_guest_memory_unmapped(kImageAddr, info.guest_size);
    EXPECT_FALSE(caches->texture.ImageAt(id).flags & VideoCore::Registered);
    EXPECT_TRUE(caches->texture.ImagesInRange(kImageAddr, info.guest_size).empty());
}

// A texel-buffer read remembers that no image or metadata starts at its range; what comes to
// start there later must be seen by the next read of the same range.
TEST_F(TextureCacheRoundTripTest, ATexelReadSeesMetadataThatCameAfterTheLastRead) {
    struct Case {
        const char* name;
        bool htile; // a depth target's HTile starts at the range between the reads
    } const cases[] = {
        {"nothing changed", false},
        {"a depth target's HTile came", true},
    };
    constexpr uint32_t kSize = 32 * 1024;
    uint64_t depth_address = kImageAddr;
    uint64_t read_address = kGuestBase + 24 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::ImageRequest request;
        request.info = VulkanTest::MakeImageInfo(vk::Format::eD32Sfloat,
                                                 AmdGpu::ImageType::Color2D, 16, 16);
        request.info.guest_address = depth_address;
        request.info.htile_address = read_address;
        request.kind = VideoCore::ImageBindKind::DepthTarget;
        request.view.format = vk::Format::eD32Sfloat;
        // Registered before the first read: only the binding's metadata comes between them.
        const ImageId depth = caches->texture.FindImage(request);
        ASSERT_TRUE(depth);
        const std::vector<uint8_t> guest = Pattern(kSize, c.htile ? 11 : 12);
        std::memcpy(Guest(read_address), guest.data(), kSize);

        const auto first = caches->buffer.ObtainBuffer(read_address, kSize, false, true);
        EXPECT_EQ(ArenaBytes(first.first, first.second, kSize), guest);
        if (c.htile) {
            caches->texture.FindDepthTarget(depth, request);
        }
        std::vector<uint8_t> expected = guest;
        if (c.htile) {
            // A read of HTile sees every tile expanded: the word 0xF.
            for (size_t i = 0; i < expected.size(); i += 4) {
                const uint32_t expanded = 0xF;
                std::memcpy(expected.data() + i, &expanded, 4);
            }
        }
        const auto second = caches->buffer.ObtainBuffer(read_address, kSize, false, true);
        EXPECT_EQ(ArenaBytes(second.first, second.second, kSize), expected);
        scheduler->Finish();
        TextureCache::CacheLock lock(caches->texture);
        caches->texture.ReleaseImage(depth);
        depth_address += 2 * kMiB;
        read_address += 1 * kMiB;
    }
}

} // namespace texture_round_trip
