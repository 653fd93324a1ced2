// Emulated clip distances arrive as one interpolated parameter; a negative one discards.
#include <algorithm>
#include <iterator>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/clip_distance_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

// Takes effect only for a pixel-stage fragment shader whose runtime info asks for emulated clip
// distances; any other program is left as it is. The parameter read is the one just behind the
// shader's own inputs, so with 3 inputs it is Param0 + 3.
void InjectClipDistanceAttributes(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = *program.info;
    if (info.sw_stage != SwStage::Fragment || runtime_info.hw_stage != HwStage::Pixel ||
        !runtime_info.fs_info.emulate_clip_distances) {
        return;
    }
    ASSERT(!program.blocks.empty());
    IR::Block& block = *program.blocks.front();
    const auto prologue = std::ranges::find_if(
        block, [](const IR::Inst& inst) { return inst.GetOpcode() == IR::Opcode::Prologue; });
    ASSERT(prologue != block.end());
    const auto after = std::next(prologue);
    ASSERT(after != block.end());
    // Insertion starts one instruction later than the prologue's direct successor, so that
    // successor keeps its place.
    IR::IREmitter ir{block, std::next(after)};
    // Capped so that a wild count reaches the overflow stop instead of wrapping.
    const uint32_t own_inputs = std::min<uint32_t>(runtime_info.fs_info.num_inputs, 64);
    const IR::Attribute param = IR::Attribute::Param0 + static_cast<int>(own_inputs);
    // All four components are tested, so an unused one must arrive with a value that is not
    // negative or the fragment is lost.
    for (uint32_t component = 0; component < 4; ++component) {
        const IR::F32 distance = ir.GetAttribute(param, component, 0);
        ir.DiscardCond(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
}

} // namespace Shader::Optimization
