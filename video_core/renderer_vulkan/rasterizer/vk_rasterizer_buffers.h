#pragma once
// A stage's buffer resources turned into storage-buffer descriptor writes for the draw or
// dispatch being recorded (guest memory through V#s, program-owned buffers, LDS scratch, the
// flattened user data, the user clip planes), and, after recording, the draw's buffer and image
// accesses reported to the barrier tracker.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_upload.h"

namespace Shader {
struct Info;
struct PushData;
namespace Backend {
struct Bindings;
}
} // namespace Shader

namespace Vulkan {

inline constexpr uint32_t kMaxDrawBufferInfos = 40;
inline constexpr uint32_t kMaxDrawBufferAccesses = 40;
inline constexpr uint32_t kMaxDrawImages = 64;

inline constexpr uint64_t kStageComputeShader = 0x800;  // VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
inline constexpr uint64_t kStageAllGraphics = 0x8000;   // VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT
inline constexpr uint64_t kAccessShaderRead = 0x20;     // VK_ACCESS_2_SHADER_READ_BIT
inline constexpr uint64_t kAccessShaderReadWrite = 0x60;

struct TrackedBufferAccess {
    const VideoCore::Buffer* buffer = nullptr;
    uint64_t offset = 0;
    uint32_t size = 0;
    bool written = false;
    // The guest range it came from and how it was obtained, so that a later stage of the same
    // draw that reads the same range read-only binds this copy instead of obtaining it again.
    bool formatted = false;
    uint64_t guest_base = 0;
    vk::Buffer handle{};
    uint64_t backing_size = 0;
    // The V#'s byte size and how much of it is mapped.
    uint64_t guest_bytes = 0;
    uint64_t mapped_bytes = 0;
    // False for bytes the host copied for this submission: kept only for the sharing above.
    bool tracked = true;
};

// The per-draw binding lists: fixed capacity, never written past.
struct DrawBindings {
    std::array<vk::DescriptorBufferInfo, kMaxDrawBufferInfos> buffer_infos{};
    uint32_t buffer_info_count = 0;
    std::array<TrackedBufferAccess, kMaxDrawBufferAccesses> accesses{};
    uint32_t access_count = 0;
    std::array<uint32_t, kMaxDrawImages> images{};
    uint32_t image_count = 0;
    bool barrier_pending = false;
};

// Appends an image bound by the draw; false (and one error line) when the list is full: the
// draw is then dropped.
bool AppendBoundImage(DrawBindings& draw, uint32_t image_id);

// The stage's copies in the constant ring, taken when its draw was queued.
struct ConstantRingStage {
    const Shader::Info* stage = nullptr;
    std::span<const ConstantUpload> uploads;
};
struct ConstantRingView {
    vk::Buffer handle{};
    // The ring's mapped bytes, for the frame capture.
    const uint8_t* mapped = nullptr;
    std::span<const ConstantRingStage> stages;
    // The range a copy in a push-data window binds: the whole ring, so that its descriptor stays
    // the same from draw to draw. 0: each copy binds its own range.
    uint64_t whole_range = 0;
};

// What one stage's binding reads besides the stage itself.
struct StageBufferInputs {
    // The V#s draw preparation resolved for the stage, one per buffer resource; empty: none.
    std::span<const std::array<uint32_t, 4>> prepared_sharps;
    // The flattened user data bound by kind 1 (the draw-preparation snapshot's or the stage's).
    std::span<const uint32_t> flat_user_data;
    const ConstantRingView* ring = nullptr;
    // The pipeline's shaders read buffers 0-15 through push-data windows (offset and size).
    bool buffer_windows = false;
    // With windows: the most bytes one storage-buffer descriptor may span. A read-only buffer
    // then binds its whole backing buffer, or a fixed window of it, so that buffers that move
    // within it keep their descriptor. 0: each buffer binds its own range.
    uint64_t window_range = 0;
};

// The part of a backing buffer that a buffer at [offset, offset + size) binds with a push-data
// window: the whole backing where one descriptor holds it, else the window of a fixed grid
// (windows of the largest power of two within the range, half a window apart) that holds the
// buffer. None when no window holds it or the grid would break the offset alignment.
struct WideBinding {
    uint64_t start = 0;
    uint64_t range = 0;
    bool operator==(const WideBinding&) const = default;
};
// The grid's window, past the checks of PlaceWideBinding.
std::optional<WideBinding> PlaceGridBinding(uint64_t offset, uint64_t size, uint64_t backing_size,
                                            uint64_t window_range, uint64_t alignment);
// Inline: nearly every buffer a draw binds lies in a backing one descriptor holds.
inline std::optional<WideBinding> PlaceWideBinding(uint64_t offset, uint64_t size,
                                                   uint64_t backing_size, uint64_t window_range,
                                                   uint64_t alignment) {
    // Window offsets and sizes are 32-bit in the push data.
    constexpr uint64_t kLargestWindow = 1ull << 31;
    if (window_range == 0 || size > backing_size || offset > backing_size - size) {
        return std::nullopt;
    }
    if (backing_size <= std::min(window_range, kLargestWindow)) {
        return WideBinding{0, backing_size};
    }
    return PlaceGridBinding(offset, size, backing_size, window_range, alignment);
}

// The registers the program-owned kinds read: the user clip planes and the compute state.
struct BufferBindingRegs {
    const AmdGpu::Liverpool::Regs* regs = nullptr;
    uint32_t compute_pgm_rsrc2 = 0;
    std::array<uint32_t, 3> compute_groups{};
};

// Appends one storage-buffer binding per buffer resource of the stage, in resource order, at
// writes[write_index...]. False, with one error line, when the draw's lists, the push data's
// 40 offsets or the writes have no room left: the caller drops the draw. A buffer with a
// push-data window gets its offset and size there; a read-only copy in the constant ring then
// binds the whole ring, and another read-only buffer its wide binding (PlaceWideBinding).
bool BindBuffers(const Shader::Info& stage, const StageBufferInputs& inputs,
                 const BufferBindingRegs& regs, uint64_t storage_alignment,
                 BindingServices& services, DrawBindings& draw,
                 Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                 std::span<vk::WriteDescriptorSet> writes, uint32_t& write_index);

// After the draw or dispatch is recorded: touches the bound images, reports the tracked
// buffer accesses and empties the lists.
void TrackDrawAccesses(DrawBindings& draw, bool is_compute, BindingServices& services);

} // namespace Vulkan
