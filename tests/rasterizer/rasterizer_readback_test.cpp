// Deferred image readbacks meet real access faults: a GPU-written image queued at the end of a
// submission leaves its guest pages watched; a game thread's read faults, the wait runs on the
// command processor's thread, and the read sees the GPU's bytes (in stale mode the previous ones,
// until a write makes it wait).
#include <array>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "runtime/startup/runtime_state.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace rasterizer_readback_test {

constexpr uint64_t kMiB = 1024 * 1024;
// 0x40000000 - 0x1000000 = 0x3F000000, so the range ends at 0x41000000 and straddles the 1 GiB
// mark. The tests place their images in its first 256 KiB.
constexpr uint64_t kBase = (1ull << 30) - 16 * kMiB;
constexpr uint64_t kSize = 32 * kMiB;
// Differs from every byte of the texels the tests clear to, so old guest bytes can't pass for GPU
// output.
constexpr uint8_t kGuestFill = 0x11;

// Shared fixture for both readback modes. A derived fixture brings up the Vulkan runtime first and
// then calls SetUpWith, which dereferences the instance, scheduler and runtime.
class RasterizerReadbackTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpWith(bool stale) {
        // Both variables are set before the rasterizer is built; the assertions at the end of
        // setup confirm that its texture cache picked them up.
        setenv("DUSKREND_DEFERRED_READBACK", "1", 1);
        setenv("DUSKREND_STALE_READBACK", stale ? "1" : "0", 1);
        // A static initialiser runs once per process, so the handler is installed a single time
        // although this function runs for each test.
        static const bool installed = [] {
            install_fault_handler();
            return true;
        }();
        (void)installed;
        // MAP_FIXED_NOREPLACE refuses to displace an existing mapping. Comparing with the
        // requested address, not just MAP_FAILED, also catches a kernel that ignores the flag and
        // maps elsewhere.
        void* probe = mmap(reinterpret_cast<void*>(kBase), kSize, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kBase << " is taken";
        }
        // The probe only tests availability; it is released so that the guest mapping below can
        // take the same addresses.
        munmap(probe, kSize);
        guest_memory_reset_for_test(kBase, kBase + kSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kBase;
            ASSERT_EQ(map_guest_range(&placed, kSize, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                                      RegionKind::Direct, 0, 0),
                      0u);
        }
        // 256 KiB covers both test images, which start at offsets 0x10000 and 0x20000 and take 32
        // * 16 * 4 = 2048 bytes each. The fill comes before the rasterizer exists, so it can't
        // touch a page that is already being tracked.
        std::memset(reinterpret_cast<void*>(kBase), kGuestFill, 256 * 1024);
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<VideoCore::SignalImpl>(VideoCore::TrackedRange{kBase, kSize});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          &liverpool, std::move(options));
        ASSERT_TRUE(rasterizer->GetPageManager().ReceiveProcessFaults());
        Core::ConnectGpuPageProtection();
        // Clearing has to come before registering, or it would drop the handler that this test
        // needs.
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        set_runtime_gpu_started();
        ASSERT_TRUE(Textures().Readbacks().Settings().deferred);
        ASSERT_EQ(Textures().Readbacks().Settings().stale, stale);
    }
    void TearDownOnLavapipe() override {
        // Fault handlers go first, so no fault is routed to a rasterizer that is being destroyed.
        duskrend_gpu_clear_fault_handlers_for_test();
        // Null when setup skipped or failed before building it.
        if (rasterizer) {
            rasterizer.reset();
            liverpool.AttachRasterizer(nullptr);
        }
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        // Setup reset guest memory to the small test window; this reset spans the whole guest
        // range, so later tests don't inherit the window.
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
        unsetenv("DUSKREND_DEFERRED_READBACK");
        unsetenv("DUSKREND_STALE_READBACK");
    }

    VideoCore::TextureCache& Textures() { return rasterizer->GetTextureCache(); }

    // A 32 x 16 RGBA8 storage image at `address`, cleared by the GPU to `texel`, then the end of
    // the submission queues its readback.
    void GpuWriteAndQueue(uint64_t address, const std::array<uint8_t, 4>& texel) {
        VideoCore::ImageInfo info = VulkanTest::MakeImageInfo(
            vk::Format::eR8G8B8A8Unorm, AmdGpu::ImageType::Color2D, 32, 16);
        info.guest_address = address;
        VideoCore::ImageRequest request;
        request.info = info;
        request.kind = VideoCore::ImageBindKind::Storage;
        request.view.type = info.type;
        request.view.format = info.pixel_format;
        VideoCore::TextureCache& cache = Textures();
        const VideoCore::ImageId id = cache.FindImage(request);
        cache.FindTexture(id, request, nullptr, true);
        // The clear takes normalised floats: 0x80 becomes 128 / 255, about 0.502, and UNORM
        // conversion rounds it back to 128, so the image holds the exact bytes of `texel`.
        runtime->ClearImage(&cache.ImageAt(id), {0, 0, 1, 1},
                            vk::ClearValue{vk::ClearColorValue{std::array{
                                texel[0] / 255.0f, texel[1] / 255.0f, texel[2] / 255.0f,
                                texel[3] / 255.0f}}});
        rasterizer->ProcessDownloadImages();
    }
    static std::vector<uint8_t> Repeat(const std::array<uint8_t, 4>& texel, size_t count) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), texel.begin(), texel.end());
        }
        return bytes;
    }
    // Reads through the memory helper instead of a plain load. The deferred test relies on this to
    // look at the old bytes without completing the pending readback.
    static std::vector<uint8_t> GuestBytes(uint64_t address, uint64_t size) {
        std::vector<uint8_t> bytes(size);
        read_guest_memory_sparse(address, bytes.data(), size);
        return bytes;
    }

    // Declared before the rasterizer, which is given its address, so it is destroyed after it.
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

class DeferredReadbackFaultTest : public RasterizerReadbackTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        SetUpWith(false);
    }
};

class StaleReadbackFaultTest : public RasterizerReadbackTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        SetUpWith(true);
    }
};

TEST_F(DeferredReadbackFaultTest, AGameThreadsReadOfAPendingPageWaitsAndSeesTheGpusBytes) {
    const uint64_t at = kBase + 0x10000;
    constexpr std::array<uint8_t, 4> kTexel{0x20, 0x40, 0x80, 0xFF};
    GpuWriteAndQueue(at, kTexel);
    VideoCore::TextureCache& cache = Textures();
    EXPECT_TRUE(cache.IsReadbackPending(at, 4));
    EXPECT_EQ(cache.ReadbackGeneration(), 1u);
    EXPECT_EQ(GuestBytes(at, 32 * 16 * 4), std::vector<uint8_t>(32 * 16 * 4, kGuestFill))
        << "guest memory holds the old bytes until somebody needs the new ones";
    std::array<uint8_t, 8> seen{};
    // Offset 64 is the start of texel 16, so the 8 bytes are exactly two whole texels. Joining
    // makes the result visible before the checks.
    std::thread([&] { std::memcpy(seen.data(), reinterpret_cast<const void*>(at + 64), 8); })
        .join();
    EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.end()), Repeat(kTexel, 2));
    EXPECT_FALSE(cache.IsReadbackPending(at, 4));
    // The 8-byte read brought in the whole 2048-byte image, and as a single completed readback.
    EXPECT_EQ(GuestBytes(at, 32 * 16 * 4), Repeat(kTexel, 32 * 16));
    EXPECT_EQ(cache.Readbacks().GetCounters().completed, 1u);
}

TEST_F(StaleReadbackFaultTest, ReadsSeeThePreviousBytesAndAWriteWaitsForTheCopy) {
    const uint64_t at = kBase + 0x20000;
    constexpr std::array<uint8_t, 4> kTexel{0x01, 0x02, 0x03, 0x04};
    GpuWriteAndQueue(at, kTexel);
    VideoCore::TextureCache& cache = Textures();
    // Nothing is reported as pending for readers here, though the copy is still queued, as
    // HasPending shows below.
    EXPECT_FALSE(cache.IsReadbackPending(at, 4)) << "reads never fault in stale mode";
    EXPECT_EQ(cache.ReadbackGeneration(), 0u);
    std::array<uint8_t, 8> seen{};
    std::thread([&] { std::memcpy(seen.data(), reinterpret_cast<const void*>(at + 64), 8); })
        .join();
    EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.end()), std::vector<uint8_t>(8, kGuestFill))
        << "the previous frame's copy";
    // The read must leave the copy queued; otherwise the store below would have nothing to wait
    // for.
    EXPECT_TRUE(cache.Readbacks().HasPending());
    constexpr uint64_t kStored = 0x5555555555555555;
    // Volatile keeps the compiler from dropping a store whose result this thread never reads.
    std::thread([&] { *reinterpret_cast<volatile uint64_t*>(at + 128) = kStored; }).join();
    std::vector<uint8_t> expected = Repeat(kTexel, 32 * 16);
    // Bytes 128 to 135 hold the store and the rest the GPU's texels. A copy landing after the
    // store would put 01 02 03 04 back there, and one that never landed would leave 0x11
    // elsewhere. All bytes of the stored value are equal, so byte order doesn't matter.
    std::memset(expected.data() + 128, 0x55, 8);
    EXPECT_EQ(GuestBytes(at, 32 * 16 * 4), expected) << "the copy landed before the store";
    EXPECT_FALSE(cache.Readbacks().HasPending());
}

} // namespace rasterizer_readback_test
