// The structured list after the whole pass sequence: its nesting, the edges it implies and SSA
// soundness, over the assembled corpus and seeded random branch programs; phi lowering and
// dominance repair over emitter-built programs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <random>
#include <set>
#include <fmt/format.h>
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/pass_sequence.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_passes/ssa_invariants.h"
#include "tests/shader_passes/structure_invariants.h"
#include "tests/shader_translate/ir_eval.h"

namespace Shader::Test {
namespace {

using IR::Opcode;

void ExpectStructured(std::span<const uint32_t> code, const std::string& name) {
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    IR::Pools pools;
    IR::Program program = TranslateProgram(code, pools, info,
                                           RuntimeInfo{SwStage::Compute, HwStage::Compute},
                                           Profile{});
    const std::vector<std::string> faults = CheckStructure(program);
    for (const std::string& fault : faults) {
        ADD_FAILURE() << name << ": " << fault;
    }
    if (!faults.empty()) {
        const IR::ProgramDumpText text = IR::DumpProgramText(program);
        ADD_FAILURE() << name << ":\n" << text.asl << text.ir_program;
    }
    for (const std::string& fault : CheckSsaInvariants(program, false)) {
        ADD_FAILURE() << name << ": " << fault;
    }
    for (const Opcode op : {Opcode::GetGotoVariable, Opcode::SetGotoVariable,
                            Opcode::GetVirtualRegister, Opcode::SetVirtualRegister}) {
        EXPECT_EQ(CountOpcode(program, op), 0u) << name << ": " << fmt::format("{}", op);
    }
}

TEST(StructuredControlFlow, CorpusShadersGiveSoundLists) {
    for (const std::string& name : TranslatedCorpus()) {
        ExpectStructured(ReadCorpus(name), name);
    }
}

// Encodings of the few scalar instructions the random programs use.
uint32_t Sop2(uint32_t op, uint32_t sdst, uint32_t ssrc0, uint32_t ssrc1) {
    return 0x80000000u | (op << 23) | (sdst << 16) | (ssrc1 << 8) | ssrc0;
}
uint32_t Sopc(uint32_t op, uint32_t ssrc0, uint32_t ssrc1) {
    return 0xBF000000u | (op << 16) | (ssrc1 << 8) | ssrc0;
}
uint32_t Sopp(uint32_t op, uint16_t simm) {
    return 0xBF800000u | (op << 16) | simm;
}
constexpr uint32_t kAddU32 = 0;
constexpr uint32_t kCmpLtU32 = 10;
constexpr uint32_t kEndpgm = 1;
constexpr uint32_t kBranch = 2;
constexpr uint32_t kCbranchScc0 = 4;
constexpr uint32_t kCbranchScc1 = 5;
constexpr uint32_t kInlineOne = 129;

// Units of a few adds and a compare, each ending (maybe) in a branch to any unit's start: self
// loops, shared targets, nested and irreducible loops all appear. Unreachable units too.
std::vector<uint32_t> RandomBranchProgram(std::mt19937& rng, size_t units) {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u};
    std::vector<size_t> starts;
    std::vector<std::pair<size_t, size_t>> branches; // word index, target unit
    for (size_t unit = 0; unit < units; ++unit) {
        starts.push_back(code.size());
        const uint32_t reg = 4 + rng() % 8;
        code.push_back(Sop2(kAddU32, reg, reg, kInlineOne));
        code.push_back(Sopc(kCmpLtU32, 4 + rng() % 8, 2));
        switch (rng() % 5) {
        case 0:
            break; // falls into the next unit
        case 1:
            branches.emplace_back(code.size(), rng() % units);
            code.push_back(Sopp(kBranch, 0));
            break;
        case 2:
            branches.emplace_back(code.size(), rng() % units);
            code.push_back(Sopp(kCbranchScc0, 0));
            break;
        default:
            branches.emplace_back(code.size(), rng() % units);
            code.push_back(Sopp(kCbranchScc1, 0));
            break;
        }
    }
    code.push_back(Sopp(kEndpgm, 0));
    for (const auto& [at, target] : branches) {
        const auto offset = static_cast<int32_t>(starts[target]) - static_cast<int32_t>(at + 1);
        code[at] |= static_cast<uint16_t>(offset);
    }
    return code;
}

TEST(StructuredControlFlow, RandomBranchProgramsGiveSoundLists) {
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937 rng{seed};
        const std::vector<uint32_t> code = RandomBranchProgram(rng, 2 + seed % 24);
        ExpectStructured(code, fmt::format("seed {}", seed));
        if (HasFailure()) {
            break;
        }
    }
}

// A compute shader with s0-s3 loaded from user data, its exit blocks extended with one
// shared-memory store per register s2-s11 so that the values at the end are effects.
struct ObservedProgram {
    explicit ObservedProgram(std::span<const uint32_t> code) : program{info} {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        runtime_info.program_resources.raw = 4u << 16;
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
        cfg = std::make_unique<ControlFlowGraph>(flow_pool, program.ins_list);
        EmitControlFlowGraph(program, pools, *cfg, runtime_info, Profile{});
        for (FlowBlock& flow : cfg->blocks) {
            if (flow.end_class == EndClass::Exit) {
                IR::IREmitter ir{*flow.ir};
                for (uint32_t reg = 2; reg < 12; ++reg) {
                    ir.WriteShared(32, ir.GetScalarReg(IR::ScalarReg{reg}), ir.Imm32(reg * 4));
                }
            }
        }
    }

    IR::Pools pools;
    Info info;
    IR::Program program;
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    FlowBlockPool flow_pool{64};
    std::unique_ptr<ControlFlowGraph> cfg;
};

// Returns how many inputs ended and were compared.
size_t ExpectSameBehaviour(std::span<const uint32_t> code, const std::string& name) {
    size_t compared = 0;
    constexpr size_t kBudget = 2000;
    constexpr std::array<std::array<uint32_t, 2>, 4> kInputs{{{0, 0}, {1, 2}, {5, 3}, {9, 40}}};
    for (const auto& [s2, s3] : kInputs) {
        LaneState before_state;
        before_state.user_data[2] = s2;
        before_state.user_data[3] = s3;
        LaneState after_state = before_state;
        ObservedProgram before{code};
        IrEvaluator before_eval{before_state};
        if (!before_eval.RunFlowGraph(*before.program.blocks.front(), kBudget)) {
            continue; // does not end for this input
        }
        ObservedProgram after{code};
        RunPassSequence(after.program, after.pools, *after.cfg, after.runtime_info, Profile{});
        IrEvaluator after_eval{after_state};
        EXPECT_TRUE(after_eval.RunStructured(after.program.syntax_list, kBudget * 8))
            << name << " input " << s2 << ", " << s3;
        EXPECT_EQ(before_eval.stores, after_eval.stores) << name << " input " << s2 << ", " << s3;
        EXPECT_EQ(before_eval.stores.size(), 10u) << name;
        ++compared;
    }
    return compared;
}

TEST(StructuredControlFlow, BehaviourIsKept) {
    // The corpus shaders whose instructions the evaluator runs (no descriptor loads, no pc).
    for (const std::string& name : TranslatedCorpus()) {
        if (name.starts_with("scf_") || name.find("loop") != std::string::npos) {
            ExpectSameBehaviour(ReadCorpus(name), name);
        }
    }
    size_t compared = 0;
    for (uint32_t seed = 1; seed <= 300 && !HasFailure(); ++seed) {
        std::mt19937 rng{seed};
        compared += ExpectSameBehaviour(RandomBranchProgram(rng, 2 + seed % 16),
                                        fmt::format("seed {}", seed));
    }
    std::printf("random programs compared on %zu inputs\n", compared);
    EXPECT_GT(compared, 150u) << "too few random programs end within the budget";
}

// The graphs of the front end's corpus (the graph cases and the llc-14 programs), structured
// over stand-in IR blocks: conditional blocks get a condition reference of SCC, as the
// translator leaves one. The translator itself does not run, so vector code needs no support.
TEST(StructuredControlFlow, FrontEndCorpusGraphsGiveSoundLists) {
    const std::filesystem::path dir{FRONTEND_CORPUS_DIR};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator{dir}) {
        if (entry.path().extension() == ".bin" &&
            entry.path().filename().string().find("refused") == std::string::npos) {
            files.push_back(entry.path());
        }
    }
    ASSERT_GE(files.size(), 8u);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::vector<uint32_t> code(bytes.size() / 4);
        std::memcpy(code.data(), bytes.data(), code.size() * 4);
        Info info;
        IR::Program program{info};
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
        IR::Pools pools;
        FlowBlockPool flow_pool{64};
        ControlFlowGraph cfg{flow_pool, program.ins_list};
        for (FlowBlock& flow : cfg.blocks) {
            flow.ir = pools.block_pool.Create(pools.inst_pool);
            flow.ir->SetCfgBlock(&flow);
            if (flow.end_class == EndClass::Branch && flow.cond != IR::Condition::True &&
                flow.cond != IR::Condition::False) {
                IR::IREmitter ir{*flow.ir};
                flow.ir->SetCond(ir.ConditionRef(ir.GetScc()));
            }
        }
        program.syntax_list = BuildAbstractSyntaxList(pools, cfg);
        program.blocks = IR::CollectBlocks(program.syntax_list);
        for (const std::string& fault : CheckStructure(program)) {
            ADD_FAILURE() << file.filename() << ": " << fault;
        }
        size_t code_blocks = 0;
        for (const IR::Block* block : program.blocks) {
            code_blocks += block->CfgBlock() && !block->CfgBlock()->is_dummy ? 1 : 0;
        }
        EXPECT_EQ(code_blocks, cfg.blocks.size()) << file.filename();
    }
}

// A block that falls into the next, written as the translator leaves it: the edge must survive
// though its goto is deleted, or the second block reads the first one's value as undefined.
TEST(StructuredControlFlow, FallThroughKeepsItsEdge) {
    for (const char* name : {"scf_branch_to_next", "scf_dead_branch_label"}) {
        ExpectStructured(ReadCorpus(name), name);
        Info info;
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        IR::Pools pools;
        const IR::Program program =
            TranslateProgram(ReadCorpus(name), pools, info,
                             RuntimeInfo{SwStage::Compute, HwStage::Compute}, Profile{});
        EXPECT_EQ(CountOpcode(program, Opcode::UndefU32), 0u) << name;
        ASSERT_GE(program.blocks.size(), 2u) << name;
        ASSERT_EQ(program.blocks[1]->ImmPredecessors().size(), 1u) << name;
        EXPECT_EQ(program.blocks[1]->ImmPredecessors()[0], program.blocks[0]) << name;
    }
}

// Phi lowering: a tagged phi reads its register again, untagged phis get consecutive virtual
// registers written at the end of each predecessor, Void instructions ahead are skipped.
TEST(LowerPhisToRegs, TaggedAndUntaggedPhis) {
    BuiltProgram p(3, {{0, 2}, {1, 2}, {0, 1}});
    auto e0 = p.At(0);
    const IR::U32 a = e0.IAdd(e0.Imm32(1u), e0.Imm32(2u));
    auto e1 = p.At(1);
    const IR::U32 b = e1.IAdd(e1.Imm32(3u), e1.Imm32(4u));
    IR::Block& join = *p.blocks[2];
    join.AppendNewInst(Opcode::Void);
    const auto make_phi = [&](IR::RegTag tag, IR::Value from0, IR::Value from1) {
        IR::Inst& phi = *join.PrependNewInst(join.end(), Opcode::Phi, {},
                                             static_cast<uint64_t>(IR::Type::U32));
        phi.SetRegTag(tag);
        phi.AddPhiOperand(p.blocks[0], from0);
        phi.AddPhiOperand(p.blocks[1], from1);
        return &phi;
    };
    IR::Inst* const tagged = make_phi(IR::RegTag::Scalar(IR::ScalarReg{5}), a, b);
    IR::Inst* const first = make_phi(IR::RegTag{}, a, b);
    IR::Inst* const second = make_phi(IR::RegTag{}, b, a);
    auto e2 = p.At(2);
    e2.WriteShared(32, IR::U32{IR::Value{tagged}}, IR::U32{IR::Value{first}});
    e2.WriteShared(32, IR::U32{IR::Value{second}}, e2.Imm32(0u));
    p.Finish();
    p.program.next_virtual_reg = 7;
    Optimization::LowerPhisToRegs(p.program);

    EXPECT_EQ(p.program.next_virtual_reg, 9u);
    EXPECT_EQ(CountOpcode(p.program, Opcode::Phi), 0u);
    for (size_t pred : {0u, 1u}) {
        std::vector<uint32_t> regs;
        for (const IR::Inst& inst : p.blocks[pred]->Instructions()) {
            if (inst.GetOpcode() == Opcode::SetVirtualRegister) {
                regs.push_back(inst.Arg(0).VirtualReg().index);
            }
        }
        EXPECT_EQ(p.blocks[pred]->back().GetOpcode(), Opcode::SetVirtualRegister) << pred;
        EXPECT_EQ(regs, (std::vector<uint32_t>{7, 8})) << pred;
    }
    std::vector<const IR::Inst*> stores;
    for (const IR::Inst& inst : join.Instructions()) {
        if (inst.GetOpcode() == Opcode::WriteSharedU32) {
            stores.push_back(&inst);
        }
    }
    ASSERT_EQ(stores.size(), 2u);
    const IR::Inst* read = stores[0]->Arg(1).InstPtr();
    EXPECT_EQ(read->GetOpcode(), Opcode::GetScalarRegister);
    EXPECT_EQ(read->Arg(0).ScalarReg(), IR::ScalarReg{5});
    // The value is operand 1 of a shared store, the offset operand 0.
    EXPECT_EQ(stores[0]->Arg(0).InstPtr()->Arg(0).VirtualReg().index, 7u);
    EXPECT_EQ(stores[1]->Arg(1).InstPtr()->Arg(0).VirtualReg().index, 8u);
    // The second phi's register takes b from the entry block and a from the other.
    EXPECT_EQ(p.blocks[0]->back().Arg(1).InstPtr(), b.InstPtr());
    EXPECT_EQ(p.blocks[1]->back().Arg(1).InstPtr(), a.InstPtr());
}

TEST(LowerPhisToRegs, GotoVariablePhiStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            BuiltProgram p(2, {{0, 1}});
            IR::Block& block = *p.blocks[1];
            IR::Inst& phi = *block.PrependNewInst(block.end(), Opcode::Phi, {},
                                                  static_cast<uint64_t>(IR::Type::U1));
            phi.SetRegTag(IR::RegTag::Goto(3));
            phi.AddPhiOperand(p.blocks[0], IR::Value{true});
            p.Finish();
            Optimization::LowerPhisToRegs(p.program);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(23), "Unknown reg type 366");
}

// 0 -> {1, 2} -> 3: a value of the then block used after the merge.
TEST(DominanceRepair, OffendingUsesShareOneRegister) {
    BuiltProgram p(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    auto e0 = p.At(0);
    const IR::U32 entry_value = e0.IAdd(e0.Imm32(1u), e0.Imm32(2u));
    auto e1 = p.At(1);
    const IR::U32 then_value = e1.IAdd(entry_value, e1.Imm32(4u));
    e1.WriteShared(32, then_value, e1.Imm32(0u)); // dominated: untouched
    auto e3 = p.At(3);
    e3.WriteShared(32, then_value, entry_value);
    e3.WriteShared(32, then_value, e3.Imm32(4u));
    p.Finish();
    p.program.next_virtual_reg = 3;
    Optimization::DominanceRepairPass(p.program);

    EXPECT_EQ(p.program.next_virtual_reg, 4u) << "one register, for the then value only";
    EXPECT_EQ(CountOpcode(p.program, Opcode::SetVirtualRegister), 1u);
    EXPECT_EQ(CountOpcode(p.program, Opcode::GetVirtualRegister), 2u);
    const IR::Inst& def = *then_value.InstPtr();
    const IR::Inst& store = *std::next(IR::Block::InstructionList::s_iterator_to(def));
    EXPECT_EQ(store.GetOpcode(), Opcode::SetVirtualRegister);
    EXPECT_EQ(store.Arg(0).VirtualReg().index, 3u);
    EXPECT_EQ(store.Arg(1).InstPtr(), &def);
    for (const IR::Inst& inst : p.blocks[3]->Instructions()) {
        if (inst.GetOpcode() == Opcode::WriteSharedU32) {
            const IR::Inst* load = inst.Arg(1).InstPtr();
            EXPECT_EQ(load->GetOpcode(), Opcode::GetVirtualRegister);
            EXPECT_EQ(&*std::next(IR::Block::InstructionList::s_iterator_to(*load)), &inst);
        }
    }
    // The entry value dominates everything and keeps its direct uses.
    EXPECT_EQ(entry_value.InstPtr()->UseCount(), 2u);
    for (const IR::Inst& inst : p.blocks[1]->Instructions()) {
        if (inst.GetOpcode() == Opcode::WriteSharedU32) {
            EXPECT_EQ(inst.Arg(1).InstPtr(), &def);
        }
    }
}

} // namespace
} // namespace Shader::Test
