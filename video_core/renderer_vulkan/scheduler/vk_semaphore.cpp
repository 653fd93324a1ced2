/*
 * Creates the timeline semaphore and keeps a cached copy of its counter, so that waiting for a
 * tick already known as reached costs no device call. A wait tries the cache, then one counter
 * read, then blocks in slices, refreshing the cache after each. Several threads may refresh at
 * once, as the cache is atomic and only moves up.
 */
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

// The counter starts at 0 and current_tick at 1, so the first tick signalled is above it, as a
// timeline signal must be.
Semaphore::Semaphore(const Instance& instance_) : instance(&instance_) {
    const vk::SemaphoreTypeCreateInfo type_info{
        .semaphoreType = vk::SemaphoreType::eTimeline,
        .initialValue = 0,
    };
    const auto [result, handle] =
        instance->GetDevice().createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type_info});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}",
               vk::to_string(result));
    semaphore = handle;
}

Semaphore::~Semaphore() {
    instance->GetDevice().destroySemaphore(semaphore);
}

void Semaphore::Refresh() {
    uint64_t old = gpu_tick.load(std::memory_order_acquire);
    while (true) {
        const auto [result, value] = instance->GetDevice().getSemaphoreCounterValue(semaphore);
        if (result != vk::Result::eSuccess) {
            if (result == vk::Result::eErrorDeviceLost) {
                instance->ReportDeviceFault();
            }
            ASSERT_MSG(false, "Failed to get master semaphore value: {}", vk::to_string(result));
        }
        // Another thread may have stored a newer value since this read: with 9 cached and 7 read
        // here, 9 stays.
        if (value < old) {
            return;
        }
        // A failed exchange reloads `old`; read the counter again against it.
        if (gpu_tick.compare_exchange_weak(old, value, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return;
        }
    }
}

void Semaphore::Wait(uint64_t tick) {
    if (KnownGpuTick() >= tick) {
        return;
    }
    Refresh();
    if (KnownGpuTick() >= tick) {
        return;
    }
    constexpr uint64_t kSliceNs = 500'000'000;
    while (true) {
        const vk::SemaphoreWaitInfo wait_info{
            .semaphoreCount = 1,
            .pSemaphores = &semaphore,
            .pValues = &tick,
        };
        const vk::Result result = instance->GetDevice().waitSemaphores(wait_info, kSliceNs);
        if (result == vk::Result::eSuccess) {
            // The cache may still be below the tick; refreshing it lets later waits for this tick
            // return at the first check.
            Refresh();
            return;
        }
        if (result == vk::Result::eTimeout) {
            // Not a failure: publish the progress made so far and go on waiting.
            Refresh();
            continue;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            instance->ReportDeviceFault();
        }
        ASSERT_MSG(false, "Waiting for GPU tick {} failed: {}", tick, vk::to_string(result));
    }
}

} // namespace Vulkan
