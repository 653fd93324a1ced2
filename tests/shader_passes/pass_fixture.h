#pragma once
// Programs for the pass tests: emitter-built control-flow graphs, and assembled compute
// shaders translated as far as the register-based IR (the pass sequence not yet run).
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::Test {

// Blocks 0..n-1 (0 is the entry) with the edges given in order; the caller fills them with
// emitters, then Finish() builds the post-order list.
struct BuiltProgram {
    BuiltProgram(size_t count, std::initializer_list<std::pair<size_t, size_t>> edges)
        : program{info} {
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
            program.blocks.push_back(blocks.back());
        }
        for (const auto& [from, to] : edges) {
            blocks[from]->AddBranch(blocks[to]);
        }
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
    }
    IR::IREmitter At(size_t index) {
        return IR::IREmitter{*blocks[index]};
    }
    void Finish() {
        program.post_order_blocks = IR::PostOrder(blocks.front());
    }

    IR::Pools pools;
    Info info;
    IR::Program program;
    std::vector<IR::Block*> blocks;
};

inline std::vector<uint32_t> ReadCorpus(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Every assembled compute shader of the translator tests that translates.
inline const std::vector<std::string>& TranslatedCorpus() {
    static const std::vector<std::string> kNames{"scalar_straight", "scalar_loop",
                                                 "scalar_branch", "scalar_nested_loop",
                                                 "scalar_loop_to_entry",
                                                 "scalar_unreachable_loop",
                                                 "scf_if_scc1",
                                                 "scf_self_loop",
                                                 "scf_loop_exit",
                                                 "scf_nested_break",
                                                 "scf_spin",
                                                 "scf_branch_to_next",
                                                 "scf_dead_branch_label"};
    return kNames;
}

// The translator's output before any pass: decode, flow graph, one IR block per flow block.
struct RegisterProgram {
    explicit RegisterProgram(std::span<const uint32_t> code) : program{info} {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
        cfg = std::make_unique<ControlFlowGraph>(flow_pool, program.ins_list);
        const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
        EmitControlFlowGraph(program, pools, *cfg, runtime_info, Profile{});
    }

    IR::Pools pools;
    Info info;
    IR::Program program;
    FlowBlockPool flow_pool{64};
    std::unique_ptr<ControlFlowGraph> cfg;
};

inline size_t CountOpcode(const IR::Program& program, IR::Opcode op) {
    size_t count = 0;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            count += inst.GetOpcode() == op ? 1 : 0;
        }
    }
    return count;
}

} // namespace Shader::Test
