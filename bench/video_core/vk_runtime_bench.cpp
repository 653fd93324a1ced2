// A 16 MiB buffer uploaded through the runtime (host-visible staging buffer
// to a device-local buffer) and read back the same way, beside memcpy of the
// same bytes in one run. Runs on lavapipe, where "device memory" is host
// memory too: the figure is the runtime's and the driver's overhead.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <vk_mem_alloc.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr uint64_t kBytes = 16ull << 20;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

struct Allocated {
    Allocated(VmaAllocator allocator_, bool host_visible) : allocator(allocator_) {
        const VkBufferCreateInfo buffer_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = kBytes,
            .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        };
        VmaAllocationCreateInfo alloc_info{.usage = VMA_MEMORY_USAGE_AUTO};
        if (host_visible) {
            alloc_info.flags =
                VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        }
        VmaAllocationInfo info{};
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw, &allocation, &info);
        buffer = raw;
        mapped = static_cast<uint8_t*>(info.pMappedData);
        if (mapped) {
            std::memset(mapped, 0x5a, kBytes); // every page touched before timing
        }
    }
    ~Allocated() { vmaDestroyBuffer(allocator, buffer, allocation); }
    VmaAllocator allocator;
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
    uint8_t* mapped = nullptr;
};

void BM_RuntimeUploadAndReadBack(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    scheduler.SetOnSubmit([&runtime](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); });
    Allocated upload(instance.GetAllocator(), true);
    Allocated device(instance.GetAllocator(), false);
    Allocated download(instance.GetAllocator(), true);
    const VideoCore::Buffer up(upload.buffer), gpu(device.buffer), down(download.buffer);
    const vk::BufferCopy whole{.size = kBytes};
    for (auto _ : state) {
        runtime.CopyBuffer(&up, &gpu, std::span(&whole, 1));
        runtime.CopyBuffer(&gpu, &down, std::span(&whole, 1));
        scheduler.Finish();
        benchmark::DoNotOptimize(download.mapped[kBytes - 1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RuntimeUploadAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same two moves of 16 MiB by memcpy on one thread.
void BM_MemcpyUploadAndReadBack(benchmark::State& state) {
    std::vector<uint8_t> source(kBytes, 0x5a), middle(kBytes, 0), target(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(middle.data(), source.data(), kBytes);
        std::memcpy(target.data(), middle.data(), kBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyUploadAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
