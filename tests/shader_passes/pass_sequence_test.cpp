// The whole pass sequence: SSA soundness of its result over translated and emitter-built
// programs, the invariant checker itself, and the dumps written between the steps.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/pass_sequence.h"
#include "tests/common/temp_folder.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_passes/ssa_invariants.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using IR::Value;

void ExpectFinished(IR::Program& program, const std::string& name) {
    for (const std::string& fault : CheckSsaInvariants(program, false)) {
        ADD_FAILURE() << name << ": " << fault;
    }
}

TEST(PassSequence, TranslatedShadersEndInSoundSsaForm) {
    for (const std::string& name : TranslatedCorpus()) {
        const std::vector<uint32_t> code = ReadCorpus(name);
        Info info;
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        IR::Pools pools;
        const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
        IR::Program program = TranslateProgram(code, pools, info, runtime_info, Profile{});
        ExpectFinished(program, name);
        EXPECT_EQ(CountOpcode(program, Opcode::Void), 0u) << name;
    }
}

// A loop back to address 0: the prologue stays in an entry of its own, outside the loop, and
// the loop's value is a phi of the entry value and the increment, never the increment of itself.
TEST(PassSequence, LoopToTheFirstInstructionKeepsThePrologueOutOfTheLoop) {
    const std::vector<uint32_t> code = ReadCorpus("scalar_loop_to_entry");
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    IR::Pools pools;
    const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    IR::Program program = TranslateProgram(code, pools, info, runtime_info, Profile{});
    ExpectFinished(program, "scalar_loop_to_entry");
    const IR::Block* const entry = program.post_order_blocks.back();
    EXPECT_EQ(entry, program.blocks.front());
    EXPECT_TRUE(entry->ImmPredecessors().empty());
    size_t prologues = 0;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() == Opcode::Prologue) {
                ++prologues;
                EXPECT_EQ(block, entry);
            }
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                EXPECT_FALSE(!inst.Arg(i).IsImmediate() && inst.Arg(i).InstPtr() == &inst)
                    << fmt::format("{} uses itself", inst.GetOpcode());
            }
        }
    }
    EXPECT_EQ(prologues, 1u);
    EXPECT_EQ(CountOpcode(program, Opcode::Phi), 1u) << "s4 in the loop header";
}

// Emitter-built programs with loops, merges and every kind of variable, each ending in an
// effect so that the passes keep something to check. A block with two successors takes the
// first when its last ConditionRef holds.
struct BuiltCase {
    const char* name;
    std::initializer_list<std::pair<size_t, size_t>> edges;
    std::function<void(BuiltProgram&)> build;
};

const BuiltCase kBuilt[] = {
    {"loop with a stored counter",
     {{0, 1}, {1, 2}, {1, 3}, {2, 1}},
     [](BuiltProgram& p) {
         auto e0 = p.At(0);
         e0.Prologue();
         e0.SetScalarReg(ScalarReg{0}, e0.Imm32(0u));
         e0.SetScc(e0.Imm1(false));
         auto e1 = p.At(1);
         e1.ConditionRef(e1.ILessThan(e1.GetScalarReg(ScalarReg{0}), e1.Imm32(10u), false));
         auto e2 = p.At(2);
         e2.SetScalarReg(ScalarReg{0}, e2.IAdd(e2.GetScalarReg(ScalarReg{0}), e2.Imm32(1u)));
         e2.SetScc(e2.LogicalNot(e2.GetScc()));
         auto e3 = p.At(3);
         e3.WriteShared(32, e3.GetScalarReg(ScalarReg{0}), e3.Imm32(0u));
         e3.ConditionRef(e3.GetScc());
         e3.Epilogue();
     }},
    {"diamond of virtual registers and goto variables",
     {{0, 1}, {0, 2}, {1, 3}, {2, 3}},
     [](BuiltProgram& p) {
         const IR::VirtualReg v{3, IR::Type::U32};
         auto e0 = p.At(0);
         // A goto variable merged by a phi exists only after structuring: set it once here.
         e0.SetGotoVariable(0, e0.IEqual(e0.GetUserData(ScalarReg{3}), e0.Imm32(1u)));
         e0.ConditionRef(e0.IEqual(e0.GetUserData(ScalarReg{1}), e0.Imm32(0u)));
         auto e1 = p.At(1);
         e1.SetVirtualRegister(v, e1.GetUserData(ScalarReg{2}));
         auto e2 = p.At(2);
         e2.SetVirtualRegister(v, e2.Imm32(9u));
         auto e3 = p.At(3);
         e3.WriteShared(32, e3.GetVirtualRegister(v), e3.Imm32(4u));
         e3.ConditionRef(e3.GetGotoVariable(0));
     }},
    {"folding feeds an effect",
     {{0, 1}, {1, 3}, {1, 2}, {2, 3}},
     [](BuiltProgram& p) {
         auto e0 = p.At(0);
         e0.SetM0(e0.IAdd(e0.Imm32(2u), e0.Imm32(3u)));
         auto e1 = p.At(1);
         e1.SetVccLo(e1.IMul(e1.GetM0(), e1.Imm32(1u)));
         e1.ConditionRef(e1.IEqual(e1.GetVccLo(), e1.Imm32(5u)));
         auto e3 = p.At(3);
         e3.WriteShared(32, e3.GetVccLo(), e3.GetVccHi());
     }},
};

TEST(PassSequence, EmitterBuiltProgramsEndInSoundSsaForm) {
    for (const BuiltCase& c : kBuilt) {
        BuiltProgram p(4, c.edges);
        c.build(p);
        p.Finish();
        RunPassSequence(p.program, p.pools, RuntimeInfo{SwStage::Compute, HwStage::Compute},
                        Profile{});
        ExpectFinished(p.program, c.name);
        EXPECT_GE(CountOpcode(p.program, Opcode::WriteSharedU32), 1u) << c.name;
        EXPECT_FALSE(p.program.syntax_list.empty()) << c.name << ": structured";
    }
}

TEST(PassSequence, FoldedValueReachesTheEffect) {
    BuiltProgram p(2, {{0, 1}});
    auto e0 = p.At(0);
    e0.SetScalarReg(ScalarReg{5}, e0.IAdd(e0.Imm32(2u), e0.Imm32(3u)));
    auto e1 = p.At(1);
    e1.WriteShared(32, e1.IMul(e1.GetScalarReg(ScalarReg{5}), e1.Imm32(4u)), e1.Imm32(8u));
    p.Finish();
    RunPassSequence(p.program, p.pools, RuntimeInfo{SwStage::Compute, HwStage::Compute},
                    Profile{});
    ASSERT_EQ(p.blocks[0]->Instructions().size(), 0u);
    ASSERT_EQ(p.blocks[1]->Instructions().size(), 1u);
    const IR::Inst& store = p.blocks[1]->front();
    EXPECT_EQ(store.GetOpcode(), Opcode::WriteSharedU32);
    EXPECT_EQ(store.Arg(1), Value{20u});
}

// The checker must see each kind of fault, or the sequence tests above prove nothing.
struct BrokenCase {
    const char* name;
    std::function<void(BuiltProgram&)> build;
    const char* fault;
};

TEST(SsaInvariantChecker, SeesEveryKindOfFault) {
    const BrokenCase kCases[] = {
        {"register read", [](BuiltProgram& p) { p.At(0).GetScalarReg(ScalarReg{1}); },
         "register read left"},
        {"register write",
         [](BuiltProgram& p) {
             auto e = p.At(0);
             e.SetScalarReg(ScalarReg{1}, e.Imm32(1u));
         },
         "register write left"},
        {"phi operands out of order",
         [](BuiltProgram& p) {
             auto it = p.blocks[3]->PrependNewInst(p.blocks[3]->begin(), Opcode::Phi, {},
                                                   static_cast<uint64_t>(IR::Type::U32));
             it->AddPhiOperand(p.blocks[2], Value{1u});
             it->AddPhiOperand(p.blocks[1], Value{2u});
         },
         "operands out of predecessor order"},
        {"phi missing an operand",
         [](BuiltProgram& p) {
             auto it = p.blocks[3]->PrependNewInst(p.blocks[3]->begin(), Opcode::Phi, {},
                                                   static_cast<uint64_t>(IR::Type::U32));
             it->AddPhiOperand(p.blocks[1], Value{1u});
         },
         "operand count differs"},
        {"trivial phi",
         [](BuiltProgram& p) {
             auto it = p.blocks[3]->PrependNewInst(p.blocks[3]->begin(), Opcode::Phi, {},
                                                   static_cast<uint64_t>(IR::Type::U32));
             it->AddPhiOperand(p.blocks[1], Value{1u});
             it->AddPhiOperand(p.blocks[2], Value{1u});
         },
         "fewer than two distinct values"},
        {"use in a sibling branch",
         [](BuiltProgram& p) {
             const IR::U32 x = p.At(1).GetUserData(ScalarReg{0});
             auto e2 = p.At(2);
             e2.WriteShared(32, x, e2.Imm32(0u));
         },
         "does not dominate"},
        {"use before definition",
         [](BuiltProgram& p) {
             auto e = p.At(0);
             const IR::U32 x = e.GetUserData(ScalarReg{0});
             auto first = p.blocks[0]->PrependNewInst(p.blocks[0]->begin(), Opcode::IAdd32,
                                                      {x, Value{1u}});
             (void)first;
         },
         "used before its definition"},
        {"read in a block nothing reaches",
         [](BuiltProgram& p) {
             IR::Block* const dead = p.pools.block_pool.Create(p.pools.inst_pool);
             p.program.blocks.push_back(dead);
             IR::IREmitter{*dead}.GetScalarReg(ScalarReg{1});
         },
         "unreachable block 0 instruction 0 (GetScalarRegister): register read left"},
        {"block nothing reaches",
         [](BuiltProgram& p) {
             p.program.blocks.push_back(p.pools.block_pool.Create(p.pools.inst_pool));
         },
         "block list entry 4 is not reachable from the entry"},
    };
    for (const BrokenCase& c : kCases) {
        BuiltProgram p(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
        c.build(p);
        p.Finish();
        const std::vector<std::string> faults = CheckSsaInvariants(p.program, false);
        bool seen = false;
        for (const std::string& fault : faults) {
            seen = seen || fault.find(c.fault) != std::string::npos;
        }
        EXPECT_TRUE(seen) << c.name;
    }
    BuiltProgram sound(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    sound.Finish();
    EXPECT_TRUE(CheckSsaInvariants(sound.program, false).empty());
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The child side of the dump test: 0 when the files are as expected.
int DumpChild(bool on, const std::vector<uint32_t>& code) {
    TempFolder temp;
    setenv("DUSKREND_GPU_USER_DIR", temp.path().c_str(), 1);
    if (on) {
        setenv("DUSKREND_DUMP_SHADERS", "1", 1);
    } else {
        unsetenv("DUSKREND_DUMP_SHADERS");
    }
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    info.pgm_hash = 0x00000000feedf00dull;
    IR::Pools pools;
    const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    TranslateProgram(code, pools, info, runtime_info, Profile{});
    if (!on) {
        return std::filesystem::is_empty(temp.path()) ? 0 : 2;
    }
    const auto folder = temp.path() / "shader" / "dumps";
    for (const char* kind : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
        const std::string stem = std::string("cs_0x00000000feedf00d.") + kind;
        const auto ir = folder / (stem + "irprogram.txt");
        const auto asl = folder / (stem + "asl.txt");
        const std::string text = ReadFile(ir);
        // The program is already in SSA form when the first dump is written.
        if (!std::filesystem::exists(ir) || text.find("Phi") == std::string::npos ||
            text.find("GetScalarRegister") != std::string::npos) {
            return 3;
        }
        // The syntax list is built after the last prefixed dump: only the final one has it.
        const bool final_dump = *kind == '\0';
        if (!std::filesystem::exists(asl) || ReadFile(asl).empty() != !final_dump) {
            return 4;
        }
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator{folder}) {
        (void)entry;
        ++files;
    }
    return files == 8 ? 0 : 5;
}

// Runs in a fresh process each time: the dump switch is read once per process.
TEST(PassSequence, DumpsTheNamedStepsWhenDumpsAreOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint32_t> code = ReadCorpus("scalar_loop");
    EXPECT_EXIT(std::_Exit(DumpChild(true, code)), ::testing::ExitedWithCode(0), "")
        << "dumps on";
    EXPECT_EXIT(std::_Exit(DumpChild(false, code)), ::testing::ExitedWithCode(0), "")
        << "dumps off";
}

// The child side of the test below: 0 when no stage, software stage or profile branch logs
// a step that says it is missing and every program ends structured.
int RunEveryStageAndBranch() {
    struct StagePair {
        HwStage hw;
        SwStage sw;
    };
    const StagePair kStages[] = {
        {HwStage::Vertex, SwStage::Vertex},   {HwStage::Export, SwStage::Vertex},
        {HwStage::Local, SwStage::Vertex},    {HwStage::Pixel, SwStage::Fragment},
        {HwStage::Compute, SwStage::Compute},
    };
    int result = 0;
    for (const StagePair& stage : kStages) {
        for (uint32_t branch = 0; branch < 8; ++branch) {
            Profile profile;
            profile.supports_float64 = (branch & 1) != 0;
            profile.interp_int_fix = (branch & 2) != 0;
            profile.needs_workgroup_barriers = (branch & 4) != 0;
            profile.subgroup_size = (branch & 4) != 0 ? 32 : 8;
            RuntimeInfo runtime_info{stage.sw, stage.hw};
            if (stage.hw == HwStage::Compute) {
                runtime_info.cs_info.shared_memory_size = 256;
                runtime_info.cs_info.workgroup_size = {64, 1, 1};
            }
            BuiltProgram p(3, {{0, 1}, {0, 2}, {1, 2}});
            p.info.hw_stage = stage.hw;
            p.info.sw_stage = stage.sw;
            auto e0 = p.At(0);
            e0.ConditionRef(e0.IEqual(e0.GetUserData(ScalarReg{0}), e0.Imm32(0u)));
            auto e2 = p.At(2);
            e2.WriteShared(32, e2.GetUserData(ScalarReg{1}), e2.Imm32(0u));
            p.Finish();
            const TestSupport::GpuLogCapture capture{"trace"};
            RunPassSequence(p.program, p.pools, runtime_info, profile);
            for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
                if (line.message.find("not built") != std::string::npos) {
                    std::fprintf(stderr, "%s branch %u: %s\n", NameOf(stage.hw).data(), branch,
                                 line.message.c_str());
                    result = 1;
                }
            }
            if (p.program.syntax_list.empty()) {
                std::fprintf(stderr, "%s branch %u: not structured\n", NameOf(stage.hw).data(),
                             branch);
                result = 1;
            }
        }
    }
    return result;
}

// Every step runs, and a program linked by hand is structured like a translated one. In a
// fresh process: warnings said once per process stay unsaid for the other tests. (Geometry
// stages read their copy shader from guest memory and tessellation stages need their
// constants' buffer: the shader tool's corpus rows run those.)
TEST(PassSequence, NoStepIsSkippedForAnyStageOrProfileBranch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RunEveryStageAndBranch()), ::testing::ExitedWithCode(0), "");
}

// A hand-linked block with two successors needs a condition to branch on.
TEST(PassSequenceDeathTest, HandLinkedBranchWithoutAConditionStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BuiltProgram p(3, {{0, 1}, {0, 2}});
            p.Finish();
            RunPassSequence(p.program, p.pools, RuntimeInfo{SwStage::Compute, HwStage::Compute},
                            Profile{});
        },
        "two successors and no branch condition");
}

} // namespace
} // namespace Shader::Test
