#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

// What the tessellation pre-pass read from a tessellation stage's constants. The caller's
// runtime record leaves these 0 (they are not part of the stage's key); the SPIR-V backend sizes
// the stage's attribute arrays from them.
struct TessLayout {
    bool read = false;
    uint32_t input_cp_stride = 0;  // bytes; control stage only
    uint32_t output_cp_stride = 0; // bytes
    uint32_t output_base = 0;      // control stage only
};

struct Program {
    Program() = default;
    explicit Program(Info& info_) : info{&info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    // The shader's decoded machine code in decode order; the IR only keeps it.
    std::vector<GcnInstruction> ins_list;
    uint32_t next_virtual_reg{};
    // The information record this program is built for; the IR itself never
    // reads it.
    Info* info{};
    TessLayout tess_layout;
};

// What names a program's dump files: the stage (0-6: fs, vs, gs, es, hs, ls,
// cs) and the program hash of the shader's information record.
struct DumpIdentity {
    uint32_t stage{};
    uint64_t hash{};
};

std::string_view StageShortName(uint32_t stage);

// The text of the program's blocks and of its syntax list, numbered as the
// dump files hold them.
struct ProgramDumpText {
    std::string ir_program;
    std::string asl;
};
ProgramDumpText DumpProgramText(const Program& program);

// Writes "<stage>_<hash>.<kind>irprogram.txt" and "<stage>_<hash>.<kind>asl.txt"
// into the folder, creating it when missing. A folder or file that cannot be
// made is logged and returned as false; a write that fails once the file is
// open stops the process with the write's error.
bool DumpProgramToFolder(const Program& program, const DumpIdentity& identity,
                         std::string_view kind, const std::filesystem::path& folder);

// When DUSKREND_DUMP_SHADERS is on (read once), writes the dumps into the
// user shader folder's "dumps" subfolder.
void DumpProgram(const Program& program, const DumpIdentity& identity, std::string_view kind);

} // namespace Shader::IR
