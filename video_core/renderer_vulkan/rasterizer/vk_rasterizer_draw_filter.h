#pragma once
// What the draw entry decides from the registers before a draw is recorded: whether the colour
// control turns it into a fixed-function pass, whether its targets are new this frame, and the
// counts, offsets and limits the recorded draw command takes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "video_core/amdgpu/liverpool.h"

namespace Vulkan {

// Colour target n's address: BASE × 256, with VIEW bits 0-7 when INFO says LINEAR_GENERAL.
uint64_t ColorTargetAddress(const AmdGpu::Liverpool::Regs& regs, uint32_t n);
// BASE and FORMAT both non-zero.
bool ColorTargetBound(const AmdGpu::Liverpool::Regs& regs, uint32_t n);
// The depth-block override asks for a copy between differing read and write bases.
bool DepthStencilCopyNeeded(const AmdGpu::Liverpool::Regs& regs);

enum class DrawPass : uint8_t {
    Draw,
    FmaskDecompress,
    Resolve,
    EliminateFastClear,
    PrimitiveNone,
    DepthStencilCopy,
};
// The pass a draw packet stands for; Draw when an ordinary draw follows.
DrawPass ClassifyDraw(const AmdGpu::Liverpool::Regs& regs);

// ClassifyDraw of the last file looked at, given again while that file is unwritten.
class DrawPassMemo {
public:
    DrawPass Classify(const AmdGpu::Liverpool::Regs& regs) {
        if (file != &regs || serial != regs.serial.value) {
            file = &regs;
            serial = regs.serial.value;
            pass = ClassifyDraw(regs);
        }
        return pass;
    }

private:
    const AmdGpu::Liverpool::Regs* file = nullptr;
    uint64_t serial = 0;
    DrawPass pass = DrawPass::Draw;
};
const char* DrawPassName(DrawPass pass);

// Fast-clear elimination's metadata step over slices start..max of a CMASK entry's bits:
// false (nothing to clear) when the first slice's bit is clear; otherwise clears the bits of
// the slices and answers true.
bool ConsumeFastClearSlices(uint32_t& mask, uint32_t slice_start, uint32_t slice_max);

// Render targets drawn recently, by (address, hint); answers whether a draw's targets were
// first seen, or seen again after a gap of 5 frames, in the current frame.
class TargetRecency {
public:
    bool NewThisFrame(const AmdGpu::Liverpool::Regs& regs, uint64_t frame);
    size_t Size() const { return records.size(); }

private:
    struct Record {
        uint64_t address;
        uint32_t hint;
        uint64_t last_seen;
        uint64_t first_seen;
    };
    bool Note(uint64_t address, uint32_t hint, uint64_t frame);
    bool NewThisFrameOf(const AmdGpu::Liverpool::Regs& regs, uint64_t frame);

    std::vector<Record> records;
    uint64_t last_prune = ~0ULL;
    // The last answer: the same file unwritten (hints included) in the same frame gives it
    // again.
    const AmdGpu::Liverpool::Regs* last_file = nullptr;
    uint64_t last_serial = 0;
    std::array<uint32_t, AmdGpu::Liverpool::NumColorTargets> last_hints{};
    uint32_t last_depth_hint = 0;
    uint64_t last_frame = ~0ULL;
    bool last_result = false;
};

// The counts and offsets of a direct draw command.
struct DrawCounts {
    uint32_t count = 0;
    uint32_t instances = 1;
    int32_t vertex_offset = 0;
    uint32_t instance_offset = 0;
};
// `vertex_slot`/`instance_slot`: the vertex stage's user-data slots of a pipeline that builds
// its vertex input dynamically, 0xFF for none.
DrawCounts DrawCountsOf(const AmdGpu::Liverpool::Regs& regs, std::span<const uint32_t> vs_user_data,
                        uint8_t vertex_slot, uint8_t instance_slot);
// What bounds a huge draw: the records of the buffers the vertex stage reads per vertex (0 when
// it reads none) and per instance (records times step rate; 0 for none), and whether the
// instances differ at all (the stage reads the instance id or an instance-rate input).
struct DrawSizeSources {
    uint64_t vertex_records = 0;
    uint64_t instance_records = 0;
    bool reads_instance = true;
};
// Vertex invocations (count times instances) a draw runs before its buffers bound it.
inline constexpr uint64_t kDrawSizeBudget = uint64_t{1} << 24;
// Identical instances kept of a draw over the budget whose instances do not differ.
inline constexpr uint32_t kIdenticalInstances = 256;
// A draw over the budget: the vertex count of a non-indexed draw bounded by the per-vertex
// records, the instances by the per-instance records (or kIdenticalInstances when they do not
// differ); past the budget still, the instances and then the count are cut to it.
DrawCounts BoundDrawSize(DrawCounts counts, bool indexed, const DrawSizeSources& sources);
// An indexed draw whose index range was clamped records only the indices inside the range.
inline uint32_t ClampIndexCount(uint32_t count, uint32_t max_indices) {
    return count < max_indices ? count : max_indices;
}

enum class IndirectStridePlan : uint8_t {
    WithStride,  // one multi-draw command with the packet's stride
    SingleDraws, // one command per draw
    Drop,        // a count buffer the CPU cannot read and a stride Vulkan refuses
};
// Vulkan takes a multi-draw stride that is a multiple of 4 and at least the command's size.
IndirectStridePlan PlanIndirectStride(bool indexed, uint32_t stride, bool has_count_buffer);

// The image ids a draw binds; a draw past the limit is dropped with one error line.
class DrawImageList {
public:
    static constexpr uint32_t Capacity = 64;
    bool Append(uint32_t id);
    void Clear() { size = 0; }
    std::span<const uint32_t> Ids() const { return {ids.data(), size}; }

private:
    std::array<uint32_t, Capacity> ids{};
    uint32_t size = 0;
};

// Colour target 0 moving to another display buffer starts a frame.
class DisplayTargetWatch {
public:
    bool IsFrameStart(uint64_t address, bool is_display_buffer) {
        if (!is_display_buffer || address == last) {
            return false;
        }
        last = address;
        return true;
    }

private:
    uint64_t last = 0;
};

// How many recent frames the GPU had not finished when each frame started.
class FrameLagHistogram {
public:
    static constexpr uint32_t Buckets = 17;
    // `gpu_tick(refresh)`: the GPU tick known to have finished, re-read when refresh is set.
    // Answers the histogram text at every 600th frame, then starts a new histogram.
    template <typename GpuTick>
    std::optional<std::string> OnFrame(uint64_t frame, uint64_t current_tick, GpuTick&& gpu_tick) {
        uint32_t lag = 0;
        const uint64_t back = frame == 0 ? 0 : std::min<uint64_t>(frame - 1, 15);
        for (uint64_t i = 0; i < back; ++i) {
            const uint64_t t = ticks[(frame - 1 - i) % 16];
            if (t != 0 && gpu_tick(false) < t && gpu_tick(true) < t) {
                lag = static_cast<uint32_t>(i + 1);
            }
        }
        return Count(frame, current_tick, lag);
    }
    const std::array<uint64_t, Buckets>& Counts() const { return counts; }

private:
    std::optional<std::string> Count(uint64_t frame, uint64_t current_tick, uint32_t lag);
    std::array<uint64_t, 16> ticks{};
    std::array<uint64_t, Buckets> counts{};
};

} // namespace Vulkan
