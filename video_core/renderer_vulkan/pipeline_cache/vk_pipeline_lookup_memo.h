#pragma once
// The GPU thread's last graphics lookup that found a pipeline. The key, the stages' runtime
// information and the map probe are functions of the register words kept here and of each
// stage's program, binary information and specialisation: while all of them read the same, the
// same pipeline is the answer, so a draw skips building the key and probing the map. Only plain
// vertex-and-pixel draws are kept (geometry and tessellation stages read guest memory for their
// keys), and only on devices that set vertex input at draw time (else the key holds V# formats).
#include <array>
#include <cstdint>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"

namespace Vulkan {

class GraphicsPipeline;
struct Program;

class GraphicsLookupMemo {
public:
    // Context registers, then the graphics stages' shader registers, then the primitive type.
    static constexpr uint32_t kContextFirst = 0xA000;
    static constexpr uint32_t kContextCount = 0x400;
    static constexpr uint32_t kShaderFirst = 0x2C00;
    static constexpr uint32_t kShaderCount = 0x200;
    static constexpr uint32_t kPrimitiveType = 0xC242;
    static constexpr uint32_t kMaxStages = 2;

    struct Stage {
        Shader::HwStage hw{};
        uint32_t slot = 0;
        uint64_t hash = 0;
        uint32_t length_words = 0;
        uint64_t stage_hash = 0;
        const Program* program = nullptr;
    };

    // Whether the registers and the indirect parameters read as stored.
    bool SameRegisters(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params) const;
    void Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
               GraphicsPipeline* pipeline, const std::array<Stage, kMaxStages>& stages,
               uint32_t stage_count);
    void Clear() { valid = false; }

    bool valid = false;
    GraphicsPipeline* pipeline = nullptr;
    std::array<Stage, kMaxStages> stages{};
    uint32_t stage_count = 0;

private:
    DrawIndirectParams indirect{};
    uint32_t primitive_type = 0;
    std::array<uint32_t, kContextCount> context{};
    std::array<uint32_t, kShaderCount> shader{};
};

} // namespace Vulkan
