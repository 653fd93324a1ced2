/*
 * Renders a shader program as two texts, its instruction blocks and its syntax list, and writes
 * them to a dump folder. DumpProgram checks an environment switch and finds the folder,
 * DumpProgramToFolder creates it and names the files, and DumpProgramText builds both texts from
 * one shared set of numberings. Folder and open errors are logged and end in a false result, which
 * DumpProgram ignores.
 */
#include <array>
#include <system_error>
#include <fmt/format.h>
#include "common/env.h"
#include "common/gpu_log.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

namespace {

constexpr std::string_view kLogClass = "Render.Recompiler";

// A file that cannot be opened is skipped (logged); a write that fails stops the process with
// the write's own error text, through the host file's write check.
bool WriteTextFile(const std::filesystem::path& path, std::string_view text) {
    HostFile file;
    if (file.Open(path, HostFileAccessMode::Create, HostFileType::Text) != 0) {
        LOG_ERROR(kLogClass, "Cannot open shader dump {}", path.string());
        return false;
    }
    file.WriteString(text);
    return true;
}

std::filesystem::path ShaderDumpFolder() {
    return UserPathFor(UserPathKind::Shader) / "dumps";
}

} // namespace

std::string_view StageShortName(uint32_t stage) {
    static constexpr std::array<std::string_view, 7> kNames{"fs", "vs", "gs", "es",
                                                            "hs", "ls", "cs"};
    // The stage is an index into the table: 1 gives "vs", while 7 or more gives "unknown" instead
    // of reading past the end.
    return stage < kNames.size() ? kNames[stage] : std::string_view{"unknown"};
}

ProgramDumpText DumpProgramText(const Program& program) {
    BlockNumbering block_numbers;
    // Number every block before printing the first, so that a block's text can refer to one that
    // comes later in the list.
    for (size_t index = 0; index < program.blocks.size(); ++index) {
        block_numbers.try_emplace(program.blocks[index], index);
    }
    InstNumbering inst_numbers;
    size_t inst_index = 0;
    ProgramDumpText text;
    for (const Block* block : program.blocks) {
        text.ir_program += DumpBlock(*block, block_numbers, inst_numbers, inst_index);
        text.ir_program += '\n';
    }
    // Runs after the block loop because it reuses the tables that loop was given.
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        text.asl += DumpASLNode(node, block_numbers, inst_numbers);
        text.asl += '\n';
    }
    return text;
}

bool DumpProgramToFolder(const Program& program, const DumpIdentity& identity,
                         std::string_view kind, const std::filesystem::path& folder) {
    // With an error code, an existing folder counts as success and a failure is reported here
    // instead of thrown.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        LOG_ERROR(kLogClass, "Cannot create shader dump folder {}: {}", folder.string(),
                  error.message());
        return false;
    }
    const ProgramDumpText text = DumpProgramText(program);
    const std::string_view stage = StageShortName(identity.stage);
    // The width of 18 includes the 0x, so hash 0x1f of stage 0 with an empty kind gives
    // fs_0x000000000000001f.irprogram.txt. A kind has to bring its own separator at the end.
    const std::string ir_name =
        fmt::format("{}_{:#018x}.{}irprogram.txt", stage, identity.hash, kind);
    const std::string asl_name = fmt::format("{}_{:#018x}.{}asl.txt", stage, identity.hash, kind);
    // Both files are tried before the results are combined, so a first file that cannot be opened
    // does not cost the second.
    const bool ir_ok = WriteTextFile(folder / ir_name, text.ir_program);
    const bool asl_ok = WriteTextFile(folder / asl_name, text.asl);
    return ir_ok && asl_ok;
}

void DumpProgram(const Program& program, const DumpIdentity& identity, std::string_view kind) {
    // Read once, on the first call; later changes to the environment have no effect.
    static const bool enabled = EnvFlag("DUSKREND_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    std::filesystem::path folder;
    try {
        folder = ShaderDumpFolder();
    } catch (const std::exception& e) {
        LOG_ERROR(kLogClass, "No shader dump folder: {}", e.what());
        return;
    }
    DumpProgramToFolder(program, identity, kind, folder);
}

} // namespace Shader::IR
