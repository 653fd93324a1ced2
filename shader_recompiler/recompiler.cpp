/*
 * Takes the words of a GCN shader to a finished IR program, and can write raw words to disk for
 * debugging. Translation decodes the words into an instruction list, builds a control-flow graph
 * over that list, fills one IR block per flow block, links the blocks and then runs the passes.
 * The IR blocks live in the caller's pools, while the flow graph is local to one translation.
 * Dumping is independent of translation, and its handled failures do not reach the caller.
 */
#include "shader_recompiler/recompiler.h"

#include <filesystem>
#include <system_error>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env.h"
#include "common/gpu_log.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pass_sequence.h"

namespace Shader {

namespace {

// S_MOV_B32 vcc_hi with a literal: the marker every compiled shader starts with.
constexpr uint32_t kFirstWordMarker = 0xBEEB03FFu;
constexpr size_t kFlowBlockChunk = 64;

} // namespace

IR::Program TranslateProgram(std::span<const uint32_t> code, IR::Pools& pools, Info& info,
                             const RuntimeInfo& runtime_info, const Profile& profile) {
    if (code.empty()) {
        UNREACHABLE_MSG("TranslateProgram received an empty instruction stream");
    }
    // A missing marker is only logged; decoding goes on with the same words.
    if (code.front() != kFirstWordMarker) {
        LOG_WARNING("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }
    IR::Program program{info};
    // Each instruction takes at least one word, so the word count is an upper bound for the list.
    program.ins_list.reserve(code.size());
    GcnCodeSlice slice(code);
    GcnDecoder decoder;
    while (!slice.atEnd()) {
        // Decoded in place: no copy of the record per instruction.
        decoder.decodeInstruction(slice, program.ins_list.emplace_back());
    }
    // Must come before the graph is emitted, since the new blocks are created in these pools.
    // Programs built earlier from the same pools are no longer usable after this.
    pools.ReleaseContents();

    // The flow graph ends with this function, so a block's link to its flow block must not be
    // followed in the returned program.
    FlowBlockPool flow_pool{kFlowBlockChunk};
    ControlFlowGraph cfg{flow_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);

    RunPassSequence(program, pools, cfg, runtime_info, profile);
    return program;
}

void EmitControlFlowGraph(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile) {
    Info& info = *program.info;
    ASSERT_MSG(!cfg.blocks.empty(),
               "Shader {} {:#018x} has no blocks: no s_endpgm or branch ends its code",
               NameOf(info.hw_stage), info.pgm_hash);
    Translator translator{info, runtime_info, profile};
    const std::span<const GcnInstruction> insts{program.ins_list};
    for (FlowBlock& flow : cfg.blocks) {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        flow.ir = block;
        block->SetCfgBlock(&flow);
        // begin_index counts instructions, not words, so the instruction list must stay as it was
        // when the graph was built.
        translator.Translate(block, flow.begin, flow.cond,
                             insts.subspan(flow.begin_index, flow.NumInstructions()));
        program.blocks.push_back(block);
    }
    // Blocks were appended in graph order, so the front one is the first flow block.
    translator.EmitPrologue(program.blocks.front());
    if (info.translation_failed) {
        LOG_CRITICAL("Debug", "Assertion Failed!\nShader translation has failed");
        assert_fail_stop();
    }
    // Linking needs its own loop: a branch may target a later block, whose ir is set only once the
    // first loop is done. The true target is added before the false one.
    for (FlowBlock& flow : cfg.blocks) {
        if (flow.branch_true) {
            flow.ir->AddBranch(flow.branch_true->ir);
        }
        if (flow.branch_false) {
            flow.ir->AddBranch(flow.branch_false->ir);
        }
    }
    // Needs the links made above.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

void DumpShader(std::span<const uint32_t> words, uint64_t hash, HwStage stage,
                uint32_t permutation, std::string_view extension) {
    // The variable is read once, on the first call; later changes have no effect.
    static const bool enabled = EnvFlag("DUSKREND_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    std::filesystem::path folder;
    try {
        folder = UserPathFor(UserPathKind::Shader) / "dumps";
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Recompiler", "No shader dump folder: {}", e.what());
        return;
    }
    // This overload reports failure through the code instead of throwing; a folder that could not
    // be made shows up when the file fails to open.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The hash is padded to 16 digits after 0x: 0x1234 becomes 0x0000000000001234.
    const std::string name =
        fmt::format("{}_{:#018x}_{}.{}", NameOf(stage), hash, permutation, extension);
    HostFile file;
    if (file.Open(folder / name, HostFileAccessMode::Create) != 0) {
        return;
    }
    file.WriteSpan(words);
}

} // namespace Shader
