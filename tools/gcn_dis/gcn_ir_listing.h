#pragma once
// gcn-dis --ir: the IR program that the recompiler translates a shader binary into.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "shader_recompiler/stage.h"

namespace Shader::Disassembler {

// The hardware stage of a dump-file stage name ("fs", "vs", "gs", "es", "hs", "ls", "cs").
std::optional<HwStage> ParseStageName(std::string_view name);

// The software stage a dump's hardware stage is translated as when nothing else says.
SwStage SoftwareStageOf(HwStage stage);

// The translated program's blocks as the IR dump prints them. The stage's inputs take their
// default layout (no user data, one VGPR component); a shader with instructions the
// recompiler cannot translate yet stops after they are logged.
std::string FormatIrProgram(std::span<const uint32_t> words, HwStage stage);

} // namespace Shader::Disassembler
