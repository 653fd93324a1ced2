// Game threads resolve, query and cancel deferred image readbacks while the command processor's
// thread writes images, drains the download set into the readback queue and deletes images (the
// readback lock before the download set's). Afterwards guest memory holds every image's last
// GPU bytes.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/buffer_cache/buffer_cache_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/texture_cache/image_readbacks.h"

namespace {

using buffer_cache_test::kGuestBase;
using buffer_cache_test::kMiB;
using VideoCore::ImageId;
using VideoCore::ReadbackSource;
using VideoCore::TextureCache;

constexpr uint32_t kImages = 6;
// At four bytes per pixel an image is 16 * 16 * 4 = 1024 bytes, far below the 64 KiB stride, so no
// two images share a page.
constexpr uint32_t kSide = 16;
constexpr uint64_t kStride = 0x10000;

// Refreshes only mark the image current; downloads go to guest memory through the host view.
class ReadbackCache : public TextureCache {
public:
    using TextureCache::TextureCache;

protected:
    // Clearing the dirty bits without copying keeps guest memory out of the images: their contents
    // come from the clears alone.
    void UploadImageBytes(VideoCore::Image& image, std::span<vk::BufferImageCopy>) override {
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // A constant hash means guest memory never looks changed, so racing game threads cannot cause
    // a refresh through it.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 1; }
};

class ReadbackThreadsTest : public buffer_cache_test::BufferCacheTest {
protected:
    void SetUpOnLavapipe() override {
        BufferCacheTest::SetUpOnLavapipe();
        // The base set-up can leave no cache. Then textures stays null, and teardown checks for
        // that before using the command thread.
        if (!cache) {
            return;
        }
        // Set only around the construction, so the setting reaches this cache and does not leak
        // into other tests of the process.
        setenv("DUSKREND_DEFERRED_READBACK", "1", 1);
        textures = std::make_unique<ReadbackCache>(*instance, *scheduler, *runtime, &liverpool,
                                                   *cache, *page_manager);
        unsetenv("DUSKREND_DEFERRED_READBACK");
    }
    void TearDownOnLavapipe() override {
        if (textures) {
            // The cache is destroyed on the thread that used it, and before the base teardown,
            // because it refers to the base fixture's scheduler, runtime and page manager.
            OnCommandThread([&] { textures.reset(); });
        }
        BufferCacheTest::TearDownOnLavapipe();
    }
    AmdGpu::Liverpool* CommandProcessor() override { return &liverpool; }

    template <typename Fn>
    void OnCommandThread(Fn&& fn) {
        // Callers pass lambdas that capture locals by reference and go on to read what they did,
        // so the command has to be finished when this returns.
        liverpool.SendCommand(std::forward<Fn>(fn), true);
    }
    static uint64_t ImageAddress(uint32_t i) { return kGuestBase + 20 * kMiB + i * kStride; }
    // Built the same way each time, so that a later lookup for the same index describes the same
    // image at the same address.
    static VideoCore::ImageRequest Request(uint32_t i) {
        VideoCore::ImageRequest request;
        request.info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                 AmdGpu::ImageType::Color2D, kSide, kSide);
        request.info.guest_address = ImageAddress(i);
        request.kind = VideoCore::ImageBindKind::Storage;
        request.view.type = request.info.type;
        request.view.format = request.info.pixel_format;
        return request;
    }
    // On the command processor's thread: binds image i for writing and clears it to `value`.
    void WriteImage(uint32_t i, uint8_t value) {
        VideoCore::ImageRequest request = Request(i);
        const ImageId id = textures->FindImage(request);
        textures->FindTexture(id, request, nullptr, true);
        // All four channels get the same value, so every byte of the 8-bit image equals `value`:
        // 0xC3 is 195, cleared as 195/255 and stored as 195 again.
        const float v = value / 255.0f;
        runtime->ClearImage(&textures->ImageAt(id), {0, 0, 1, 1},
                            vk::ClearValue{vk::ClearColorValue{std::array{v, v, v, v}}});
    }

    // Declared before textures, which keeps its address, so it is destroyed after them.
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<ReadbackCache> textures;
};

TEST_F(ReadbackThreadsTest, GameThreadResolvesAgainstDrainsAndCancels) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> waited{0};
    const auto game = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        // Pairs with the release store below. Each thread finishes the call it is in and then
        // leaves.
        while (!done.load(std::memory_order_acquire)) {
            // Any byte of any image. Eight bytes from the last one run at most 7 past the image's
            // end, still far from the next image.
            const uint64_t at = ImageAddress(rng() % kImages) + rng() % (kSide * kSide * 4);
            switch (rng() % 5) {
            case 0:
                waited += textures->ResolveReadbacks(at, 8, false, ReadbackSource::CpuRead);
                break;
            case 1:
                waited += textures->ResolveReadbacks(at, 8, false, ReadbackSource::CpuWrite);
                break;
            case 2:
                (void)textures->IsReadbackPending(at, 8);
                (void)textures->ReadbackGeneration();
                break;
            case 3:
                // Drops pending bytes at an unpredictable moment, which is why guest memory is not
                // compared for the racing rounds, only for the last one.
                textures->CancelReadbacks(at, 4, false);
                break;
            default:
                (void)textures->Readbacks().HasPending();
                break;
            }
        }
    };
    std::vector<std::thread> games;
    for (uint32_t t = 0; t < 3; ++t) {
        games.emplace_back(game, 7 + t);
    }
    constexpr uint32_t kRounds = 30;
    for (uint32_t round = 1; round <= kRounds; ++round) {
        OnCommandThread([&, round] {
            for (uint32_t i = 0; i < kImages; ++i) {
                WriteImage(i, static_cast<uint8_t>(round));
            }
            // Drained in the same command as the writes, so all six images enter the queue while
            // the game threads are asking for them.
            textures->ProcessDownloadImages();
        });
        // Rounds 4, 8 and 12 delete images 4, 2 and 0, and the pattern then repeats. The next
        // round's WriteImage looks the deleted image up again.
        if (round % 4 == 0) {
            // A deletion cancels the image's readback exactly.
            OnCommandThread([&, round] {
                VideoCore::ImageRequest request = Request(round % kImages);
                const ImageId id = textures->FindImage(request);
                TextureCache::CacheLock lock(*textures);
                textures->ReleaseImage(id);
            });
        }
    }
    // The threads must be joined before the last round: a late cancel could otherwise drop bytes
    // that the comparison below expects.
    done.store(true, std::memory_order_release);
    for (std::thread& t : games) {
        t.join();
    }
    // Without this the test could pass with the game threads never having overlapped a pending
    // readback.
    EXPECT_GT(waited.load(), 0u) << "game threads met pending readbacks";
    // A last round without cancels: every image's last bytes reach guest memory.
    constexpr uint8_t kLast = 0xC3;
    OnCommandThread([&] {
        for (uint32_t i = 0; i < kImages; ++i) {
            WriteImage(i, kLast);
        }
        textures->ProcessDownloadImages();
        // Resolving each image's full 1024 bytes completes its copy before the command ends, so
        // the main thread can compare guest memory straight away.
        for (uint32_t i = 0; i < kImages; ++i) {
            textures->ResolveReadbacks(ImageAddress(i), kSide * kSide * 4, true,
                                       ReadbackSource::CpuRead);
        }
    });
    for (uint32_t i = 0; i < kImages; ++i) {
        EXPECT_EQ(GuestBytes(ImageAddress(i), kSide * kSide * 4),
                  std::vector<uint8_t>(kSide * kSide * 4, kLast))
            << i;
    }
}

} // namespace
