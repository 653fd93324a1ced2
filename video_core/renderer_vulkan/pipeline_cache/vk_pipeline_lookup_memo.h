#pragma once
// The GPU thread's recent graphics lookups that found a pipeline. The key, the stages' runtime
// information and the map probe are functions of the register words kept here and of each
// stage's program, binary information and specialisation: while all of them read the same, the
// same pipeline is the answer, so a draw skips building the key and probing the map. The
// stages' user-data words are not kept: the specialisation reads only facts of the descriptors
// they hold or point to (formats, types, strides, sizes), which each stage's specialisation memo
// compares, so a draw that only moves a buffer or a texture still hits. Only plain
// vertex-and-pixel draws are kept (geometry and tessellation stages read guest memory for their
// keys), and only on devices that set vertex input at draw time (else the key holds V# formats).
// A few lookups are kept: draws switch back and forth between a handful of states (programs,
// blending, depth), and a switch back finds its entry by a hash of the kept words.
#include <array>
#include <cstdint>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_runs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"

namespace Vulkan {

class GraphicsPipeline;
struct Program;

class GraphicsLookupMemo {
public:
    static constexpr uint32_t kMaxStages = 2;

    // A run of registers the key or a vertex or pixel stage's runtime information reads.
    using Run = AmdGpu::RegisterRun;
    // Only these are kept and compared: the rest of the 6 KiB of context and shader registers
    // is viewport, scissor and other dynamic state that changes between draws of one pipeline.
    static constexpr std::array<Run, 19> kRuns{{
        {0x2C08, 4},   // pixel stage: program address, resources
        {0x2C48, 4},   // vertex stage: the same
        {0xA000, 4},   // DB_RENDER_CONTROL .. DB_RENDER_OVERRIDE
        {0xA010, 4},   // DB_Z_INFO, DB_STENCIL_INFO, the read bases
        {0xA08E, 2},   // CB_TARGET_MASK, CB_SHADER_MASK
        {0xA10B, 3},   // DB_STENCIL_CONTROL, DB_STENCILREFMASK, DB_STENCILREFMASK_BF
        {0xA191, 32},  // SPI_PS_INPUT_CNTL_0..31
        {0xA1B3, 6},   // SPI_PS_INPUT_ENA .. SPI_BARYC_CNTL
        {0xA1C4, 2},   // SPI_SHADER_Z_FORMAT, SPI_SHADER_COL_FORMAT
        {0xA1E0, 8},   // CB_BLEND0..7_CONTROL
        {0xA200, 8},   // DB_DEPTH_CONTROL .. PA_CL_VS_OUT_CNTL
        {0xA280, 1},   // PA_SU_POINT_SIZE
        {0xA290, 1},   // VGT_GS_MODE
        {0xA29B, 1},   // VGT_GS_OUT_PRIM_TYPE
        {0xA2A8, 4},   // VGT_INSTANCE_STEP_RATE_0/1, VGT_ESGS_RING_ITEMSIZE
        {0xA2CE, 1},   // VGT_GS_MAX_VERT_OUT
        {0xA2D5, 0x11}, // VGT_SHADER_STAGES_EN .. VGT_STRMOUT_CONFIG
        {0xA2F8, 1},   // PA_SC_AA_CONFIG
        {0xA318, 120}, // the eight colour targets' register blocks
    }};
    static constexpr uint32_t kPrimitiveType = 0xC242;
    static constexpr uint32_t kWords = AmdGpu::RegisterRunWords(kRuns);

    struct Stage {
        Shader::HwStage hw{};
        uint32_t slot = 0;
        uint64_t hash = 0;
        uint32_t length_words = 0;
        uint64_t stage_hash = 0;
        const Program* program = nullptr;
    };

    // One kept lookup: the registers it read and what it found.
    struct Entry {
        bool valid = false;
        GraphicsPipeline* pipeline = nullptr;
        std::array<Stage, kMaxStages> stages{};
        uint32_t stage_count = 0;
        DrawIndirectParams indirect{};
        uint32_t primitive_type = 0;
        uint64_t words_hash = 0;
        uint64_t used = 0; // the tick of its last store or find; the oldest is replaced
        std::array<uint32_t, kWords> words{};
    };
    // The colour targets' addresses are kept words: a frame's states are kept once for each
    // display buffer they are drawn into by turns. Two or three buffers of a frame of a dozen
    // states must fit, else every state misses once a frame as the oldest is replaced.
    static constexpr uint32_t kEntries = 40;

    // The entry whose registers and indirect parameters read as now: the last one found or
    // stored first, as it was compared before there were others; then by the hash of the
    // kept words. Null when none does.
    const Entry* Find(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params);
    // Whether the registers and the indirect parameters read as the last entry stored or found.
    bool SameRegisters(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params) const {
        return Unwritten(regs, params) || Matches(entries[last], regs, params);
    }
    // The same, given the blocks written since the registers last read as that entry (stored or
    // compared equal): only the runs in written blocks are compared. Null: all of them.
    bool SameRegisters(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
                       const AmdGpu::Liverpool::RegBlockChanges* written) const;
    // Keeps a lookup; it replaces an entry of the same registers, else the one unused longest.
    void Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
               GraphicsPipeline* pipeline, const std::array<Stage, kMaxStages>& stages,
               uint32_t stage_count);
    void Clear();
    // Lookups kept now; tests.
    uint32_t Kept() const;
    // Moves on with every store and clear: an entry found again under the same serial holds
    // what it held when it was last found.
    uint64_t Serial() const { return serial; }
    // The place of an entry this memo returned, below kEntries.
    uint32_t IndexOf(const Entry& entry) const {
        return static_cast<uint32_t>(&entry - entries.data());
    }

private:
    static bool Matches(const Entry& entry, const AmdGpu::Liverpool::Regs& regs,
                        DrawIndirectParams params);
    // The last entry was stored or found from this file, which is unwritten since: its words
    // still read the same without comparing them.
    bool Unwritten(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params) const {
        const Entry& entry = entries[last];
        return entry.valid && matched_file == &regs && matched_serial == regs.serial.value &&
               params.base_vertex_reg == entry.indirect.base_vertex_reg &&
               params.base_instance_reg == entry.indirect.base_instance_reg;
    }
    void NoteMatched(const AmdGpu::Liverpool::Regs& regs) {
        matched_file = &regs;
        matched_serial = regs.serial.value;
    }
    // Gathers the kept words of `regs` into `gathered` and returns their hash.
    uint64_t Gather(const AmdGpu::Liverpool::Regs& regs);

    std::array<Entry, kEntries> entries{};
    uint32_t last = 0;
    uint32_t valid_count = 0;
    uint64_t tick = 0;
    uint64_t serial = 0;
    std::array<uint32_t, kWords> gathered{};
    const AmdGpu::Liverpool::Regs* matched_file = nullptr;
    uint64_t matched_serial = 0;
};

} // namespace Vulkan
