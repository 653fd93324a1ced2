#pragma once
// A prepared draw: what a draw-preparation worker worked out for one draw packet from its own
// copy of the GPU registers (the pipeline key, the stages with their flattened user data and
// resolved descriptors, the vertex input), the arena its variable-length data lives in, and the
// register delta a scanned submission carries.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

struct Program;

inline constexpr uint32_t kPreparedNone = 0;
inline constexpr uint32_t kPreparedReady = 1;
inline constexpr uint32_t kPreparedRefused = 2;

struct PreparedStage {
    // The shared info the pipeline cache knows the stage by; compared, never written through.
    const Shader::Info* info;
    const Program* program;
    uint64_t shader_id; // the binary-info hash of the program
    uint64_t address;   // the program's base address when prepared
    const uint32_t* user_data;
    uint32_t hw_stage; // 0 PS .. 5 LS
    uint32_t user_data_count;
    const std::array<uint32_t, 8>* images;
    const uint64_t* image_hashes;
    const std::array<uint32_t, 4>* samplers;
    const std::array<uint32_t, 4>* buffers;
    uint32_t image_count;
    uint32_t sampler_count;
    uint32_t buffer_count;
};

// Zero-filled at creation (status 0). One worker writes it once, every field before the status;
// the reader loads the status first. What the command processor reads of every record comes
// first. The key, read only when its serial is not the last one the reader resolved, lives in
// the submission's arena, one copy for each run of records with one serial.
struct PreparedDraw {
    std::atomic<uint32_t> status;
    uint32_t stage_count;
    uint64_t state_hash;
    // Names the key's bytes: records with one serial hold the same key (0: no name).
    uint64_t key_serial;
    uint64_t key_hash; // key->Hash(), worked out by the worker too
    const GraphicsPipelineKey* key;
    std::array<PreparedStage, kMaxShaderStages> stages;
    const VkVertexInputAttributeDescription2EXT* vertex_attributes;
    const VkVertexInputBindingDescription2EXT* vertex_bindings;
    const std::array<uint32_t, 4>* vertex_sharps;
    const uint8_t* range_indices;
    const std::array<uint64_t, 2>* merged_ranges; // [start, end)
    uint32_t attribute_count;
    uint32_t merged_range_count;
    uint64_t vertex_buffer_hash;
    uint8_t vertex_input_ready;

    uint32_t Status() const { return status.load(std::memory_order_acquire); }
    void Publish(uint32_t value) { status.store(value, std::memory_order_release); }
    // Usable by a draw whose live state hash is `live_hash`.
    bool Usable(uint64_t live_hash) const {
        return Status() == kPreparedReady && state_hash == live_hash;
    }
};

class PrepBlockPool;

// A worker's store of variable-length record data: 64 KiB blocks, larger requests exact,
// 8-byte aligned. Pointers stay valid as long as the blocks, which move to the submission.
// With a pool, a new 64 KiB block is one a finished submission gave back when there is one,
// zeroed again; otherwise it is allocated zero-filled.
class PrepArena {
public:
    static constexpr uint32_t kBlockDwords = 16384;
    struct Block {
        std::unique_ptr<uint32_t[]> words;
        uint32_t dwords = 0;
    };

    explicit PrepArena(PrepBlockPool* pool_ = nullptr) : pool(pool_) {}
    uint32_t* Allocate(size_t dwords);
    template <typename T>
    const T* Copy(std::span<const T> items) {
        const size_t bytes = items.size_bytes();
        uint32_t* out = Allocate((bytes + 3) / 4);
        if (bytes != 0) {
            std::memcpy(out, items.data(), bytes);
        }
        return reinterpret_cast<const T*>(out);
    }
    // Room for `count` items, written in place by the caller.
    template <typename T>
    T* Take(size_t count) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
        return reinterpret_cast<T*>(Allocate((count * sizeof(T) + 3) / 4));
    }
    // Empties the list (the next allocation opens a block); what was allocated before is no
    // longer this arena's.
    void Reset() {
        blocks.clear();
        position = kBlockDwords;
        ++epoch;
    }
    // Changes at every Reset: a pointer kept from an earlier epoch is in blocks that moved on.
    uint64_t Epoch() const { return epoch; }
    std::vector<Block> TakeBlocks() {
        std::vector<Block> taken = std::move(blocks);
        Reset();
        return taken;
    }
    const std::vector<Block>& Blocks() const { return blocks; }
    uint32_t Position() const { return position; }

private:
    PrepBlockPool* pool = nullptr;
    std::vector<Block> blocks;
    uint32_t position = kBlockDwords;
    uint64_t epoch = 0;
};

// The 64 KiB blocks of submissions that are gone, kept for the workers' next ones (up to
// kMaxKept): a worker then neither faults fresh pages in nor zeroes them for every submission.
// Any thread gives; the workers take.
class PrepBlockPool {
public:
    static constexpr size_t kMaxKept = 64;

    // Moves every whole-size block of `from` into the pool while there is room; `from` ends
    // empty (the rest are freed).
    void Give(std::vector<PrepArena::Block>& from);
    bool Take(PrepArena::Block& out);
    size_t Kept() const;

private:
    mutable std::mutex mutex;
    std::vector<PrepArena::Block> kept;
};

// What one submission changes in the register file: whether it began with a clear, and the
// 32-register blocks it wrote with their values after its last packet.
struct RegisterDelta {
    bool cleared = false;
    std::vector<uint16_t> blocks;
    std::vector<uint32_t> values;

    void Capture(const AmdGpu::Liverpool::RegBlockChanges& changes,
                 const AmdGpu::Liverpool::Regs& regs);
    // Marks what it writes in `written` when one is given.
    void ApplyTo(AmdGpu::Liverpool::Regs& regs,
                 AmdGpu::Liverpool::RegBlockChanges* written = nullptr) const;
};

// Fills the records of one worker. Made once per worker with that worker's register file.
class DrawPreparer {
public:
    virtual ~DrawPreparer() = default;
    // The worker's registers hold the state after the draw packet; `state_hash` is the running
    // hash there. Writes the status last.
    virtual void Fill(uint64_t state_hash, PreparedDraw& record, PrepArena& arena) = 0;
    // The blocks of the worker's registers written since the last Fill, kept by the worker
    // (cleared after every Fill, `all` after a whole new file): registers outside them read
    // as at the last Fill. Without it every register may have changed.
    virtual void TrackWrites(const AmdGpu::Liverpool::RegBlockChanges* written) {
        (void)written;
    }
};

class ProgramSource;
struct PipelineDeviceFacts;
struct PreparedVertexInputs;

// The record's vertex section as the vertex-buffer binding takes it; false (nothing written)
// when the record has none or it does not fit.
bool PreparedVertexInputsOf(const PreparedDraw& record, PreparedVertexInputs& out);

// The pipeline cache's preparer: the key through the worker's key-builder context, the stages'
// descriptors through its private info copies, the vertex section from the fetch attributes.
std::unique_ptr<DrawPreparer> MakePipelineDrawPreparer(const PipelineDeviceFacts& device,
                                                       ProgramSource& programs,
                                                       const AmdGpu::Liverpool::Regs& regs);

} // namespace Vulkan
