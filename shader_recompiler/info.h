#pragma once
// Shader::Info: the one record that describes a compiled stage to everything outside the
// recompiler. Its first 6368 bytes (InfoRawBlock) are written and read raw by the disk shader
// store, so their layout is fixed; the members after them live in memory only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>
#include "shader_recompiler/fixed_list.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/stage.h"

namespace Shader {

enum class BufferKind : uint8_t {
    Guest = 0,
    FlatUserData = 1,   // the flat user-data buffer ReadConst reads
    DmaPageTable = 2,   // host device address per guest page
    DmaFaultBuffer = 3, // one bit per guest page touched without a table entry
    GlobalDataShare = 4,
    SharedMemory = 5, // storage buffer standing in for shared memory
    UserClipPlanes = 6,
};

// A sharp location: the user-data register or flat-buffer dword a descriptor dword is read
// from at draw time.
inline constexpr uint16_t kNoSharpLocation = 0xFFFF;

struct BufferBinding {
    std::array<uint32_t, 4> sharp_dwords{};
    std::array<uint16_t, 4> sharp_locations{};
    uint8_t location_mask = 0;
    uint8_t reserved0[3] = {};
    IR::Type used_types = IR::Type::Void; // views the shader needs
    BufferKind buffer_kind = BufferKind::Guest;
    uint8_t is_written = 0;
    uint8_t is_formatted = 0;
    uint8_t address_pattern = 0;
    uint32_t pattern_value = 0;
};

struct ImageBinding {
    std::array<uint32_t, 8> sharp_dwords{};
    std::array<uint16_t, 8> sharp_locations{};
    uint8_t location_mask = 0;
    uint8_t reserved0[3] = {};
    uint8_t is_depth = 0;
    uint8_t is_atomic = 0;
    uint8_t is_array = 0;
    uint8_t is_written = 0;
    uint8_t is_r128 = 0; // 4-dword descriptor
    uint8_t uses_texel_coords = 0;
    uint8_t mip_level = 0;
    uint8_t reserved1 = 0;
    uint16_t mip_mode = 0;
    uint8_t address_pattern = 0; // 3: cube viewed as a 2D array
    uint8_t reserved2 = 0;
};

struct SamplerBinding {
    std::array<uint32_t, 4> sharp_dwords{};
    std::array<uint16_t, 4> sharp_locations{};
    uint8_t location_mask = 0;
    uint8_t reserved0[3] = {};
    uint8_t sampler_pattern = 0;
    uint8_t reserved1 = 0;
    uint16_t pattern_location = 0;
    uint8_t is_depth = 0;
    uint8_t reserved2[3] = {};
};

static_assert(sizeof(BufferBinding) == 40 && offsetof(BufferBinding, used_types) == 28 &&
              offsetof(BufferBinding, pattern_value) == 36);
static_assert(sizeof(ImageBinding) == 64 && offsetof(ImageBinding, is_depth) == 52 &&
              offsetof(ImageBinding, mip_mode) == 60 && offsetof(ImageBinding, address_pattern) == 62);
static_assert(sizeof(SamplerBinding) == 36 && offsetof(SamplerBinding, sampler_pattern) == 28 &&
              offsetof(SamplerBinding, pattern_location) == 30 &&
              offsetof(SamplerBinding, is_depth) == 32);

inline constexpr int32_t kNoTessConstants = -1;
inline constexpr uint32_t kTessConstantsInUserData = 104; // no table: the address is in user data

struct InfoRawBlock {
    FixedList<BufferBinding, 40> buffers;
    FixedList<ImageBinding, 64> images;
    FixedList<SamplerBinding, 16> samplers;
    FixedList<uint16_t, 8> fmask_locations; // distinct sharp locations of queried FMasks
    uint32_t ud_mask = 0;                   // user-data registers read directly
    uint32_t fetch_shader_register = 0;
    uint32_t extra_shared_memory = 0; // bytes added by the wave64 lowering
    uint32_t reserved0 = 0;
    uint64_t pgm_hash = 0;
    int32_t tess_constants_location = kNoTessConstants;
    uint32_t tess_constants_table = kTessConstantsInUserData;
    HwStage hw_stage = HwStage::Pixel;
    SwStage sw_stage = SwStage::Fragment;
    uint8_t exported_targets = 0; // bit i: render target i
    bool has_fetch_shader = false;
    bool uses_bitwise_xor = false;
    bool uses_dma = false;
    uint32_t reserved1 = 0;
};

static_assert(std::is_standard_layout_v<InfoRawBlock>);
static_assert(sizeof(InfoRawBlock) == 6368);
static_assert(offsetof(InfoRawBlock, images) == 1608);
static_assert(offsetof(InfoRawBlock, samplers) == 5712);
static_assert(offsetof(InfoRawBlock, fmask_locations) == 6296);
static_assert(offsetof(InfoRawBlock, ud_mask) == 6320);
static_assert(offsetof(InfoRawBlock, fetch_shader_register) == 6324);
static_assert(offsetof(InfoRawBlock, extra_shared_memory) == 6328);
static_assert(offsetof(InfoRawBlock, pgm_hash) == 6336);
static_assert(offsetof(InfoRawBlock, tess_constants_location) == 6344);
static_assert(offsetof(InfoRawBlock, tess_constants_table) == 6348);
static_assert(offsetof(InfoRawBlock, hw_stage) == 6352);
static_assert(offsetof(InfoRawBlock, sw_stage) == 6356);
static_assert(offsetof(InfoRawBlock, exported_targets) == 6360);
static_assert(offsetof(InfoRawBlock, uses_dma) == 6363);
static_assert(offsetof(InfoRawBlock, reserved1) == 6364);

// The guest range a walker run may read and what it could not read (srt_walker_code.h).
struct SrtWalkerRun;
// Generated host code that copies the words the shader reads through pointers in its user
// data into the flat buffer (System V calling convention; may clobber every vector register).
using SrtWalker = void (*)(const uint32_t* user_data, uint32_t* flat_buffer, SrtWalkerRun* run);

struct InterpolationInfo {
    uint8_t kind = 0; // 1 perspective, 2 no perspective, 3 per-vertex values, 4 flat
    uint8_t qualifier = 0; // 0 centre, 5 centroid, 6 sample
};

inline constexpr size_t kNumAttributeSlots = 101; // Shader::IR::Attribute 0-100
inline constexpr size_t kMaxUserData = 16;

struct Info : InfoRawBlock {
    std::span<const uint32_t> user_data; // re-pointed by the owner
    std::vector<uint32_t> flat_buffer;   // the user data, then the words the walker copies
    SrtWalker srt_walker = nullptr;
    uint64_t srt_walker_size = 0; // bytes of generated code
    uint32_t flat_buffer_size = kMaxUserData; // words
    std::array<uint8_t, kNumAttributeSlots> loads{};  // per attribute: bit c = component c read
    std::array<uint8_t, kNumAttributeSlots> stores{}; // the same for written components
    uint32_t readconst_kinds = 0; // bit 0 immediate helper, bit 1 dynamic helper
    CopyShaderLayout copy_shader;
    uint32_t patch_mask = 0; // bit i: patch slots 6+4i to 9+4i
    uint64_t pgm_base = 0;   // guest address of the code
    bool uses_image_write = false;
    bool has_discard = false;
    bool uses_image_gather = false;
    bool uses_image_query = false;
    bool has_readconst = false;
    bool uses_buffer_float_minmax = false;
    bool uses_image_float_minmax = false;
    bool uses_lane_id = false;
    bool uses_memtime = false;
    bool uses_quad_broadcast = false;
    bool uses_shuffle = false;
    bool uses_group_ops = false;
    IR::Type shared_types = IR::Type::Void; // shared-memory views used
    bool uses_fp16 = false;
    bool uses_fp64 = false;
    bool uses_pack_10_11_11 = false;
    bool uses_unpack_10_11_11 = false;
    bool uses_buffer_int64_atomics = false;
    bool uses_shared_int64_atomics = false;
    bool stores_outer_tess_factors = false;
    bool stores_inner_tess_factors = false;
    bool translation_failed = false;
    std::array<InterpolationInfo, 32> interpolation{};

    // Read by the SPIR-V backend, derived so that they cannot disagree with the attribute sets.
    bool uses_workgroup_index() const {
        return loads[static_cast<size_t>(IR::Attribute::WorkgroupIndex)] != 0;
    }
    // The stage picks the viewport per primitive.
    bool uses_multi_viewport() const {
        return stores[static_cast<size_t>(IR::Attribute::ViewportIndex)] != 0;
    }

    Info() = default;
    // A new record for a stage: the user data is the stage's 16 registers, pgm_base the code's
    // guest address.
    Info(HwStage hw, SwStage sw, const ShaderParams& params);
};

// Rebuilds the flat buffer from the current user data and runs the SRT walker, if any. Returns
// the number of walker words that could not be read from guest memory (they read as 0; the
// next refresh tries again).
uint32_t RefreshFlatBuf(Info& info);

// The 9 tessellation-constant words of a hull or domain stage, read from guest memory through
// the address the user data (or a table it points to) holds.
std::array<uint32_t, 9> ReadTessConstantBuffer(const Info& info);

} // namespace Shader
