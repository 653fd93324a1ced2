/*
 * Gives each test a BufferCache over memory mapped at the guest's own addresses, so a guest
 * address serves directly as a host pointer. Setup goes in order of dependence: the guest range,
 * its contents, the page manager, the cache, then the submit callback that hands the cache's arena
 * binds to each submission; teardown takes the cache apart first. Derived fixtures replace the
 * fault receiver, the page protection or the command processor through virtual methods that setup
 * calls.
 */
#pragma once
// The buffer cache on lavapipe over the runtime's guest memory, placed at an injected range base
// around lavapipe's first arena boundary (1 GiB arenas, 16 KiB blocks).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace buffer_cache_test {

using VideoCore::BufferCache;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// Guest memory around lavapipe's first arena boundary (1 GiB).
constexpr uint64_t kBoundary = 1ull << 30;
// The range runs from 1008 MiB to 1040 MiB, 16 MiB on each side of the boundary.
constexpr uint64_t kGuestBase = kBoundary - 16 * kMiB;
constexpr uint64_t kGuestSize = 32 * kMiB;

class BufferCacheTest : public VulkanTest::RuntimeTest {
protected:
    // A derived fixture that sets environment variables has to do so before it calls this.
    void SetUpOnLavapipe() override {
        // Read once per process; ctest runs every test in a process of its own.
        setenv("DUSKREND_GPU_LOG", "Render.Vulkan:info Render:warning", 1);
        void* probe =
            mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        // MAP_FIXED_NOREPLACE fails rather than replace a mapping, but a kernel that does not know
        // the flag takes the address as a hint and may return another one. Comparing addresses
        // covers both.
        if (probe != reinterpret_cast<void*>(kGuestBase)) {
            // Skipping returns from here with cache still null, which the teardown checks for.
            GTEST_SKIP() << "host range at " << std::hex << kGuestBase << " is taken";
        }
        munmap(probe, kGuestSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kGuestBase, kGuestBase + kGuestSize);
        reset_direct_memory_for_test();
        {
            // Held for the mapping only; the block's end releases it before the memory is filled
            // and the cache is built.
            GuestMemoryExclusive lock;
            uint64_t placed = kGuestBase;
            ASSERT_EQ(map_guest_range(&placed, kGuestSize, kProtCpuRead | kProtCpuWrite, kMapFixed,
                                      0, RegionKind::Direct, 0, 0),
                      0u);
        }
        for (uint64_t i = 0; i < kGuestSize; i += 4) {
            // Multiplying by an odd number modulo 2^32 gives each aligned address in the range a
            // different word, so bytes copied from a wrong offset do not match.
            const uint32_t word = static_cast<uint32_t>((kGuestBase + i) * 2654435761u);
            std::memcpy(Guest(kGuestBase + i), &word, 4);
        }
        page_manager = std::make_unique<VideoCore::PageManager>(FaultTarget(), MakePageImpl());
        rasterizer.manager = page_manager.get();
        // Captures only what the constructor prints, so that a test can search it later.
        testing::internal::CaptureStderr();
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, CommandProcessor(),
                                              texture_cache, *page_manager);
        construction_log = testing::internal::GetCapturedStderr();
        // The callback uses cache, so it must be replaced before the cache is destroyed.
        scheduler->SetOnSubmit([this](Vulkan::SubmitInfo& info) {
            runtime->FlushBarriers();
            cache->SubmitPendingArenaBinds(info);
        });
    }
    void TearDownOnLavapipe() override {
        if (cache) {
            // Waits for submitted work that may still use the cache's buffers.
            scheduler->Finish();
            // Submissions after this point still flush barriers but no longer touch the cache.
            scheduler->SetOnSubmit([this](Vulkan::SubmitInfo&) { runtime->FlushBarriers(); });
            cache.reset();
        }
        // The cache was given a reference to the page manager, so it has to go first.
        page_manager.reset();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    // Who hears the page manager's faults, how it protects pages, and who runs readbacks.
    virtual VideoCore::PageManagerRasterizer* FaultTarget() { return &rasterizer; }
    virtual std::unique_ptr<VideoCore::PageManager::Impl> MakePageImpl() {
        return std::make_unique<page_manager_test::RecordingImpl>(
            VideoCore::TrackedRange{0, 4ull << 30});
    }
    virtual AmdGpu::Liverpool* CommandProcessor() { return nullptr; }

    static uint8_t* Guest(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

    // The bytes the GPU sees at the lookup result.
    std::vector<uint8_t> GpuBytes(const BufferCache::Result& result, uint64_t size) {
        // The copy is submitted and waited for, so a call also ends the current submission. That
        // matters to tests of what is reused within one.
        auto host = MakeBuffer(size);
        const vk::BufferCopy copy{result.second, 0, size};
        runtime->CopyBuffer(result.first, host.get(), std::span(&copy, 1));
        scheduler->Finish();
        // Makes the GPU's writes visible to the CPU before the mapped bytes are read.
        host->Invalidate(0, VK_WHOLE_SIZE);
        return {host->MappedData().begin(), host->MappedData().begin() + size};
    }
    // Copies the bytes as they are now; take it before a change to keep the old ones.
    static std::vector<uint8_t> GuestBytes(uint64_t addr, uint64_t size) {
        return {Guest(addr), Guest(addr) + size};
    }
    bool IsArena(const VideoCore::Buffer* buffer) const {
        return buffer->Usage() == VideoCore::MemoryUsage::Sparse;
    }

    // Members are destroyed from the bottom up, so the cache goes before the texture cache and
    // page manager it refers to.
    page_manager_test::StandInRasterizer rasterizer;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    VideoCore::TextureCache texture_cache;
    std::unique_ptr<BufferCache> cache;
    std::string construction_log;
};

} // namespace buffer_cache_test
