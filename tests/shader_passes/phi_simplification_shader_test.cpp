// Phi simplification over a translated loop shader (corpus loop_float_and_pair): a float
// carried as register bits in two registers, and a 64-bit value carried in a register pair.
// The casts and the halves' extracts move out of the loop phis (the 64-bit unpacks stay), which
// leaves each pair of phis equal, and one of each pair is merged into the other.
#include <map>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {
namespace {

// The loop header's phis: (type, has uses) -> count.
std::map<std::pair<IR::Type, bool>, int> HeaderPhis(const IR::Program& program) {
    std::map<std::pair<IR::Type, bool>, int> phis;
    for (const IR::Inst& inst : *program.blocks.at(1)) {
        if (inst.GetOpcode() == IR::Opcode::Phi) {
            ++phis[{inst.Type(), inst.HasUses()}];
        }
    }
    return phis;
}

TEST(PhiSimplificationShader, LoopCarriedCastsAndHalvesHoistAndMerge) {
    RegisterProgram r{ReadCorpus("loop_float_and_pair")};
    Optimization::SsaRewritePass(r.program);
    Optimization::ConstantPropagationPass(r.program.post_order_blocks);
    using Key = std::pair<IR::Type, bool>;
    // The counter in s8, then v2, v3, v4 and v5, all register words.
    EXPECT_EQ(HeaderPhis(r.program), (std::map<Key, int>{{{IR::Type::U32, true}, 5}}));
    Optimization::PhiSimplificationPass(r.program);
    EXPECT_EQ(HeaderPhis(r.program), (std::map<Key, int>{{{IR::Type::U32, true}, 1},
                                                         {{IR::Type::F32, true}, 1},
                                                         {{IR::Type::F32, false}, 1},
                                                         {{IR::Type::U32x2, true}, 1},
                                                         {{IR::Type::U32x2, false}, 1}}));
    // The rest of the sequence takes the simplified program.
    Optimization::InverseBallotEliminationPass(r.program);
    Optimization::RemoveUnusedCodePass(r.program);
    EXPECT_EQ(HeaderPhis(r.program), (std::map<Key, int>{{{IR::Type::U32, true}, 1},
                                                         {{IR::Type::F32, true}, 1},
                                                         {{IR::Type::U32x2, true}, 1}}));
}

} // namespace
} // namespace Shader::Test
