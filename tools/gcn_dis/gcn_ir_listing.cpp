#include "tools/gcn_dis/gcn_ir_listing.h"

#include <array>
#include "shader_recompiler/recompiler.h"

namespace Shader::Disassembler {

std::optional<HwStage> ParseStageName(std::string_view name) {
    constexpr std::array<HwStage, 7> kStages{HwStage::Pixel,  HwStage::Vertex, HwStage::Geometry,
                                             HwStage::Export, HwStage::Hull,   HwStage::Local,
                                             HwStage::Compute};
    for (const HwStage stage : kStages) {
        if (NameOf(stage) == name) {
            return stage;
        }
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
    default:
        return SwStage::Vertex;
    }
}

std::string FormatIrProgram(std::span<const uint32_t> words, HwStage stage) {
    const SwStage sw = SoftwareStageOf(stage);
    Info info;
    info.hw_stage = stage;
    info.sw_stage = sw;
    const RuntimeInfo runtime_info{sw, stage};
    const Profile profile{};
    IR::Pools pools;
    const IR::Program program = TranslateProgram(words, pools, info, runtime_info, profile);
    return IR::DumpProgramText(program).ir_program;
}

} // namespace Shader::Disassembler
