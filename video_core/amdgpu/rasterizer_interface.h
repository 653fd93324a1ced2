#pragma once
// What the command processor calls on the rasterizer, its draw pipe, its scheduler and its draw
// preparation. The rasterizer attaches itself to the command processor when it is built; until
// then none is attached and the packets that need one do only what they do without it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "video_core/amdgpu/liverpool.h"

namespace Vulkan {
struct PreparedDraw;
} // namespace Vulkan

namespace AmdGpu {

class RasterizerInterface;

// An operation handed to the draw pipe. It runs after every draw queued before it, on the
// draw-record thread, with its own copy of the argument bytes.
using InOrderOperation = void (*)(RasterizerInterface& rasterizer,
                                  std::span<const uint8_t> args);

// Bits of the disabled-optimisations mask that keep an operation off the draw pipe.
inline constexpr uint64_t kInOrderEventBit = 1ull << 38;
inline constexpr uint64_t kInOrderMemoryBit = 1ull << 42;
// Switches off the pending-write lookup of IT_WAIT_REG_MEM.
inline constexpr uint64_t kNoPendingWriteLookupBit = 1ull << 39;

class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    virtual void Draw(bool indexed, uint32_t index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool indexed, uint64_t base, uint32_t offset, uint32_t stride,
                              uint32_t max_count, uint64_t count_address,
                              uint32_t base_vertex_location, uint32_t start_instance_location) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(uint64_t address, uint32_t offset, uint32_t size) = 0;

    // True when the operation was queued on the draw pipe, false when it already ran.
    virtual bool RunInOrder(InOrderOperation operation, std::span<const uint8_t> args,
                            uint64_t mask_bits) = 0;
    // Drains the draw pipe when called on the command-processor thread.
    virtual void WaitDrawPipe(uint32_t category, std::string_view label) = 0;
    virtual bool HasDrawPipe() const = 0;
    virtual uint64_t DrawPipeWritePosition() const = 0;
    virtual uint64_t DrawPipeExecutedPosition() const = 0;
    virtual bool IsDrawRecordThread() const = 0;
    // Guest memory that queued work will write.
    virtual void NotePendingGpuWrite(uint64_t address, uint64_t size) = 0;
    // A packet's bytes are about to be stored into guest memory on a GPU-side thread, where the
    // caches' page protection may not see them (the host view, or a thread that must not take
    // the fault): the caches drop their older copy of the range first.
    virtual void BeforeGpuStore(uint64_t /*address*/, uint64_t /*size*/) {}
    virtual void KeepSubmissionAlive() = 0;

    // The rasterizer's own debug markers (the labels around draws and dispatches).
    virtual bool DebugMarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view label, uint32_t color,
                                         bool from_guest) = 0;

    // The scheduler's waits for its recorder thread and for the host copies it issued.
    virtual void WaitRecorder() = 0;
    virtual void WaitIssuedHostCopies() = 0;

    // Runs `callback` once every host copy recorded before it has reached guest memory.
    virtual void SignalAfterHostCopies(std::function<void()> callback) = 0;
    // Downloads of images that guest memory is waiting for.
    virtual void ProcessDownloadImages() = 0;
    // Submits the recorded work and waits for the GPU to finish it.
    virtual void Finish() = 0;

    // The global data share and memory, by byte offset or guest address.
    virtual uint32_t ReadDataFromGds(uint32_t offset) = 0;
    virtual void FillBuffer(uint64_t address, uint32_t size, uint32_t value, bool is_gds) = 0;
    virtual void CopyBuffer(uint64_t target, uint64_t source, uint32_t size, bool target_is_gds,
                            bool source_is_gds) = 0;

    // The submit-done flush.
    virtual void OnSubmit() = 0;
    virtual void Flush() = 0;

    // Draw preparation; the calls below are made only when it exists. A submission is the
    // preparation's own record of one DCB, opaque here.
    virtual bool HasDrawPreparation() const = 0;
    virtual std::shared_ptr<void> BuildSubmission(std::span<const uint32_t> dcb) = 0;
    virtual void EnqueueSubmission(uint64_t sequence, std::shared_ptr<void> submission) = 0;
    virtual void BeginSubmission(uint64_t sequence, const Liverpool::Regs& regs,
                                 uint64_t state_hash) = 0;
    virtual const Vulkan::PreparedDraw* NextPrepared() = 0;
    virtual void EndSubmission() = 0;
    // After BeginSubmission: whether the submission is queued for preparation, so that its
    // records' hashes are compared with the live one.
    virtual bool PreparingSubmission() const { return true; }
};

// Afterwards every host copy recorded so far has reached guest memory.
inline void WaitHostCopies(RasterizerInterface& rasterizer) {
    rasterizer.WaitDrawPipe(261, "WaitHostCopies");
    rasterizer.WaitRecorder();
    rasterizer.WaitIssuedHostCopies();
}

} // namespace AmdGpu
