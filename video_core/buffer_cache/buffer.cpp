/*
 * Creates Vulkan buffers on allocator memory, on imported host pages or, for sparse ones, without
 * memory, and runs a mapped buffer as a ring for streamed data. UniqueBuffer owns the handles,
 * Buffer adds the mapping and its cache maintenance, and StreamBuffer hands out space. In the
 * ring, Reserve picks an offset, and a commit then moves the head and records a watch: the tick
 * whose work may use the bytes below it. Wrap turns one lap's watches into the list that the next
 * lap waits on before it reuses the space. Each reservation takes one commit before the next; the
 * ring's state has no lock, so callers must serialize access.
 */
#include "video_core/buffer_cache/buffer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <vk_mem_alloc.h>

#include "common/alignment.h"
#include "common/assert.h"
#include "platform/virtual_memory.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {
namespace {

// Watch vectors start with, and grow by, this many entries.
constexpr uint64_t kWatchBlock = 256;

// Relaxed order is enough for the pointer alone; it publishes nothing else, so data that an
// observer uses needs its own synchronization.
std::atomic<MemorySyncObserver> g_sync_observer{nullptr};

// Each buffer gets a dedicated allocation, and one that would exceed the heap budget fails, which
// Create turns into a stop. Coherence is only preferred, so the memory may come without it; the
// Buffer constructor reads the real properties afterwards.
VmaAllocationCreateInfo AllocationInfoFor(MemoryUsage usage) {
    VmaAllocationCreateInfo info{.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                                          VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT};
    constexpr VmaAllocationCreateFlags kSequential =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    constexpr VmaAllocationCreateFlags kRandom =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        break;
    case MemoryUsage::HostUncached:
        info.flags |= kSequential;
        info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        info.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case MemoryUsage::HostCached:
        info.flags |= kRandom;
        info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        info.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case MemoryUsage::Stream: {
        // The static keeps the first answer for all later stream buffers, so changing the
        // environment variable after that has no effect here.
        static const StreamMemoryMode mode = GetStreamMemoryMode();
        // Cached memory is mapped for random access; the other two modes promise sequential
        // writes, so the CPU should not read through their mapping.
        info.flags |= mode == StreamMemoryMode::Cached ? kRandom : kSequential;
        info.usage = mode == StreamMemoryMode::Device ? VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE
                                                      : VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        info.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        if (mode == StreamMemoryMode::Cached) {
            info.preferredFlags |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        }
        break;
    }
    // Sparse ends up here too: it has no allocation to describe, and Create handles it before
    // asking.
    default:
        UNREACHABLE_MSG("No memory for buffers of usage {}", NameOf(usage));
    }
    return info;
}

// The next multiple of alignment at or above value; false when it does not fit in 64 bits.
bool AlignUp(uint64_t value, uint64_t alignment, uint64_t& out) {
    // The alignment must not be 0, but need not be a power of two. For value 0x130 and alignment
    // 0x100 the rest is 0x30, so 0xD0 is added and out is 0x200.
    const uint64_t rest = value % alignment;
    if (rest == 0) {
        out = value;
        return true;
    }
    // On overflow out holds the wrapped sum, so it may be used only when the result is true.
    return !__builtin_add_overflow(value, alignment - rest, &out);
}

// 0x201F3: no texel-buffer usages.
constexpr vk::BufferUsageFlags kBufferUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

} // namespace

// The null test comes first because strcmp must not see a null pointer. The comparison is exact
// and case-sensitive.
StreamMemoryMode StreamMemoryModeFromText(const char* text) {
    if (text && std::strcmp(text, "device") == 0) {
        return StreamMemoryMode::Device;
    }
    if (text && std::strcmp(text, "host") == 0) {
        return StreamMemoryMode::Host;
    }
    return StreamMemoryMode::Cached;
}

StreamMemoryMode GetStreamMemoryMode() {
    return StreamMemoryModeFromText(std::getenv("DUSKREND_STREAM_MEMORY"));
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_)
    : device(device_), allocator(allocator_) {}

UniqueBuffer::~UniqueBuffer() {
    Release();
}

// Every owned handle is taken out of the source, so its destructor finds nothing to release. The
// device and allocator are only copied, since they are not owned.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device(other.device), buffer(std::exchange(other.buffer, vk::Buffer{})),
      device_address(std::exchange(other.device_address, 0)), allocator(other.allocator),
      allocation(std::exchange(other.allocation, nullptr)),
      host_memory(std::exchange(other.host_memory, vk::DeviceMemory{})),
      host_pages(std::exchange(other.host_pages, nullptr)),
      host_bytes(std::exchange(other.host_bytes, 0)) {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    // Without this test a self-assignment would release the very handles it is about to take.
    if (this != &other) {
        Release();
        device = other.device;
        allocator = other.allocator;
        buffer = std::exchange(other.buffer, vk::Buffer{});
        device_address = std::exchange(other.device_address, 0);
        allocation = std::exchange(other.allocation, nullptr);
        host_memory = std::exchange(other.host_memory, vk::DeviceMemory{});
        host_pages = std::exchange(other.host_pages, nullptr);
        host_bytes = std::exchange(other.host_bytes, 0);
    }
    return *this;
}

// Frees whichever of the three kinds of buffer this is, and does nothing on an empty one. The
// device must be done with the buffer by then, as nothing here waits for it.
void UniqueBuffer::Release() {
    if (allocation) {
        vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
    } else if (buffer) {
        // A handle without an allocation is a sparse buffer or one on imported host pages; the
        // allocator knows neither.
        device.destroyBuffer(buffer);
    }
    // The pages go after the memory that imported them.
    if (host_memory) {
        device.freeMemory(host_memory);
    }
    if (host_pages) {
        Platform::ReleaseAddressRange(reinterpret_cast<uint64_t>(host_pages), host_bytes);
    }
    // Clearing the fields lets Release run again, as when an assignment releases first and the
    // destructor follows later.
    buffer = vk::Buffer{};
    allocation = nullptr;
    device_address = 0;
    host_memory = vk::DeviceMemory{};
    host_pages = nullptr;
    host_bytes = 0;
}

// Expects an empty UniqueBuffer, since the handles are overwritten without a release. For a sparse
// buffer out_info is left as the caller set it.
void UniqueBuffer::Create(vk::BufferCreateInfo info, MemoryUsage usage,
                          VmaAllocationInfo* out_info) {
    if (usage == MemoryUsage::Sparse) {
        // Residency allows the buffer to be used while only parts of it have memory bound.
        info.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        const auto [result, created] = device.createBuffer(info);
        Vulkan::Check(result);
        buffer = created;
    } else {
        const VmaAllocationCreateInfo alloc_info = AllocationInfoFor(usage);
        const VkBufferCreateInfo& raw_info = info;
        VkBuffer raw = VK_NULL_HANDLE;
        const VkResult result =
            vmaCreateBuffer(allocator, &raw_info, &alloc_info, &raw, &allocation, out_info);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
                   vk::to_string(vk::Result(result)));
        buffer = raw;
    }
    // The address may only be queried when the buffer was created with this usage; otherwise
    // device_address stays 0, which BufferDeviceAddress treats as none.
    if (info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
        device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

// Expects an empty UniqueBuffer, and a usage that includes the device address, because the address
// is fetched unconditionally at the end. Any pNext chain in info is replaced.
void UniqueBuffer::CreateOnZeroedHostPages(vk::BufferCreateInfo info, uint64_t alignment) {
    constexpr auto kHandle = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT;
    // An import must cover whole units of the alignment: 10000 bytes at an alignment of 4096
    // become 12288. The buffer itself keeps the requested size.
    host_bytes = align_up(info.size, alignment);
    host_pages = Platform::AllocateAnywhere(host_bytes, Platform::HostProtection::ReadWrite, false);
    ASSERT_MSG(host_pages != nullptr, "Cannot map {} MiB of host pages for a buffer",
               host_bytes >> 20);
    // A buffer has to be declared for this handle type at creation before imported memory can be
    // bound to it.
    const vk::ExternalMemoryBufferCreateInfo external{.handleTypes = kHandle};
    info.pNext = &external;
    const auto [created_result, created] = device.createBuffer(info);
    Vulkan::Check(created_result);
    buffer = created;
    const auto [pointer_result, pointer] =
        device.getMemoryHostPointerPropertiesEXT(kHandle, host_pages);
    Vulkan::Check(pointer_result);
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
    // The memory type must suit both the buffer and the host pointer. With masks 1011 and 0110 the
    // common mask is 0010, and countr_zero below picks type 1, the lowest common one.
    const uint32_t types = requirements.memoryTypeBits & pointer.memoryTypeBits;
    ASSERT_MSG(types != 0, "No memory type takes imported host pages for this buffer");
    const vk::ImportMemoryHostPointerInfoEXT import{.handleType = kHandle,
                                                    .pHostPointer = host_pages};
    // Memory under a buffer whose device address is taken must itself be allocated with the
    // device-address flag, so both structures are chained.
    const vk::MemoryAllocateFlagsInfo flags{.pNext = &import,
                                            .flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
    const auto [memory_result, memory] = device.allocateMemory(vk::MemoryAllocateInfo{
        .pNext = &flags,
        .allocationSize = host_bytes,
        .memoryTypeIndex = static_cast<uint32_t>(std::countr_zero(types)),
    });
    Vulkan::Check(memory_result);
    host_memory = memory;
    Vulkan::Check(device.bindBufferMemory(buffer, host_memory, 0));
    device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
    ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
}

uint64_t ZeroedHostPagesAlignment(const Vulkan::Instance& instance) {
    const vk::PhysicalDeviceType type = instance.GetProperties().deviceType;
    // The extension alone is not enough: on other device types, such as discrete GPUs, the result
    // is 0 and the caller has to use another kind of buffer.
    if (!instance.GetCapabilities().external_memory_host ||
        (type != vk::PhysicalDeviceType::eCpu && type != vk::PhysicalDeviceType::eIntegratedGpu)) {
        return 0;
    }
    const auto chain = instance.GetPhysicalDevice()
                           .getProperties2<vk::PhysicalDeviceProperties2,
                                           vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>();
    // The device may report less than 4096, but the result never goes below it; a larger minimum
    // such as 65536 is kept.
    return std::max<uint64_t>(
        chain.get<vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>()
            .minImportedHostPointerAlignment,
        4096);
}

Buffer::Buffer(const Vulkan::Instance& instance, uint64_t size_bytes_, ZeroedHostPages,
               std::string_view name)
    : cpu_addr(0), size_bytes(size_bytes_), usage(MemoryUsage::DeviceLocal),
      buffer(instance.GetDevice(), instance.GetAllocator()) {
    // The alignment is queried again here, so a caller must have seen a nonzero
    // ZeroedHostPagesAlignment before choosing this constructor.
    const uint64_t alignment = ZeroedHostPagesAlignment(instance);
    ASSERT_MSG(alignment != 0, "The device takes no imported host pages");
    buffer.CreateOnZeroedHostPages(
        vk::BufferCreateInfo{
            .size = size_bytes,
            .usage = kBufferUsage,
            .sharingMode = vk::SharingMode::eExclusive,
        },
        alignment);
    Vulkan::SetObjectName(instance.GetDevice(), buffer.Handle(), name);
    is_coherent = true;
}

Buffer::Buffer(const Vulkan::Instance& instance, uint64_t cpu_addr_, uint64_t size_bytes_,
               MemoryUsage usage_, std::string_view name)
    : cpu_addr(cpu_addr_), size_bytes(size_bytes_), usage(usage_),
      buffer(instance.GetDevice(), instance.GetAllocator()) {
    vk::BufferCreateInfo info{
        .size = size_bytes,
        .usage = kBufferUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    VmaAllocationInfo alloc_info{};
    // Arena migrations bind memory into a new buffer while the old one still holds it.
    if (usage == MemoryUsage::Sparse && instance.GetFeatures().core.sparseResidencyAliased) {
        info.flags |= vk::BufferCreateFlagBits::eSparseAliased;
    }
    buffer.Create(info, usage, &alloc_info);
    const vk::Device device = instance.GetDevice();
    if (!name.empty()) {
        Vulkan::SetObjectName(device, buffer.Handle(), name);
    } else {
        Vulkan::SetObjectName(device, buffer.Handle(), "Buffer {:#x}:{:#x}", cpu_addr, size_bytes);
    }
    // A sparse buffer has no allocation whose properties or mapping could be read, so it keeps the
    // unmapped, non-coherent defaults.
    if (usage == MemoryUsage::Sparse) {
        return;
    }
    VkMemoryPropertyFlags properties = 0;
    vmaGetAllocationMemoryProperties(buffer.Allocator(), buffer.Allocation(), &properties);
    // The allocator maps host usages for the buffer's whole life and leaves this null for unmapped
    // memory, so an empty span is the mark of an unmapped buffer.
    if (alloc_info.pMappedData) {
        mapped_data = {static_cast<uint8_t*>(alloc_info.pMappedData), size_bytes};
    }
    is_coherent = (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    is_host_cached = (properties & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0;
}

uint64_t Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(buffer.DeviceAddress() != 0, "Can't get BDA from a non BDA buffer");
    return buffer.DeviceAddress();
}

// The allocator widens the range to whole non-coherent atoms, which is why Reserve keeps
// reservations from sharing an atom.
void Buffer::Flush(uint64_t offset, uint64_t size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    if (const MemorySyncObserver observer = g_sync_observer.load(std::memory_order_relaxed)) {
        observer(*this, false, offset, size);
    }
    vmaFlushAllocation(buffer.Allocator(), buffer.Allocation(), offset, size);
}

void Buffer::Invalidate(uint64_t offset, uint64_t size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    // The observer runs after the early return and before the allocator call, so it sees just the
    // invalidations that are really made.
    if (const MemorySyncObserver observer = g_sync_observer.load(std::memory_order_relaxed)) {
        observer(*this, true, offset, size);
    }
    vmaInvalidateAllocation(buffer.Allocator(), buffer.Allocation(), offset, size);
}

void SetMemorySyncObserver(MemorySyncObserver observer) {
    g_sync_observer.store(observer, std::memory_order_relaxed);
}

uint64_t SchedulerTickSource::CurrentTick() const {
    return scheduler.CurrentTick();
}

uint64_t SchedulerTickSource::KnownGpuTick() const {
    return scheduler.GetMasterSemaphore()->KnownGpuTick();
}

void SchedulerTickSource::Refresh() {
    scheduler.GetMasterSemaphore()->Refresh();
}

// The caller's location is passed on, so a wait is attributed to the place that asked for it and
// not to this wrapper.
void SchedulerTickSource::WaitTick(uint64_t tick, std::source_location where) {
    scheduler.WaitTick(tick, where);
}

// The reference ticks points into scheduler_ticks, which is declared before it and so is
// constructed first. Swapping the two members would bind the reference to an empty optional.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                           MemoryUsage usage_, uint64_t size)
    : Buffer(instance, 0, size, usage_), scheduler_ticks(std::in_place, scheduler),
      ticks(*scheduler_ticks), atom_size(instance.GetLimits().nonCoherentAtomSize),
      current_watches(kWatchBlock), previous_watches(kWatchBlock) {
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}", NameOf(usage),
                          size);
}

// The tick source is only referenced and must outlive the buffer; scheduler_ticks stays empty.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, TickSource& ticks_, MemoryUsage usage_,
                           uint64_t size, std::optional<HostMemoryTraits> traits)
    : Buffer(instance, 0, size, usage_), ticks(ticks_),
      atom_size(instance.GetLimits().nonCoherentAtomSize), current_watches(kWatchBlock),
      previous_watches(kWatchBlock) {
    // These override just what the ring believes about its memory; the allocation itself is
    // unchanged.
    if (traits) {
        atom_size = traits->atom_size;
        is_coherent = traits->coherent;
    }
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}", NameOf(usage),
                          size);
}

// Finds the place for the next reservation and leaves it in offset, without moving the head past
// it. After a false result the head may already be aligned or wrapped, but nothing is reserved,
// and a later call carries on from there.
bool StreamBuffer::Reserve(uint64_t size, uint64_t alignment, bool allow_wait) {
    // Reservations on non-coherent memory cover whole atoms, so that a flush
    // never touches a neighbouring reservation.
    if (!mapped_data.empty() && !is_coherent && atom_size > 1) {
        // With an atom of 64 a size of 100 becomes 128. The alignment must satisfy both demands,
        // so a requested 48 becomes lcm(64, 48) = 192.
        if (!AlignUp(size, atom_size, size)) {
            return false;
        }
        alignment = alignment == 0 ? atom_size : std::lcm(atom_size, alignment);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        uint64_t aligned = 0;
        // An alignment beyond the address space cannot be met past 0: wrap.
        offset = AlignUp(offset, alignment, aligned) ? aligned : size_bytes + 1;
    }
    // The first test keeps the subtraction from underflowing, and subtracting avoids an overflow
    // of offset + size. In a ring of 1024 with the head at 960, a size of 100 exceeds the 64 left
    // and goes to offset 0.
    if (offset > size_bytes || size > size_bytes - offset) {
        Wrap();
    } else if (early_lap != 0 && offset != 0 && offset + size > early_lap && MayLapEarly(size)) {
        // With early_lap 256, the head at 192 and a size of 128, the end 320 passes the mark. An
        // offset of 0 is excluded because the lap has just started there.
        Wrap();
    }
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    // The next commit advances by this amount; reserving again without a commit would hand out the
    // same bytes twice.
    mapped_size = size;
    pages_ahead.Reach(offset + size);
    return true;
}

// Unretired watches of the lap before are dropped. That holds because ticks do not go down: space
// beyond this lap's last bound is reused only after all its watches, whose ticks are at least as
// new, have been waited for.
void StreamBuffer::Wrap() {
    // The vectors are larger than their used part, so the count is saved as the limit for reading
    // the swapped list.
    wait_bound = current_watch_count;
    has_wrapped = true;
    ++laps;
    current_watch_count = 0;
    offset = 0;
    std::swap(current_watches, previous_watches);
    wait_cursor = 0;
    wait_offset = 0;
}

bool StreamBuffer::MayLapEarly(uint64_t size) const {
    // The watches that the new lap's first reservation retires are those of this lap up to
    // the first one covering it; a lap that has none yet has nothing worth starting again.
    for (uint64_t i = 0; i < current_watch_count; ++i) {
        const Watch& watch = current_watches[i];
        // The known tick is read without a refresh. A stale value only postpones the early lap.
        // With watches {5, 100} and {6, 300}, a size of 200 needs tick 6 to be reached.
        if (ticks.KnownGpuTick() < watch.tick) {
            return false;
        }
        if (size <= watch.upper_bound) {
            return true;
        }
    }
    return false;
}

void StreamBuffer::SetPagesAhead(uint64_t chunk) {
    pages_ahead.Reset(mapped_data.data(), mapped_data.size(), chunk);
    // Reports the head's present position at once, as the ring may already be in use when this is
    // set.
    pages_ahead.Reach(offset);
}

// Retires the previous lap's watches in order until one covers end. With {5, 100} and {6, 300}, an
// end of 150 waits for both ticks and sets wait_offset to 300, so a later end of 250 returns at
// once. The first lap has nothing to wait for.
bool StreamBuffer::WaitPendingOperations(uint64_t end, bool allow_wait) {
    if (!has_wrapped || end <= wait_offset) {
        return true;
    }
    while (wait_cursor < wait_bound) {
        const Watch& watch = previous_watches[wait_cursor];
        if (ticks.KnownGpuTick() < watch.tick) {
            // The GPU's progress is read again only when the known tick falls short, sparing a
            // device call in the usual case.
            ticks.Refresh();
            if (ticks.KnownGpuTick() < watch.tick && !allow_wait) {
                // The cursor stays on this watch, so a retry resumes here and watches already
                // retired remain so.
                return false;
            }
        }
        ticks.WaitTick(watch.tick, std::source_location::current());
        wait_offset = watch.upper_bound;
        ++wait_cursor;
        if (end <= watch.upper_bound) {
            return true;
        }
    }
    // Every watch is retired, so the rest of the ring is free as well.
    return true;
}

// Call it once per reservation: mapped_size is not cleared, and a second call would move the head
// over space that was never waited for.
void StreamBuffer::RecordCommit() {
    offset += mapped_size;
    last_commit_tick = ticks.CurrentTick();
    if (current_watch_count > 0 &&
        current_watches[current_watch_count - 1].tick == last_commit_tick) {
        // Commits of one tick share a watch: two of 64 bytes at tick 7 leave {7, 128}, not two
        // entries.
        current_watches[current_watch_count - 1].upper_bound = offset;
        return;
    }
    if (current_watch_count + 1 >= current_watches.size()) {
        current_watches.resize(current_watches.size() + kWatchBlock);
    }
    current_watches[current_watch_count++] = {last_commit_tick, offset};
}

void StreamBuffer::Commit() {
    // Both branches need the reservation's offset, so they must run before RecordCommit moves it.
    // Stream memory takes the flush branch even when its mode is Cached.
    if (usage == MemoryUsage::HostCached) {
        Invalidate(offset, mapped_size);
    } else {
        Flush(offset, mapped_size);
    }
    RecordCommit();
}

std::optional<uint64_t> StreamBuffer::Allocate(uint64_t size, uint64_t alignment,
                                               bool allow_wait) {
    if (!Reserve(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    // Read between the two calls: Reserve may align or wrap the offset, and RecordCommit moves it
    // past the bytes.
    const uint64_t start = offset;
    RecordCommit();
    return start;
}

std::pair<uint8_t*, uint64_t> StreamBuffer::Map(uint64_t size, uint64_t alignment,
                                                bool allow_wait) {
    if (!Reserve(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    // An unmapped buffer gives a null pointer on success too; Allocate, with its empty optional,
    // tells failure apart there.
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

uint64_t StreamBuffer::Copy(const void* data, uint64_t size, uint64_t alignment) {
    const auto [pointer, start] = Map(size, alignment, true);
    ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
    // The bytes must be in place before Commit, which flushes them on non-coherent memory. An
    // unmapped buffer has already stopped at the assertion.
    std::memcpy(pointer, data, size);
    Commit();
    return start;
}

} // namespace VideoCore
