#pragma once
// The constant ring: a 32 MiB host-mapped buffer into which small read-only buffers of a draw are
// copied while the draw is queued on the draw pipe. Space is handed out again once the GPU has
// completed the ticks whose commands read it; a full ring answers nothing and never waits.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include "video_core/buffer_cache/pages_ahead.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_upload.h"

namespace VideoCore {
class Buffer;
class TickSource;
class SchedulerTickSource;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;


class alignas(64) ConstantRing {
public:
    static constexpr uint64_t kSize = 32ull << 20;
    static constexpr uint64_t kFenceRecords = 1024;
    // A reservation reaching past this offset starts the next lap instead, when the GPU is
    // known to be done with the start of this one: the ring then keeps to pages it wrote
    // before (a fresh page costs a fault on the thread that copies), few enough to stay in
    // that thread's cache. Its pages are made resident ahead of the head this much at a time.
    static constexpr uint64_t kEarlyLap = 256ull << 10;
    static constexpr uint64_t kPagesAhead = 256ull << 10;

    struct Reservation {
        uint64_t offset;
        uint8_t* data;
    };
    // Ring data below `position` was last read by commands of `tick`.
    struct FenceRecord {
        uint64_t position;
        uint64_t tick;
        bool operator==(const FenceRecord&) const = default;
    };

    // The stream buffer "duskrend constant ring", with the scheduler's timeline.
    ConstantRing(const Instance& instance, Scheduler& scheduler);
    // Over a given 32 MiB buffer and timeline (tests). A buffer that is not host-mapped stops.
    ConstantRing(std::unique_ptr<VideoCore::Buffer> buffer, VideoCore::TickSource& ticks);
    ~ConstantRing();
    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    static void* operator new(size_t size) { return ::operator new(size, std::align_val_t{64}); }
    static void operator delete(void* p) { ::operator delete(p, std::align_val_t{64}); }

    // Command-processor thread. `alignment` is a power of two. Nothing when the ring has no room
    // even after releasing what the GPU has finished with.
    std::optional<Reservation> Reserve(uint64_t size, uint64_t alignment);
    // Draw-record thread: a draw recorded now read the ring up to `position`.
    void NoteUse(uint64_t position);

    VideoCore::Buffer& GetBuffer() { return *buffer; }
    uint64_t WritePosition() const { return write_position; }
    const VideoCore::PagesAhead& GetPagesAhead() const { return pages_ahead; }
    uint64_t ReleasedPosition() const { return released_position; }
    // Notes dropped because every fence record was queued.
    uint64_t DroppedNotes() const { return dropped_notes.load(std::memory_order_relaxed); }
    // The records queued and not yet popped, oldest first (tests; not while NoteUse runs).
    std::vector<FenceRecord> QueuedRecords() const;

private:
    // Pops the fence records the GPU has completed by `gpu_tick`.
    void Release(uint64_t gpu_tick);

    std::unique_ptr<VideoCore::SchedulerTickSource> scheduler_ticks;
    VideoCore::TickSource& ticks;
    std::unique_ptr<VideoCore::Buffer> buffer;
    uint8_t* mapped = nullptr;

    // Reserve's side (the command-processor thread), on a line of its own: the draw-record
    // thread writes NoteUse's side after every draw.
    alignas(64) uint64_t write_position = 0;
    uint64_t released_position = 0;
    // The lap the last reservation is in, and where the writes of the lap before it ended: a lap
    // that ended early leaves the bytes after that end free once the GPU has passed it.
    uint64_t lap = 0;
    uint64_t lap_end = 0;
    VideoCore::PagesAhead pages_ahead;
    // NoteUse's side.
    alignas(64) uint64_t noted_position = 0;
    uint64_t noted_tick = 0;
    uint64_t last_pushed_position = 0;
    std::atomic<uint64_t> dropped_notes{0};
    std::array<FenceRecord, kFenceRecords> records{};
    std::atomic<uint64_t> push_index{0};
    struct alignas(64) PopIndex {
        std::atomic<uint64_t> value{0};
    } pop_index;
};

} // namespace Vulkan
