#pragma once
// The keys that identify a draw's graphics pipeline and a dispatch's compute pipeline, and the
// working record a graphics key is built in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include <vulkan/vulkan.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/number_conversion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace AmdGpu {

// The number format the host reads a value of this format as: 32-bit Unorm, Uscaled and 8-bit
// Float as Uint, Sscaled and SnormNz as Sint, everything else unchanged.
NumberFormat RemapNumberFormat(NumberFormat number, DataFormat data);

} // namespace AmdGpu

namespace Vulkan {

inline constexpr size_t kMaxShaderStages = 6;
inline constexpr size_t kMaxVertexFormats = 32;

// The compute registers of the dispatching queue that the runtime information reads.
struct ComputeQueueState {
    uint32_t pgm_rsrc1 = 0;
    uint32_t pgm_rsrc2 = 0;
    std::array<uint32_t, 3> num_threads{};
};

// Flat and zero-filled: hashed over its bytes and compared bytewise, padding included.
struct GraphicsPipelineKey {
    struct ColorTarget {
        uint32_t format; // data 0-5, number 6-9, conversion 10-12, export 13-16
        uint32_t swizzle; // four component selects, red in the lowest byte
    };

    std::array<uint64_t, kMaxShaderStages> stage_hashes;
    std::array<uint32_t, kMaxVertexFormats> vertex_formats; // VkFormat
    uint32_t patch_control_points;
    uint32_t color_attachment_count;
    std::array<ColorTarget, 8> color_targets;
    std::array<uint32_t, 8> blend_controls;
    std::array<uint32_t, 8> write_masks; // VkColorComponentFlags
    uint32_t cb_shader_mask;
    uint32_t logic_op;
    uint8_t max_samples;
    uint8_t depth_samples;
    std::array<uint8_t, 8> color_samples;
    std::array<uint8_t, 2> zero;
    uint32_t color_output_mask;
    uint32_t depth_word; // format 0-1, stencil format 2, depth clamp 3
    uint32_t raster_word; // primitive 0-4, polygon mode 5-6, clip space 7, provoking last 8,
                          // depth clip 9

    uint32_t depth_format() const { return depth_word & 3; }
    uint32_t stencil_format() const { return (depth_word >> 2) & 1; }
    bool depth_clamp_enable() const { return (depth_word >> 3) & 1; }
    uint32_t primitive_type() const { return raster_word & 0x1F; }
    uint32_t polygon_mode() const { return (raster_word >> 5) & 3; }
    bool clip_space() const { return (raster_word >> 7) & 1; }
    bool provoking_vertex_last() const { return (raster_word >> 8) & 1; }
    bool depth_clip_enable() const { return (raster_word >> 9) & 1; }

    uint64_t Hash() const;
    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};

static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(sizeof(GraphicsPipelineKey) == 344);
static_assert(offsetof(GraphicsPipelineKey, color_targets) == 184);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, max_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, zero) == 330);
static_assert(offsetof(GraphicsPipelineKey, raster_word) == 340);

struct GraphicsPipelineKeyHash {
    size_t operator()(const GraphicsPipelineKey& key) const { return key.Hash(); }
};

// A dispatch's pipeline: the stage hash of the compute program's permutation.
using ComputePipelineKey = uint64_t;

struct Program;
struct BinaryInfo;
struct GraphicsKeyContext;

// A draw-preparation worker's program lookup: its private info copies and specialisation memos
// (one per program, kept until the worker drops the state), the stages its last key found, and
// the registers that key was built from.
struct ProgramLookupState {
    struct Stage {
        const Program* program = nullptr;
        uint64_t hash = 0;
        Shader::HwStage hw{};
        uint64_t address = 0;
        std::vector<uint32_t> flat_buffer;
        uint32_t slot = 0; // the logical stage
    };
    // What the last lookup of a logical stage read of its program under the program map's
    // shared lock; it stands while the map's serial is still `serial`.
    struct KeptProgram {
        uint64_t serial = 0; // 0: nothing kept
        uint64_t hash = 0;
        const Program* program = nullptr;
        uint64_t modules_generation = 0;
        size_t permutation = 0;
        vk::ShaderModule module{};
        std::optional<Shader::ParsedFetchShader> fetch_shader;
    };
    bool missing = false;
    std::array<KeptProgram, 6> kept_programs{};
    std::unordered_map<const Program*, std::unique_ptr<Shader::Info>> infos;
    std::unordered_map<const Program*, std::unique_ptr<SpecializationMemo>> memos;
    boost::container::static_vector<Stage, 6> stages;
    // Set when the last key was built in full from registers `last_registers` keeps: the next
    // draw reuses it while they and every stage's facts read the same.
    bool key_kept = false;
    GraphicsLookupMemo last_registers;
    // The blocks of the context's registers written since the last key was prepared, when the
    // worker tracks them (see DrawPreparer::TrackWrites).
    const AmdGpu::Liverpool::RegBlockChanges* written = nullptr;
    // Names the key the context holds: a new one for every key built in full, process-wide, so
    // that records with one serial hold the same key bytes whichever worker made them.
    uint64_t key_serial = 0;

    void BeginKey() {
        missing = false;
        key_kept = false;
        stages.clear();
        key_serial = NextGraphicsKeySerial();
    }
    static uint64_t NextGraphicsKeySerial();
};

// A null info: the stage has no usable program now.
struct StageLookupResult {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    uint64_t stage_hash = 0;
};

// Where the key builders find programs: the pipeline cache, or a test double.
class ProgramSource {
public:
    virtual std::optional<BinaryInfo> FindBinaryInfo(uint64_t code_address) = 0;
    virtual StageLookupResult GetProgram(GraphicsKeyContext& context, Shader::HwStage hw,
                                         uint32_t slot, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings& bindings) = 0;
    // On a draw-preparation worker: whether each stage of the worker's last key still runs the
    // same program with specialisation facts that choose the same permutation; refreshes the
    // stages' flattened user data from the context's registers when so.
    virtual bool KeepWorkerStages(GraphicsKeyContext& context) {
        (void)context;
        return false;
    }

protected:
    ~ProgramSource() = default;
};

struct GraphicsKeyContext {
    const AmdGpu::Liverpool::Regs* regs = nullptr;
    std::array<Shader::RuntimeInfo, kMaxShaderStages> runtime_infos{};
    std::array<const Shader::Info*, kMaxShaderStages> infos{};
    std::array<vk::ShaderModule, kMaxShaderStages> modules{};
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    GraphicsPipelineKey key{};
    uint8_t stage_unavailable = 0;
    DrawIndirectParams indirect_params{};
    ProgramLookupState* lookup_state = nullptr; // null on the GPU thread
    ProgramSource* programs = nullptr;
    // The 80 compute registers from COMPUTE_DISPATCH_INITIATOR of the dispatching queue; null:
    // the register file's own words from 0x2E00.
    const uint32_t* compute_regs = nullptr;
};

// What the key and runtime-information builders read of the device, fixed after start-up.
struct PipelineDeviceFacts {
    bool tessellation_shaders = false;
    bool geometry_shaders = false;
    bool vertex_input_dynamic_state = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool depth_clip_control = false;
    bool guest_msaa_off = false; // the device layer's no-multisampling decision
    bool nvidia = false;         // the profile's NVIDIA-driver flag
};

// Rebuilds context.key from context.regs; false when the stage combination is unsupported or
// a stage is unavailable (context.stage_unavailable tells which).
bool RefreshGraphicsKey(const PipelineDeviceFacts& device, GraphicsKeyContext& context);
// The stage part of the key; called by RefreshGraphicsKey only.
bool RefreshGraphicsStages(const PipelineDeviceFacts& device, GraphicsKeyContext& context);
// A draw-preparation worker's key: never for tessellation draws, and true only when every
// stage was found compiled.
bool PrepareGraphicsKey(const PipelineDeviceFacts& device, GraphicsKeyContext& context);

} // namespace Vulkan
