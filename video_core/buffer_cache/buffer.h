#pragma once
// Vulkan buffers of guest data, each with memory of its own, and the stream
// buffer: a mapped buffer used as a ring whose space is handed out again only
// once the GPU has finished the work that read it.
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/buffer_cache/pages_ahead.h"

struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;
struct VmaAllocation_T;
using VmaAllocation = VmaAllocation_T*;
struct VmaAllocationInfo;

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// The kind of memory a buffer is made of.
enum class MemoryUsage : uint8_t {
    DeviceLocal = 0,  // not mapped
    HostUncached = 1, // uploads, written sequentially by the CPU
    HostCached = 2,   // downloads, read back by the CPU
    Stream = 3,       // chosen by DUSKREND_STREAM_MEMORY
    Sparse = 4,       // no memory of its own
};

constexpr std::string_view NameOf(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return "DeviceLocal";
    case MemoryUsage::HostUncached:
        return "HostUncached";
    case MemoryUsage::HostCached:
        return "HostCached";
    case MemoryUsage::Stream:
        return "Stream";
    case MemoryUsage::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

enum class StreamMemoryMode : uint8_t { Device = 0, Host = 1, Cached = 2 };
// Exactly "device" or "host" select those modes; anything else (null: unset) is Cached.
StreamMemoryMode StreamMemoryModeFromText(const char* text);
// DUSKREND_STREAM_MEMORY, read once per process.
StreamMemoryMode GetStreamMemoryMode();

// Owns one VkBuffer and its memory (none for a sparse buffer).
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;

    // Creates the buffer with memory as the usage asks and fetches its device address.
    void Create(vk::BufferCreateInfo info, MemoryUsage usage, VmaAllocationInfo* out_info);
    // Creates the buffer on fresh host pages imported as device memory; see ZeroedHostPages.
    void CreateOnZeroedHostPages(vk::BufferCreateInfo info, uint64_t alignment);

    vk::Device Device() const { return device; }
    vk::Buffer Handle() const { return buffer; }
    VmaAllocator Allocator() const { return allocator; }
    VmaAllocation Allocation() const { return allocation; }
    uint64_t DeviceAddress() const { return device_address; }

private:
    void Release();

    vk::Device device;
    vk::Buffer buffer;
    uint64_t device_address = 0;
    VmaAllocator allocator = nullptr;
    VmaAllocation allocation = nullptr;
    // Set by CreateOnZeroedHostPages: the imported memory and the host pages under it.
    vk::DeviceMemory host_memory;
    void* host_pages = nullptr;
    uint64_t host_bytes = 0;
};

// A buffer on host pages that read as zero until written and take memory only where written:
// for large tables that start empty, without a fill that would touch every page. Only where
// the device imports host memory and reads it as its own (a CPU or an integrated GPU).
struct ZeroedHostPages {};
// The alignment of imported host pages on the device, 0 when it cannot take them.
uint64_t ZeroedHostPagesAlignment(const Vulkan::Instance& instance);

class Buffer {
public:
    // An empty name gives "Buffer {cpu_addr:#x}:{size:#x}".
    Buffer(const Vulkan::Instance& instance, uint64_t cpu_addr, uint64_t size_bytes,
           MemoryUsage usage, std::string_view name = {});
    // DeviceLocal and unmapped, of CPU address 0; stops when ZeroedHostPagesAlignment is 0.
    Buffer(const Vulkan::Instance& instance, uint64_t size_bytes, ZeroedHostPages,
           std::string_view name);
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    uint64_t CpuAddr() const { return cpu_addr; }
    uint64_t SizeBytes() const { return size_bytes; }
    vk::Buffer Handle() const { return buffer.Handle(); }
    // Empty unless the memory is mapped.
    std::span<uint8_t> MappedData() const { return mapped_data; }
    bool IsCoherent() const { return is_coherent; }
    // Mapped memory the CPU reads back at cache speed.
    bool IsHostCached() const { return is_host_cached; }
    MemoryUsage Usage() const { return usage; }
    // Stops when the buffer has no device address.
    uint64_t BufferDeviceAddress() const;

    // After CPU writes, before CPU reads of GPU writes; nothing on coherent or unmapped memory.
    void Flush(uint64_t offset, uint64_t size);
    void Invalidate(uint64_t offset, uint64_t size);

protected:
    uint64_t cpu_addr;
    uint64_t size_bytes;
    std::span<uint8_t> mapped_data;
    bool is_coherent = false;
    bool is_host_cached = false;
    MemoryUsage usage;
    UniqueBuffer buffer;
};

// Called for every flush or invalidation that reaches the allocator, so that
// tests can see which ones were skipped. Null: none.
using MemorySyncObserver = void (*)(const Buffer& buffer, bool invalidate, uint64_t offset,
                                    uint64_t size);
void SetMemorySyncObserver(MemorySyncObserver observer);

// The GPU's progress as a stream buffer sees it; the scheduler's master
// semaphore in the renderer, a scripted one in tests.
class TickSource {
public:
    // The tick work recorded now belongs to.
    virtual uint64_t CurrentTick() const = 0;
    // The newest tick the GPU is known to have reached; no device call.
    virtual uint64_t KnownGpuTick() const = 0;
    // Reads the GPU's progress again.
    virtual void Refresh() = 0;
    // Returns once the GPU has reached the tick.
    virtual void WaitTick(uint64_t tick, std::source_location where) = 0;

protected:
    ~TickSource() = default;
};

class SchedulerTickSource final : public TickSource {
public:
    explicit SchedulerTickSource(Vulkan::Scheduler& scheduler_) : scheduler(scheduler_) {}
    uint64_t CurrentTick() const override;
    uint64_t KnownGpuTick() const override;
    void Refresh() override;
    void WaitTick(uint64_t tick, std::source_location where) override;

private:
    Vulkan::Scheduler& scheduler;
};

class StreamBuffer : public Buffer {
public:
    // GPU work of `tick` may read the buffer below `upper_bound`.
    struct Watch {
        uint64_t tick;
        uint64_t upper_bound;
        bool operator==(const Watch&) const = default;
    };
    // What a test imposes on the host memory to reach the non-coherent paths
    // on a driver whose mapped memory is all coherent.
    struct HostMemoryTraits {
        uint64_t atom_size;
        bool coherent;
    };

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryUsage usage,
                 uint64_t size);
    StreamBuffer(const Vulkan::Instance& instance, TickSource& ticks, MemoryUsage usage,
                 uint64_t size, std::optional<HostMemoryTraits> traits = {});
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    StreamBuffer(StreamBuffer&&) = delete;
    StreamBuffer& operator=(StreamBuffer&&) = delete;

    // Reserves size bytes: {mapping + offset (null when not mapped), offset},
    // or {null, 0} when the ring has no room (without waiting: none free yet).
    std::pair<uint8_t*, uint64_t> Map(uint64_t size, uint64_t alignment = 0,
                                      bool allow_wait = true);
    // Publishes the reservation of the last Map.
    void Commit();
    // Reserves and commits; the caller writes and flushes the bytes itself.
    std::optional<uint64_t> Allocate(uint64_t size, uint64_t alignment = 0,
                                     bool allow_wait = true);
    // Copies the bytes into the ring and commits them; stops when they do not fit.
    uint64_t Copy(const void* data, uint64_t size, uint64_t alignment = 0);
    // Makes [0, end) of the current lap free of GPU use.
    bool WaitPendingOperations(uint64_t end, bool allow_wait);
    // Laps as soon as a reservation would reach past `bytes` and the GPU is known to be done
    // with the start of the lap (nothing to wait for), so that the head keeps writing pages it
    // has written before; otherwise it goes on to the end. 0: laps only at the end.
    void SetEarlyLap(uint64_t bytes) { early_lap = bytes; }
    // Makes the mapping's pages resident ahead of the head, `chunk` bytes at a time (0: off).
    void SetPagesAhead(uint64_t chunk);
    const PagesAhead& GetPagesAhead() const { return pages_ahead; }

    uint64_t LastCommitTick() const { return last_commit_tick; }
    uint64_t AtomSize() const { return atom_size; }
    // The ring's state, for tests.
    uint64_t WriteOffset() const { return offset; }
    uint64_t WaitCursor() const { return wait_cursor; }
    uint64_t WaitOffset() const { return wait_offset; }
    bool HasWrapped() const { return has_wrapped; }
    // Wraps so far: space handed out in an earlier lap may have been handed out again.
    uint64_t Lap() const { return laps; }
    std::span<const Watch> CurrentWatches() const {
        return {current_watches.data(), current_watch_count};
    }

private:
    bool Reserve(uint64_t size, uint64_t alignment, bool allow_wait);
    void RecordCommit();
    void Wrap();
    // Whether the lap may start again now that `size` bytes are wanted at offset 0.
    bool MayLapEarly(uint64_t size) const;

    std::optional<SchedulerTickSource> scheduler_ticks;
    TickSource& ticks;
    uint64_t atom_size = 0;
    uint64_t offset = 0;
    uint64_t mapped_size = 0;
    uint64_t last_commit_tick = 0;
    std::vector<Watch> current_watches;
    uint64_t current_watch_count = 0;
    uint64_t wait_bound = 0;
    bool has_wrapped = false;
    uint64_t laps = 0;
    std::vector<Watch> previous_watches;
    uint64_t wait_cursor = 0;
    uint64_t wait_offset = 0;
    uint64_t early_lap = 0;
    PagesAhead pages_ahead;
};

} // namespace VideoCore
