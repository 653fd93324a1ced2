// Real access faults on guest memory reach the rasterizer: the runtime's fault handler hands them
// through the page manager, whose write path reads the GPU's bytes back before the store lands.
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
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "runtime/startup/runtime_state.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace {

constexpr uint64_t kFaultMiB = 1024 * 1024;
constexpr uint64_t kFaultBase = (1ull << 30) - 16 * kFaultMiB;
constexpr uint64_t kFaultSize = 32 * kFaultMiB;

class RasterizerFaultTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        static const bool installed = [] {
            install_fault_handler();
            return true;
        }();
        (void)installed;
        void* probe =
            mmap(reinterpret_cast<void*>(kFaultBase), kFaultSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kFaultBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kFaultBase << " is taken";
        }
        munmap(probe, kFaultSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kFaultBase, kFaultBase + kFaultSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kFaultBase;
            ASSERT_EQ(map_guest_range(&placed, kFaultSize, kProtCpuRead | kProtCpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0, 0),
                      0u);
        }
        std::memset(reinterpret_cast<void*>(kFaultBase), 0x11, 64 * 1024);
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<VideoCore::SignalImpl>(
                VideoCore::TrackedRange{kFaultBase, kFaultSize});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          &liverpool, std::move(options));
        ASSERT_TRUE(rasterizer->GetPageManager().ReceiveProcessFaults());
        Core::ConnectGpuPageProtection();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        set_runtime_gpu_started();
    }
    void TearDownOnLavapipe() override {
        duskrend_gpu_clear_fault_handlers_for_test();
        if (rasterizer) {
            rasterizer.reset();
            liverpool.AttachRasterizer(nullptr);
        }
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

// With DUSKREND_READBACKS 2 GPU-modified pages are read-watched as well.
class RasterizerReadFaultTest : public RasterizerFaultTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_READBACKS", "2", 1);
        RasterizerFaultTest::SetUpOnLavapipe();
    }
};

TEST_F(RasterizerFaultTest, HostStoreIntoGpuFilledBytesReadsThemBackFirst) {
    const uint64_t run = kFaultBase + 0x1000;
    constexpr uint32_t kSize = 0x800;
    rasterizer->GetBufferCache().ObtainBuffer(run, kSize, true);
    rasterizer->FillBuffer(run, kSize, 0xE5E5E5E5, false);
    rasterizer->Finish();
    constexpr uint64_t kNew = 0x1122334455667788;
    // Another thread stores, as a guest thread would; the fault is handled on its way.
    std::thread([&] { *reinterpret_cast<volatile uint64_t*>(run + 8) = kNew; }).join();
    std::vector<uint8_t> expected(kSize, 0xE5);
    std::memcpy(expected.data() + 8, &kNew, 8);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(run), expected.data(), kSize));
    EXPECT_FALSE(rasterizer->GetBufferCache().IsRegionGpuModified(run, kSize));
}

TEST_F(RasterizerReadFaultTest, HostReadOfGpuFilledBytesSeesThem) {
    const uint64_t at = kFaultBase + 0x8000;
    rasterizer->GetBufferCache().ObtainBuffer(at, 0x1000, true);
    rasterizer->FillBuffer(at, 0x1000, 0x77777777, false);
    rasterizer->Finish();
    uint32_t seen = 0;
    std::thread([&] { seen = *reinterpret_cast<volatile uint32_t*>(at + 0x40); }).join();
    EXPECT_EQ(seen, 0x77777777u);
    EXPECT_FALSE(rasterizer->GetBufferCache().IsRegionGpuModified(at, 0x1000));
}

} // namespace
