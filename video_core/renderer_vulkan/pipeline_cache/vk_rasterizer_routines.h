#pragma once
// Small routines the rasterizer's operations share: the depth/stencil usage test, the push-data
// fillers, the render-target key comparison, the capture text of a pass, the construction
// switches and the reader/writer lock of the mapped ranges.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "video_core/amdgpu/liverpool.h"

namespace Shader {
struct Info;
struct PushData;
namespace Backend {
struct Bindings;
}
} // namespace Shader

namespace Vulkan {

struct DepthStencilUsage {
    bool attachment_used = false;
    bool depth_test = false;
    bool depth_write = false;
    bool depth_bounds_test = false;
    bool stencil_test = false;
    bool operator==(const DepthStencilUsage&) const = default;
};

// Which of the depth and stencil attachments a draw with this register file really uses.
DepthStencilUsage GetDepthStencilUsage(const AmdGpu::Liverpool::Regs& regs);

// Copies the stage's directly read user-data registers into the push data's slots; more than 16
// (or a register above 15) stops the process.
void PushUd(const Shader::Info& info, Shader::Backend::Bindings& bindings,
            Shader::PushData& push_data);
// The same from given user data (a draw's snapshot of the stage's registers).
void PushUd(const Shader::Info& info, std::span<const uint32_t> user_data,
            Shader::Backend::Bindings& bindings, Shader::PushData& push_data);
// The offset of buffer `binding` inside its aligned binding; binding < 40 and offset < 256.
void AddOffset(Shader::PushData& push_data, uint32_t binding, uint32_t offset);

// What identifies a set of render targets; the image ids and descriptions come from the
// render-target lookup.
struct RenderTargetKey {
    std::array<uint32_t, 9> image_ids{};
    // A slot's view description (packed) and its written flag.
    std::array<uint64_t, 9> view_descriptions{};
    std::array<uint8_t, 9> written{};
    uint32_t color_mask = 0;
    uint8_t pipeline_flags = 0;
    std::array<uint8_t, 8> sample_counts{};
    uint64_t registration_generation = 0;
    uint32_t db_depth_control = 0;
    uint8_t depth_present = 0;
    uint8_t stencil_present = 0;
};
bool RenderTargetKeyEqual(const RenderTargetKey& a, const RenderTargetKey& b);

// The record of a capture pass.
struct PassRecord {
    std::vector<uint8_t> color_samples;
    uint8_t depth_samples = 0;
    uint8_t pipeline_samples = 0;
    // 0 equal, 1 mixed-amd, 2 mixed-nv, 3 forced-equal.
    uint8_t sample_verdict = 0;
    uint8_t per_sample_shading = 0;
    uint8_t stencil_test = 0;
    uint8_t stencil_write = 0;
    uint8_t stencil_clear = 0;
    // 0 none, 1 register, 2 htile.
    uint8_t depth_clear_source = 0;
    std::string depth_layout;
    uint8_t feedback_loop = 0;
    uint32_t render_width = 0;
    uint32_t render_height = 0;
    uint32_t depth_width = 0;
    uint32_t depth_height = 0;
};
std::string DescribePassState(const PassRecord& pass);

// The processors this process may use, as the construction's draw-pipe decision reads them.
struct ProcessorCounts {
    // Bits set in the affinity mask; 0 when the mask could not be read.
    uint32_t affinity = 0;
    // Threads the hardware reports; 0 when it reports none.
    uint32_t hardware = 0;
};
ProcessorCounts ReadProcessorCounts();

// The switches read once at construction.
struct RasterizerSwitches {
    bool draw_pipe = false;
    bool texture_helper = false;
    bool null_gpu = false;
    bool markers = false;
};
// From the variables' values (null when unset) and the processor counts.
bool DecideDrawPipe(const char* value, const ProcessorCounts& counts);
bool DecideTextureHelper(const char* value);
RasterizerSwitches ReadRasterizerSwitches(const ProcessorCounts& counts);

// The guest ranges mapped for the GPU. Empty and wrapping ranges are never mapped.
class MappedRanges {
public:
    void Add(uint64_t address, uint64_t size);
    void Remove(uint64_t address, uint64_t size);
    // Whether all of [address, address + size) is mapped; false for an empty range.
    bool Contains(uint64_t address, uint64_t size) const;
    size_t IntervalCount() const { return set.iterative_size(); }
    uint64_t Bytes() const { return boost::icl::cardinality(set); }
    void Clear() { set.clear(); }

private:
    boost::icl::interval_set<uint64_t> set;
};

// Whether a packet's byte range lies inside the 64 KiB GDS buffer.
inline constexpr uint64_t kGdsBytes = 0x10000;
constexpr bool GdsRangeFits(uint64_t offset, uint64_t size) {
    return offset <= kGdsBytes && size <= kGdsBytes - offset;
}

// The mapped ranges' lock: writers exclude each other and every reader; a reader waits only
// while a writer is active. Readers are re-entrant per thread.
class MappedRangesLock {
public:
    class ReadGuard {
    public:
        explicit ReadGuard(MappedRangesLock& lock) { Acquire(lock); }
        ~ReadGuard() { Release(); }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        // Releases a lock already held first.
        void Acquire(MappedRangesLock& lock);
        void Release();

    private:
        MappedRangesLock* held = nullptr;
        // Whether this guard is the thread's first level (and so counted as a reader).
        bool counted = false;
    };
    class WriteGuard {
    public:
        explicit WriteGuard(MappedRangesLock& lock);
        ~WriteGuard();
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        MappedRangesLock& lock;
    };

    uint32_t Readers() const { return state.load() & ~kWriter; }

private:
    // One word: the writer bit and the reader count. Waiters sleep on the word itself; releases
    // wake them only when a writer waits or a writer leaves.
    static constexpr uint32_t kWriter = 1u << 31;
    std::atomic<uint32_t> state{0};
    std::atomic<uint32_t> waiting_writers{0};
};

} // namespace Vulkan
