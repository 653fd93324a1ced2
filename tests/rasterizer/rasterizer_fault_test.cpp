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
#include "tests/buffer_cache/compute_writer.h"
#include "tests/support/fresh_process.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace {

constexpr uint64_t kFaultMiB = 1024 * 1024;
// The window starts 16 MiB below 1 GiB and is 32 MiB long, from 0x3F000000 to 0x41000000, so that
// it straddles the 1 GiB boundary the invalidation row needs.
constexpr uint64_t kFaultBase = (1ull << 30) - 16 * kFaultMiB;
constexpr uint64_t kFaultSize = 32 * kFaultMiB;

// Puts a rasterizer over a small window of guest memory with real page protection, so that an
// ordinary load or store from a test thread faults and travels through the process's handler to
// the caches. Guest addresses are host addresses here, which is why tests can use them as
// pointers.
class RasterizerFaultTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // A function-local static runs its initializer once, so the handler is installed a single
        // time however many tests share the process.
        static const bool installed = [] {
            install_fault_handler();
            return true;
        }();
        (void)installed;
        // Tries the range without disturbing what is there: MAP_FIXED_NOREPLACE fails on an
        // occupied range, and a kernel that doesn't know the flag may return another address.
        // Comparing the result with the wanted address covers both.
        void* probe =
            mmap(reinterpret_cast<void*>(kFaultBase), kFaultSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kFaultBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kFaultBase << " is taken";
        }
        // The probe has done its work and must go, since the guest mapping is placed at the same
        // address next.
        munmap(probe, kFaultSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kFaultBase, kFaultBase + kFaultSize);
        reset_direct_memory_for_test();
        {
            // Mapping changes the guest address space and is done under the exclusive lock. The
            // braces end the lock before guest memory is written and the rasterizer is built.
            GuestMemoryExclusive lock;
            uint64_t placed = kFaultBase;
            ASSERT_EQ(map_guest_range(&placed, kFaultSize, kProtCpuRead | kProtCpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0, 0),
                      0u);
        }
        // The tests that fill through the rasterizer work inside these 64 KiB. 0x11 differs from
        // their fill values 0xE5 and 0x77, so bytes that were not read back are recognizable.
        std::memset(reinterpret_cast<void*>(kFaultBase), 0x11, 64 * 1024);
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        // The signal implementation tracks just this window.
        options.page_impl = [] {
            return std::make_unique<VideoCore::SignalImpl>(
                VideoCore::TrackedRange{kFaultBase, kFaultSize});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          &liverpool, std::move(options));
        // The fault path is joined up from the page manager outwards. The registry is cleared
        // before the handler is registered, so that a registration left by an earlier test in this
        // process does not stay beside the new one.
        ASSERT_TRUE(rasterizer->GetPageManager().ReceiveProcessFaults());
        Core::ConnectGpuPageProtection();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        set_runtime_gpu_started();
    }
    void TearDownOnLavapipe() override {
        // Faults are cut off first, so none is handed to a rasterizer that is being destroyed.
        duskrend_gpu_clear_fault_handlers_for_test();
        // Null if setup skipped or failed before the rasterizer was built.
        if (rasterizer) {
            rasterizer.reset();
            liverpool.AttachRasterizer(nullptr);
        }
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        // Setup narrowed the guest range to the test window; this gives the next test in the
        // process the full range again.
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    VideoCore::BufferCache& Cache() { return rasterizer->GetBufferCache(); }
    // Reads a cached range as the GPU sees it, without touching guest memory. result holds the
    // buffer and the offset in it; the copy goes to a host-visible buffer, Finish waits for it,
    // and Invalidate makes the GPU's writes visible to the CPU on memory that is not coherent.
    std::vector<uint8_t> GpuBytes(const VideoCore::BufferCache::Result& result, uint64_t size) {
        auto host = MakeBuffer(size);
        const vk::BufferCopy copy{result.second, 0, size};
        runtime->CopyBuffer(result.first, host.get(), std::span(&copy, 1));
        scheduler->Finish();
        host->Invalidate(0, VK_WHOLE_SIZE);
        return {host->MappedData().begin(), host->MappedData().begin() + size};
    }
    static std::vector<uint8_t> GuestBytes(uint64_t addr, uint64_t size) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(addr);
        return {bytes, bytes + size};
    }

    AmdGpu::Liverpool liverpool;
    // Declared after the command processor, so it is destroyed before it even if teardown did not
    // reset it.
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

// With DUSKREND_READBACKS 2 GPU-modified pages are read-watched as well. The variable is read
// once per process: the tests run in a fresh one.
class RasterizerReadFaultTest : public RasterizerFaultTest {
protected:
    void SetUpOnLavapipe() override {
        // The parent process leaves the variable alone. In the fresh process it is set before the
        // base setup builds the rasterizer, as the value read first is kept.
        if (TestSupport::InFreshProcess()) {
            setenv("DUSKREND_READBACKS", "2", 1);
        }
        RasterizerFaultTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        RasterizerFaultTest::TearDownOnLavapipe();
        unsetenv("DUSKREND_READBACKS");
    }
};

TEST_F(RasterizerFaultTest, HostStoreIntoGpuFilledBytesReadsThemBackFirst) {
    const uint64_t run = kFaultBase + 0x1000;
    constexpr uint32_t kSize = 0x800;
    // Obtaining the range as written marks it GPU-modified. Without that the fill would be done by
    // the CPU directly in guest memory, and the store below would have nothing to read back.
    rasterizer->GetBufferCache().ObtainBuffer(run, kSize, true);
    rasterizer->FillBuffer(run, kSize, 0xE5E5E5E5, false);
    rasterizer->Finish();
    constexpr uint64_t kNew = 0x1122334455667788;
    // Another thread stores, as a guest thread would; the fault is handled on its way.
    std::thread([&] { *reinterpret_cast<volatile uint64_t*>(run + 8) = kNew; }).join();
    // Expected are 0xE5 everywhere but in bytes 8 to 15, which hold the stored value. If the
    // readback ran after the store, those eight bytes would be 0xE5 too; if it did not run at all,
    // the rest would still be 0x11.
    std::vector<uint8_t> expected(kSize, 0xE5);
    std::memcpy(expected.data() + 8, &kNew, 8);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(run), expected.data(), kSize));
    EXPECT_FALSE(rasterizer->GetBufferCache().IsRegionGpuModified(run, kSize));
}

TEST_F(RasterizerReadFaultTest, HostReadOfGpuFilledBytesSeesThem) {
    RunInFreshProcess([&] {
        const uint64_t at = kFaultBase + 0x8000;
        rasterizer->GetBufferCache().ObtainBuffer(at, 0x1000, true);
        rasterizer->FillBuffer(at, 0x1000, 0x77777777, false);
        rasterizer->Finish();
        uint32_t seen = 0;
        // The load itself has to fault: guest memory holds 0x11 until the handler brings the GPU's
        // bytes back, and the instruction then runs again and sees 0x77777777.
        std::thread([&] { seen = *reinterpret_cast<volatile uint32_t*>(at + 0x40); }).join();
        EXPECT_EQ(seen, 0x77777777u);
        // Once read back, guest memory and the GPU agree, so the mark is gone and a later read
        // does not need another readback.
        EXPECT_FALSE(rasterizer->GetBufferCache().IsRegionGpuModified(at, 0x1000));
    });
}

TEST_F(RasterizerFaultTest, HostStoresAndInvalidationsOverShaderWrittenBytes) {
    // Each row: a compute shader writes 2 KiB at offset 1024 of a page, then a host thread's
    // store faults (into those bytes, or beside them), or the runtime's own write beside them is
    // invalidated through the memory manager first (a snapshot) and a store of the stale guest
    // value into them follows, or the memory manager invalidates 3 GiB from below the first
    // arena boundary over shader bytes in two arena pages.
    enum class Act { Store, StoreBeside, StaleStoreAfterSnapshot, Invalidate3GiB };
    // page is the start of the page the shader writes into; the rows use pages megabytes apart, so
    // one row's state does not affect the next.
    struct Row {
        const char* name;
        uint64_t page;
        Act act;
    };
    constexpr uint64_t kBoundary = 1ull << 30;
    const Row rows[] = {
        {"store into the shader's bytes", kFaultBase + 6 * kFaultMiB, Act::Store},
        {"store beside the shader's bytes", kFaultBase + 7 * kFaultMiB, Act::StoreBeside},
        {"stale value after a snapshot", kFaultBase + 8 * kFaultMiB,
         Act::StaleStoreAfterSnapshot},
        {"3 GiB invalidation over two arena pages", kBoundary - 8 * kFaultMiB,
         Act::Invalidate3GiB},
    };
    constexpr uint32_t kValue = 0xE5E5E5E5;
    // The shader covers bytes 1024 to 3071 of the page and kBeside is 3584. Both lie in one 4 KiB
    // page, so a store to either faults, while only one of them touches the shader's bytes.
    constexpr uint64_t kRun = 1024;
    constexpr uint32_t kRunSize = 2048;
    constexpr uint64_t kBeside = 3584;
    constexpr uint64_t kNew = 0x1122334455667788;
    VideoCore::BufferCache& cache = Cache();
    buffer_cache_test::ComputeWriter shader(instance->GetDevice(),
                                            buffer_cache_test::WordWriterSpirv(kValue));
    // Obtains the range as GPU-written and fills it from a compute shader: 2048 bytes are 512
    // words, which at 64 words a group makes 8 groups. Finish makes sure the bytes exist before
    // the host acts on the page.
    const auto shader_write = [&](uint64_t addr) {
        const auto range = cache.ObtainBuffer(addr, kRunSize, true);
        shader.Dispatch(*scheduler, range.first->Handle(), range.second, kRunSize,
                        kRunSize / 4 / 64);
        scheduler->Finish();
    };
    // Joining the thread means the store, and the fault handled on its way, are complete when this
    // returns.
    const auto host_store = [](uint64_t addr, uint64_t value) {
        std::thread([=] { *reinterpret_cast<volatile uint64_t*>(addr) = value; }).join();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t run = row.page + kRun;
        // What guest memory holds before the shader runs. The snapshot row needs it both to see
        // that no readback happened and as the value to store.
        const std::vector<uint8_t> stale = GuestBytes(run, kRunSize);
        shader_write(run);
        std::vector<uint8_t> expected(kRunSize, 0xE5);
        switch (row.act) {
        case Act::Store:
            host_store(run + 8, kNew);
            std::memcpy(expected.data() + 8, &kNew, 8);
            break;
        case Act::StoreBeside:
            // expected stays all 0xE5 in this row. The neighbouring bytes must keep the new value,
            // so the readback may only write the range the shader wrote and not the whole page.
            host_store(row.page + kBeside, kNew);
            EXPECT_EQ(*reinterpret_cast<uint64_t*>(row.page + kBeside), kNew);
            break;
        case Act::StaleStoreAfterSnapshot: {
            // The notice covers bytes beside the shader's. It leaves one snapshotted page and does
            // not read anything back, so the shader's range in guest memory is still the old one.
            Core::MemoryManager::Instance().InvalidateMemory(row.page + kBeside, 8);
            EXPECT_EQ(cache.SnapshotPages(), 1u);
            EXPECT_EQ(GuestBytes(run, kRunSize), stale);
            uint64_t value;
            std::memcpy(&value, stale.data() + 8, 8);
            // The store changes no byte, since it writes what guest memory already holds. It must
            // win over the shader's 0xE5 all the same, so the outcome can't depend on the value
            // having changed.
            host_store(run + 8, value);
            std::memcpy(expected.data() + 8, &value, 8);
            break;
        }
        case Act::Invalidate3GiB: {
            // 8 MiB above the boundary, as row.page is 8 MiB below it, so the two shader-written
            // ranges lie on different sides.
            const uint64_t far = kBoundary + 8 * kFaultMiB + kRun;
            shader_write(far);
            // The 3 GiB range reaches far past the 32 MiB window, so the rasterizer is told of a 4
            // GiB mapping for the length of this case.
            rasterizer->MapMemory(kBoundary - 16 * kFaultMiB, 4ull << 30);
            Core::MemoryManager::Instance().InvalidateMemory(kBoundary - 16 * kFaultMiB,
                                                             3ull << 30);
            // Takes away the part that was added: from the window's end, 4 GiB less the 32 MiB of
            // the window. The window itself stays mapped for the checks below.
            rasterizer->UnmapMemory(kBoundary + 16 * kFaultMiB, (4ull << 30) - 32 * kFaultMiB);
            EXPECT_EQ(GuestBytes(far, kRunSize), expected);
            // CPU-modified means that the next GPU use uploads the range from guest memory, which
            // by now holds the shader's bytes.
            EXPECT_TRUE(cache.IsRegionCpuModified(far, kRunSize));
            EXPECT_FALSE(cache.IsRegionGpuModified(kBoundary - 16 * kFaultMiB, 32 * kFaultMiB));
            break;
        }
        }
        // The shader's bytes came back around the store, which wins on both sides.
        EXPECT_EQ(cache.SnapshotPages(), 0u);
        // Checked on both sides: guest memory here, and the cache's buffer after the read-only
        // obtain below, which has to upload the store.
        EXPECT_EQ(GuestBytes(run, kRunSize), expected);
        EXPECT_FALSE(cache.IsRegionGpuModified(row.page, 4096));
        EXPECT_EQ(GpuBytes(cache.ObtainBuffer(run, kRunSize, false), kRunSize), expected);
    }
}

TEST_F(RasterizerFaultTest, SubmissionHookAndMemoryManagerRoutes) {
    VideoCore::BufferCache& cache = Cache();
    // The memory manager replayed the guest mapping to the rasterizer.
    EXPECT_TRUE(rasterizer->IsMapped(kFaultBase, kFaultSize));
    // The submission hook runs the fault pass only after a binding noted the fault buffer.
    const uint64_t block = (kFaultBase + 12 * kFaultMiB) >> 14;
    // Plays the part of a shader that missed a page, by setting the block's bit in the fault
    // buffer. A block is 16 KiB: 0x3FC00000 >> 14 is 65280, which is bit 0 of word 2040.
    buffer_cache_test::ComputeWriter bits(
        instance->GetDevice(),
        buffer_cache_test::WordWriterSpirv(
            0, {{static_cast<uint32_t>(block / 32), 1u << (block % 32)}}));
    VideoCore::Buffer& faults = cache.GetFaultManager().GetFaultBuffer();
    bits.Dispatch(*scheduler, faults.Handle(), 0, faults.SizeBytes(), 1);
    const uint32_t slot = cache.GetFaultManager().CurrentSlot();
    // Nothing has noted the fault buffer yet, so this submission must leave the slot where it was,
    // although a bit is set.
    rasterizer->OnSubmit();
    EXPECT_EQ(cache.GetFaultManager().CurrentSlot(), slot);
    rasterizer->NoteFaultBufferUse();
    rasterizer->OnSubmit();
    // One pass ran and moved on to the next of 8 slots; the modulo covers a start at slot 7.
    EXPECT_EQ(cache.GetFaultManager().CurrentSlot(), (slot + 1) % 8);
    scheduler->Finish();
    // The pass's result is handled by an operation that waits for the GPU, so the work is finished
    // first and the pending operations are run after it.
    scheduler->PopPendingOperations();
    // No gap left means that the faulted block has become resident.
    EXPECT_TRUE(cache.Resident().Gaps(block, block + 1).empty());
    // The note is used up by one submission: without a new one the slot stays.
    rasterizer->OnSubmit();
    EXPECT_EQ(cache.GetFaultManager().CurrentSlot(), (slot + 1) % 8);
    // ... and ticks the staging pool, which frees a dedicated buffer idle for long enough.
    Vulkan::StagingBufferPool& pool = runtime->GetStagingPool();
    (void)pool.Request(64 * kFaultMiB, VideoCore::MemoryUsage::HostCached);
    // Ends the GPU's use of the staging buffer, so that from here on it can count as idle.
    scheduler->Finish();
    ASSERT_EQ(pool.DedicatedCount(VideoCore::MemoryUsage::HostCached), 1u);
    // The <= makes this one submission more than kIdleTicks, which takes the buffer past the
    // limit.
    for (uint64_t i = 0; i <= Vulkan::StagingBufferPool::kIdleTicks; ++i) {
        rasterizer->OnSubmit();
    }
    EXPECT_EQ(pool.DedicatedCount(VideoCore::MemoryUsage::HostCached), 0u);

    // An unmap reads the GPU's bytes back, drops the range's snapshots and leaves it unmapped.
    const uint64_t page = kFaultBase + 13 * kFaultMiB;
    const auto range = cache.ObtainBuffer(page + 1024, 256, true);
    // Filled through the runtime, straight into the cache's buffer, so guest memory does not have
    // the bytes until the unmap reads them back.
    runtime->FillBuffer(range.first, range.second, 256, 0x7A7A7A7A);
    scheduler->Finish();
    // Bytes 3000 to 3007 lie beside the GPU's 1024 to 1279 in the same page, which creates the
    // snapshot the unmap has to drop.
    Core::MemoryManager::Instance().InvalidateMemory(page + 3000, 8);
    ASSERT_EQ(cache.SnapshotPages(), 1u);
    // Only the notice is sent and the host memory stays in place, so the bytes read back can be
    // compared afterwards.
    on_guest_memory_unmapped(page, 4096);
    EXPECT_EQ(cache.SnapshotPages(), 0u);
    EXPECT_EQ(GuestBytes(page + 1024, 256), std::vector<uint8_t>(256, 0x7A));
    EXPECT_FALSE(rasterizer->IsMapped(page, 8));
    // The cut is exact: the page directly after the unmapped one still belongs to the rasterizer.
    EXPECT_TRUE(rasterizer->IsMapped(page + 4096, 8));
    // An unmapped range is no longer the rasterizer's to invalidate.
    EXPECT_FALSE(rasterizer->InvalidateMemory(page, 8, false));
}

} // namespace
