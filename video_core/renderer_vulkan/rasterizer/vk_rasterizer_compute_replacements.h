#pragma once
// Compute dispatches the rasterizer carries out in another way before binding their resources: a
// shader that only writes fast-clear metadata is skipped (the next pass clears from the
// registers), one that copies between two images' buffers becomes an image copy, and one that
// fills an image's buffer with a constant becomes an image clear.
#include <array>
#include <cstdint>
#include <optional>

namespace Shader {
struct BufferBinding;
struct Info;
} // namespace Shader

namespace Vulkan {

// What the replacements compare of a texture-cache image.
struct ReplacementImage {
    uint32_t id = 0;
    uint64_t guest_size = 0;
    uint32_t pitch = 0;
    uint32_t bits_per_block = 0;
    bool depth = false;
};

// The caches, the fast-clear metadata and guest memory as the replacements see them.
class ComputeReplacementHost {
public:
    virtual ~ComputeReplacementHost() = default;
    virtual std::array<uint32_t, 4> BufferSharp(const Shader::BufferBinding& binding,
                                                const Shader::Info& info) = 0;
    // Whether the address is a registered fast-clear metadata address.
    virtual bool IsMetadata(uint64_t address) = 0;
    // Every layer of the metadata entry gets a pending clear.
    virtual void MarkAllLayersCleared(uint64_t address) = 0;
    // The image starting at the address, of the size; with gpu_written only one whose
    // GPU-written content guest memory lacks.
    virtual std::optional<ReplacementImage> FindImage(uint64_t address, uint64_t size,
                                                      bool gpu_written) = 0;
    virtual void CopyImage(uint32_t source, uint32_t target) = 0;
    // Clears every level and layer with the 16 bytes as the clear colour.
    virtual void ClearImage(uint32_t image, const std::array<uint32_t, 4>& value) = 0;
    // The bytes when the whole range is mapped guest memory; false otherwise.
    virtual bool ReadGuest(uint64_t address, void* out, uint64_t size) = 0;
};

// The dispatch's COMPUTE_NUM_THREAD_X FULL field and COMPUTE_DIM_X.
struct ComputeDispatchShape {
    uint32_t threads_x = 0;
    uint32_t groups_x = 0;
};

// True when the dispatch is taken care of and must not be recorded.
bool IsComputeMetaClear(const Shader::Info& info, ComputeReplacementHost& host);
bool ReplaceComputeCopy(const Shader::Info& info, const ComputeDispatchShape& shape,
                        ComputeReplacementHost& host);
bool ReplaceComputeClear(const Shader::Info& info, const ComputeDispatchShape& shape,
                         ComputeReplacementHost& host);
// The three in their order: copy, metadata clear, clear.
bool CarryOutByReplacement(const Shader::Info& info, const ComputeDispatchShape& shape,
                           ComputeReplacementHost& host);

// Tests: the "Meta clear:" lines are printed again for every shader.
void ForgetReportedMetaClears();

} // namespace Vulkan
