#pragma once
// Change notices through which the GPU side learns about guest mappings. They are
// queued under guest_memory_lock and delivered in order, outside the lock.
#include <cstddef>
#include <cstdint>

enum class GpuNoticeKind : uint32_t { Mapped = 0, Unmapped = 1, Written = 2 };

struct GpuMemoryNotice {
    GpuNoticeKind kind;
    uint32_t zero;
    uint64_t start;
    uint64_t size;
};

using GpuMemoryCallback = void (*)(uint64_t start, uint64_t size);

// Empty slots make the queue drop notices of that kind.
void set_gpu_memory_callback(GpuNoticeKind kind, GpuMemoryCallback callback);
GpuMemoryCallback gpu_memory_callback(GpuNoticeKind kind);

// Notices waiting; dropping the newest ones past keep serves callers that told the GPU side
// already. The caller holds guest_memory_lock exclusively.
size_t queued_gpu_memory_notifications();
void drop_gpu_memory_notifications_after(size_t keep);

// The caller holds guest_memory_lock exclusively or not at all.
void queue_gpu_memory_notification(GpuNoticeKind kind, uint64_t start, uint64_t size);
void deliver_gpu_memory_notifications();
// Before a fixed map: tells the GPU side that memory it may hold is being replaced.
bool notify_fixed_overwrite(uint64_t address, uint64_t size, uint32_t flags);

// Clears the queue and the slots.
void reset_gpu_memory_notices();
