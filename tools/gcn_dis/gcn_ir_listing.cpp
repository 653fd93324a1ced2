/*
 * Maps a stage name to a pair of hardware and software stage, and translates a binary under such a
 * pair into printable IR text. ParseStageName supplies the ToolStage that FormatIrProgram copies
 * into both the Info and the RuntimeInfo, so the two records agree on the stage.
 */
#include "tools/gcn_dis/gcn_ir_listing.h"

#include <array>
#include "shader_recompiler/recompiler.h"

namespace Shader::Disassembler {

std::optional<ToolStage> ParseStageName(std::string_view name) {
    constexpr std::array<HwStage, 7> kStages{HwStage::Pixel,  HwStage::Vertex, HwStage::Geometry,
                                             HwStage::Export, HwStage::Hull,   HwStage::Local,
                                             HwStage::Compute};
    for (const HwStage stage : kStages) {
        if (NameOf(stage) == name) {
            return ToolStage{stage, SoftwareStageOf(stage)};
        }
    }
    // The domain names are matched apart because their hardware stages already stand for "vs" and
    // "es" above, with another software stage.
    if (name == "ds") {
        return ToolStage{HwStage::Vertex, SwStage::TessellationEval};
    }
    if (name == "ds-es") {
        return ToolStage{HwStage::Export, SwStage::TessellationEval};
    }
    return std::nullopt;
}

SwStage SoftwareStageOf(HwStage stage) {
    switch (stage) {
    case HwStage::Pixel:
        return SwStage::Fragment;
    case HwStage::Geometry:
        return SwStage::Geometry;
    case HwStage::Hull:
        return SwStage::TessellationControl;
    case HwStage::Compute:
        return SwStage::Compute;
    // Vertex, Export and Local hardware all give Vertex here.
    default:
        return SwStage::Vertex;
    }
}

std::string FormatIrProgram(std::span<const uint32_t> words, ToolStage stage) {
    Info info;
    info.hw_stage = stage.hw;
    info.sw_stage = stage.sw;
    const RuntimeInfo runtime_info{stage.sw, stage.hw};
    const Profile profile{};
    // Declared before the program so that it is destroyed after it.
    IR::Pools pools;
    const IR::Program program = TranslateProgram(words, pools, info, runtime_info, profile);
    return IR::DumpProgramText(program).ir_program;
}

} // namespace Shader::Disassembler
