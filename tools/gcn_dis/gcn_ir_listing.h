#pragma once
// gcn-dis --ir: the IR program that the recompiler translates a shader binary into.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "shader_recompiler/stage.h"

namespace Shader::Disassembler {

// A stage the tool translates: the hardware stage it runs on and the software stage it is.
struct ToolStage {
    HwStage hw;
    SwStage sw;
};

// The stage of a name: the dump-file names ("fs", "vs", "gs", "es", "hs", "ls", "cs"), each
// its hardware stage translated as its usual software stage, and the domain stage, a
// tessellation-evaluation shader on VS hardware ("ds") or on ES hardware ("ds-es", feeding a
// geometry stage), which the hardware names alone cannot express.
std::optional<ToolStage> ParseStageName(std::string_view name);

// The names ParseStageName knows, for messages.
inline constexpr std::string_view kStageNames = "fs, vs, gs, es, hs, ls, cs, ds, ds-es";

// The software stage a dump's hardware stage is translated as when nothing else says.
SwStage SoftwareStageOf(HwStage stage);

// The translated program's blocks as the IR dump prints them. The stage's inputs take their
// default layout (no user data, one VGPR component); a shader with instructions the
// recompiler cannot translate yet stops after they are logged.
std::string FormatIrProgram(std::span<const uint32_t> words, ToolStage stage);

} // namespace Shader::Disassembler
