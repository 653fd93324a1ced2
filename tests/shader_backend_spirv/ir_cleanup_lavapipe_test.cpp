// The IR clean-up passes on lavapipe, validation on: a translated loop whose registers carry a
// float as bits and a 64-bit value in a pair (phi simplification hoists and merges its phis),
// double arithmetic recompiled for a device without 64-bit floats (no Float64 in the module,
// results within single precision of the doubles), and lanes written and read back through a
// loop, run with and without read-lane elimination, and GCN's own lane instructions with
// constant lanes. Results are checked against values worked out here from the inputs.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/shader_backend_spirv/program_builder.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace ShaderRunTest {
namespace {

namespace IR = Shader::IR;

constexpr uint32_t kCleanupLanes = 64;

std::vector<uint32_t> CorpusWords(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Whether the module declares the capability (OpCapability is opcode 17).
bool DeclaresCapability(const std::vector<uint32_t>& words, uint32_t capability) {
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16;
        if ((words[at] & 0xFFFF) == 17 && count == 2 && words[at + 1] == capability) {
            return true;
        }
        at += count == 0 ? 1 : count;
    }
    return false;
}
constexpr uint32_t kCapabilityFloat64 = 10;

double DoubleAt(const std::vector<uint32_t>& words, size_t index) {
    return std::bit_cast<double>(uint64_t{words[index + 1]} << 32 | words[index]);
}

class CleanupRecompileTest : public ComputeRunTest {
protected:
    // Recompiles `name` for the stage with raw V#s of the given strides in s[0:3] and s[4:7];
    // the module passes spirv-val.
    // `read_lanes` (when given) counts the ReadLanes the passes leave.
    std::vector<uint32_t> Recompile(const std::string& name, const Shader::Profile& used_profile,
                                    uint32_t in_stride, uint32_t out_stride, ComputeStage& stage,
                                    size_t* read_lanes = nullptr) {
        const uint32_t dword3 = 0x27FAC; // 32-bit data, float format, X/Y/Z/W selects
        user_data = {0, in_stride << 16, kCleanupLanes, dword3,
                     0, out_stride << 16, kCleanupLanes, dword3};
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        stage.runtime_info.program_resources.raw = 16u << 16; // 16 user SGPRs
        IR::Pools pools;
        const IR::Program program = Shader::TranslateProgram(CorpusWords(name), pools, stage.info,
                                                             stage.runtime_info, used_profile);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        if (read_lanes) {
            *read_lanes = 0;
            for (const IR::Block* block : program.blocks) {
                for (const IR::Inst& inst : *block) {
                    *read_lanes += inst.GetOpcode() == IR::Opcode::ReadLane ? 1 : 0;
                }
            }
        }
        std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            used_profile, stage.runtime_info, program, stage.binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
        return words;
    }

    // Recompiles and runs one group of 64 lanes; returns the buffers after the dispatch.
    std::vector<std::vector<uint32_t>> RunProgram(const std::string& name,
                                                  const Shader::Profile& used_profile,
                                                  uint32_t in_stride, uint32_t out_stride,
                                                  const std::vector<std::vector<uint32_t>>& guest,
                                                  std::vector<uint32_t>* module = nullptr,
                                                  size_t* read_lanes = nullptr) {
        ComputeStage stage;
        const std::vector<uint32_t> words =
            Recompile(name, used_profile, in_stride, out_stride, stage, read_lanes);
        if (module) {
            *module = words;
        }
        const Shader::PushData push = PushDataFor(stage.info);
        return Run(words, stage, guest, 1, &push);
    }

    std::array<uint32_t, 16> user_data{};
};

TEST_F(CleanupRecompileTest, LoopCarriedFloatsAndRegisterPairsKeepTheirValues) {
    const auto out = RunProgram("loop_float_and_pair", Profile(), 4, 32,
                                {std::vector<uint32_t>(8 * kCleanupLanes, 0xDEADBEEF)});
    ASSERT_EQ(out.size(), 1u);
    for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
        const float x = static_cast<float>(lane);
        float acc = 1.0f + x;
        float before_last = acc;
        for (int i = 0; i < 5; ++i) {
            before_last = acc;
            acc = acc * 0.5f + x;
        }
        const uint64_t pair = ((uint64_t{lane} << 32) | ((lane + 1) * 0x12345u)) << 19;
        const uint32_t* rec = &out[0][8 * lane];
        EXPECT_EQ(rec[0], std::bit_cast<uint32_t>(acc)) << "v2, lane " << lane;
        EXPECT_EQ(rec[1], static_cast<uint32_t>(pair)) << "v3, lane " << lane;
        EXPECT_EQ(rec[2], static_cast<uint32_t>(pair >> 32)) << "v4, lane " << lane;
        EXPECT_EQ(rec[3], std::bit_cast<uint32_t>(acc)) << "v5, lane " << lane;
        EXPECT_EQ(rec[4], std::bit_cast<uint32_t>(before_last)) << "v6, lane " << lane;
    }
}

// Per lane: a, b, c in; out a + b, a * b + c, its single, the integer of a + b, that integer
// and the single as doubles, and the lane id as a double. Lanes 0 and 1 take doubles outside
// the single range.
struct DoubleInputs {
    DoubleInputs() {
        for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
            double a = 1.1 + lane * 0.375;
            const double b = 2.5 - lane * 0.01;
            const double c = lane * 1.0e-3;
            if (lane == 0) {
                a = 1.0e300;
            } else if (lane == 1) {
                a = 1.0e-300;
            }
            for (const double v : {a, b, c}) {
                const uint64_t bits = std::bit_cast<uint64_t>(v);
                words.push_back(static_cast<uint32_t>(bits));
                words.push_back(static_cast<uint32_t>(bits >> 32));
            }
        }
    }
    double At(uint32_t lane, uint32_t k) const {
        return DoubleAt(words, 6 * lane + 2 * k);
    }
    std::vector<uint32_t> words;
};

TEST_F(CleanupRecompileTest, DoublesRunAsSinglesOnADeviceWithoutFloat64) {
    Shader::Profile no_float64 = Profile();
    no_float64.supports_float64 = false;
    const DoubleInputs in;
    std::vector<uint32_t> module;
    const auto out = RunProgram("valu_f64_lowered", no_float64, 24, 48,
                                {in.words, std::vector<uint32_t>(12 * kCleanupLanes, 0xDEADBEEF)},
                                &module);
    EXPECT_FALSE(DeclaresCapability(module, kCapabilityFloat64));
    ASSERT_EQ(out.size(), 2u);
    const std::vector<uint32_t>& o = out[1];
    const auto single = [&](size_t index) { return std::bit_cast<float>(o[index]); };
    // Out of the single range: above it infinity, below it zero.
    EXPECT_EQ(DoubleAt(o, 0), INFINITY);
    EXPECT_EQ(DoubleAt(o, 2), INFINITY);
    EXPECT_EQ(single(4), INFINITY);
    EXPECT_EQ(o[5], 0x7FFFFFFFu) << "the integer of infinity saturates";
    EXPECT_NEAR(DoubleAt(o, 12 + 0), in.At(1, 1), in.At(1, 1) * 0x1p-22) << "1e-300 + b is b";
    EXPECT_NEAR(DoubleAt(o, 12 + 2), in.At(1, 2), in.At(1, 2) * 0x1p-22) << "1e-300 * b + c is c";
    for (uint32_t lane = 2; lane < kCleanupLanes; ++lane) {
        const double a = in.At(lane, 0), b = in.At(lane, 1), c = in.At(lane, 2);
        const size_t r = 12 * lane;
        const double sum = a + b;
        const double fma = std::fma(a, b, c);
        EXPECT_NEAR(DoubleAt(o, r), sum, (std::fabs(a) + std::fabs(b)) * 0x1p-21) << lane;
        EXPECT_NEAR(DoubleAt(o, r + 2), fma, (std::fabs(a * b) + std::fabs(c)) * 0x1p-20)
            << lane;
        EXPECT_NEAR(single(r + 4), fma, (std::fabs(a * b) + std::fabs(c)) * 0x1p-20) << lane;
        EXPECT_EQ(o[r + 5], static_cast<uint32_t>(static_cast<int32_t>(sum))) << lane;
        EXPECT_EQ(DoubleAt(o, r + 6), static_cast<double>(static_cast<int32_t>(sum))) << lane;
        EXPECT_EQ(DoubleAt(o, r + 8), static_cast<double>(single(r + 4))) << lane;
        EXPECT_EQ(DoubleAt(o, r + 10), static_cast<double>(lane)) << lane;
    }
}

// The same shader on a device with 64-bit floats keeps them: the module declares Float64.
TEST_F(CleanupRecompileTest, DoublesStayDoublesWhereTheDeviceHasThem) {
    Shader::Profile with_float64 = Profile();
    with_float64.supports_float64 = true;
    ComputeStage stage;
    const std::vector<uint32_t> module =
        Recompile("valu_f64_lowered", with_float64, 24, 48, stage);
    EXPECT_TRUE(DeclaresCapability(module, kCapabilityFloat64));
}

// A double converted straight back to an integer leaves no register-pair instruction behind:
// the module still declares its 64-bit float type (a recompile fuzz finding: a missing type id
// shifted the constant's words, "Id 7 is defined more than once"), with and without the
// 64-bit float lowering.
TEST_F(CleanupRecompileTest, ADoubleWithoutARegisterPairIsDeclared) {
    for (const bool float64 : {true, false}) {
        Shader::Profile used = Profile();
        used.supports_float64 = float64;
        std::vector<uint32_t> module;
        const auto out = RunProgram("f64_roundtrip_byte", used, 4, 4,
                                    {std::vector<uint32_t>(kCleanupLanes, 0xDEADBEEF)}, &module);
        EXPECT_EQ(DeclaresCapability(module, kCapabilityFloat64), float64);
        ASSERT_EQ(out.size(), 1u);
        for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
            EXPECT_EQ(out[0][lane], 0xDEADBE00u | ((lane * 5 + 250) & 0xFF))
                << "lane " << lane << ", float64 " << float64;
        }
    }
}

// Lanes 3 and 5 of a vector written before a loop, read, summed, doubled and written back in
// it (three iterations) and read after it. The values written are the same in every lane, as
// the scalar sources of GCN lane writes are. Each invocation stores lanes 3 and 5 after the loop.
void BuildLaneLoop(EmitContextTest::ProgramBuilder& p) {
    IR::Block* const entry = p.Block();
    IR::IREmitter ir{*entry};
    ir.Prologue();
    const IR::U32 group = ir.GetAttributeU32(IR::Attribute::WorkgroupId, 0);
    const IR::U32 global{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(kCleanupLanes))},
                                 ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex))};
    const IR::U32 a{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(7u))}, ir.Imm32(5u))};
    const IR::U32 b{ir.IAdd(group, ir.Imm32(100u))};
    const IR::U32 undef{IR::Value{&*entry->AppendNewInst(IR::Opcode::UndefU32)}};
    const IR::U32 v0 = ir.WriteLane(ir.WriteLane(undef, a, ir.Imm32(3u)), b, ir.Imm32(5u));
    IR::Block* const header = p.Block();
    IR::Block* const body = p.Later();
    IR::Block* const merge = p.Later();
    IR::Inst* const vector = &*header->PrependNewInst(header->begin(), IR::Opcode::Phi, {},
                                                      static_cast<uint64_t>(IR::Type::U32));
    IR::Inst* const count = &*header->PrependNewInst(header->begin(), IR::Opcode::Phi, {},
                                                     static_cast<uint64_t>(IR::Type::U32));
    p.Loop(body, body, merge);
    p.Place(body);
    IR::IREmitter in_body{*body};
    const IR::U32 s = in_body.ReadLane(IR::U32{IR::Value{vector}}, in_body.Imm32(3u));
    const IR::U32 t = in_body.ReadLane(IR::U32{IR::Value{vector}}, in_body.Imm32(5u));
    const IR::U32 v1 = in_body.WriteLane(
        in_body.WriteLane(IR::U32{IR::Value{vector}}, IR::U32{in_body.IAdd(s, t)},
                          in_body.Imm32(3u)),
        IR::U32{in_body.IAdd(t, t)}, in_body.Imm32(5u));
    const IR::U32 next{in_body.IAdd(IR::U32{IR::Value{count}}, in_body.Imm32(1u))};
    const IR::U1 again = in_body.ILessThan(next, in_body.Imm32(3u), false);
    p.Repeat(again, header, merge);
    p.Place(merge);
    vector->AddPhiOperand(entry, v0);
    vector->AddPhiOperand(body, v1);
    count->AddPhiOperand(entry, IR::Value{uint32_t{0}});
    count->AddPhiOperand(body, next);
    IR::IREmitter after{*merge};
    const IR::U32 out{after.IMul(global, after.Imm32(2u))};
    after.StoreBufferU32(1, after.Imm32(0u), out, after.ReadLane(v1, after.Imm32(3u)), {});
    after.StoreBufferU32(1, after.Imm32(0u), IR::U32{after.IAdd(out, after.Imm32(1u))},
                         after.ReadLane(v1, after.Imm32(5u)), {});
    after.Epilogue();
    p.Return();
}

TEST_F(CleanupRecompileTest, LanesWrittenAndReadBackThroughALoop) {
    ASSERT_GT(Profile().subgroup_size, 5u);
    constexpr uint32_t kGroups = 2;
    for (const bool eliminate : {false, true}) {
        ComputeStage stage;
        Shader::BufferBinding binding{};
        binding.used_types = IR::Type::U32;
        binding.is_written = 1;
        stage.info.buffers.push_back(binding);
        EmitContextTest::ProgramBuilder p{stage.info};
        BuildLaneLoop(p);
        size_t reads = 0;
        if (eliminate) {
            Shader::Optimization::ReadLaneEliminationPass(p.program);
        }
        for (const IR::Block* block : p.program.blocks) {
            for (const IR::Inst& inst : *block) {
                reads += inst.GetOpcode() == IR::Opcode::ReadLane ? 1 : 0;
            }
        }
        EXPECT_EQ(reads, eliminate ? 0u : 4u);
        const std::vector<uint32_t> words = Emit(p.program, stage);
        const auto out = Run(words, stage,
                             {std::vector<uint32_t>(2 * kGroups * kCleanupLanes, 0xDEADBEEF)},
                             kGroups);
        ASSERT_EQ(out.size(), 1u);
        for (uint32_t group = 0; group < kGroups; ++group) {
            uint32_t s = group * 7 + 5, t = group + 100;
            for (int i = 0; i < 3; ++i) {
                s = s + t;
                t = t + t;
            }
            for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
                const uint32_t g = group * kCleanupLanes + lane;
                EXPECT_EQ(out[0][2 * g], s) << "lane 3, invocation " << g << ", eliminated "
                                            << eliminate;
                EXPECT_EQ(out[0][2 * g + 1], t) << "lane 5, invocation " << g << ", eliminated "
                                                << eliminate;
            }
        }
    }
}

// GCN's lane instructions with constant lanes, recompiled whole: the reads of written lanes are
// forwarded by read-lane elimination; the reads of v2, of an unwritten lane and of EXEC's first
// lane stay, and the wave64 lowering takes them from the 64-lane wave, as the console does.
// The lane writes name lanes of the wave too: lanes 2, 4, 6 and 7 of each wave, not of each
// host subgroup (lavapipe's 8 lanes).
TEST_F(CleanupRecompileTest, GcnLaneWritesAndReadsWithConstantLanes) {
    const uint32_t subgroup = Profile().subgroup_size;
    ASSERT_LT(subgroup, 64u) << "the host must split the wave to show the lowering";
    std::vector<uint32_t> in(kCleanupLanes);
    const auto x = [](uint32_t lane) { return lane * lane + 7; };
    for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
        in[lane] = x(lane);
    }
    size_t read_lanes = 0;
    const auto out =
        RunProgram("lane_constants", Profile(), 4, 32,
                   {in, std::vector<uint32_t>(8 * kCleanupLanes, 0xDEADBEEF)}, nullptr,
                   &read_lanes);
    EXPECT_EQ(read_lanes, 3u)
        << "the reads of v2's lane 5, of v3's unwritten lane 1 and of v2's first lane stay";
    ASSERT_EQ(out.size(), 2u);
    for (uint32_t lane = 0; lane < kCleanupLanes; ++lane) {
        const uint32_t wave = lane / 64 * 64;
        const uint32_t first = x(wave), fifth = x(wave + 5), sum = first + fifth;
        const uint32_t written[8] = {0, 0, first, 0, 3 * fifth, 0, fifth, sum};
        const uint32_t at = lane - wave;
        const bool was_written = at == 2 || at == 4 || at == 6 || at == 7;
        const uint32_t* rec = &out[1][8 * lane];
        EXPECT_EQ(rec[0], was_written ? written[at] : x(lane) + 1000) << "v3, lane " << lane;
        EXPECT_EQ(rec[1], fifth) << "lane 6 of v3, lane " << lane;
        EXPECT_EQ(rec[2], first) << "lane 2 of v3, lane " << lane;
        EXPECT_EQ(rec[3], x(wave + 1) + 1000) << "unwritten lane 1 of v3, lane " << lane;
        EXPECT_EQ(rec[4], sum) << "lane 7 of v3 past the write of lane 4, lane " << lane;
        EXPECT_EQ(rec[5], first) << "first lane of v2, lane " << lane;
        EXPECT_EQ(rec[6], fifth) << "lane 5 of v2, lane " << lane;
    }
}

// A 64-bit virtual register written on one path only, as the registers lowered from merged
// phis are left on the paths the structurizer adds: the second SSA rewrite reads it as an
// UndefU64 on the other path, which the backend emits as an undefined value (a recompile fuzz
// finding stopped there).
TEST_F(CleanupRecompileTest, A64BitRegisterUnwrittenOnAPathIsUndefinedThere) {
    ComputeStage stage;
    Shader::BufferBinding binding{};
    binding.used_types = IR::Type::U32;
    binding.is_written = 1;
    stage.info.buffers.push_back(binding);
    EmitContextTest::ProgramBuilder p{stage.info};
    IR::Block* const entry = p.Block();
    IR::Block* const then = p.Later();
    IR::Block* const merge = p.Later();
    IR::IREmitter ir{*entry};
    ir.Prologue();
    const IR::U32 lane = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
    const IR::U1 even = ir.IEqual(IR::U32{ir.BitwiseAnd(lane, ir.Imm32(1u))}, ir.Imm32(0u));
    ir.ConditionRef(even); // keeps the branch condition through the unused-code removal
    const IR::VirtualReg reg{0, IR::Type::U64};
    p.If(even, then, merge);
    p.Place(then);
    IR::IREmitter in_then{*then};
    in_then.SetVirtualRegister(
        reg, in_then.PackUint2x32(in_then.CompositeConstruct(lane, in_then.Imm32(0x1234u))));
    p.EndIf(merge);
    p.Place(merge);
    entry->AddBranch(then);
    entry->AddBranch(merge);
    then->AddBranch(merge);
    IR::IREmitter after{*merge};
    const IR::Value halves = after.UnpackUint2x32(IR::U64{after.GetVirtualRegister(reg)});
    const IR::U32 out{after.IMul(lane, after.Imm32(2u))};
    after.StoreBufferU32(1, after.Imm32(0u), out, IR::U32{after.CompositeExtract(halves, 0)}, {});
    after.StoreBufferU32(1, after.Imm32(0u), IR::U32{after.IAdd(out, after.Imm32(1u))},
                         IR::U32{after.CompositeExtract(halves, 1)}, {});
    after.Epilogue();
    p.Return();
    p.program.next_virtual_reg = 1;
    p.program.post_order_blocks = {merge, then, entry};
    Shader::Optimization::SsaRewritePass(p.program);
    Shader::Optimization::RemoveUnusedCodePass(p.program);
    size_t undefined = 0;
    for (const IR::Block* block : p.program.blocks) {
        for (const IR::Inst& inst : *block) {
            undefined += inst.GetOpcode() == IR::Opcode::UndefU64 ? 1 : 0;
        }
    }
    EXPECT_EQ(undefined, 1u);
    const std::vector<uint32_t> words = Emit(p.program, stage);
    const auto out_words =
        Run(words, stage, {std::vector<uint32_t>(2 * kCleanupLanes, 0xDEADBEEF)});
    ASSERT_EQ(out_words.size(), 1u);
    for (uint32_t lane_id = 0; lane_id < kCleanupLanes; lane_id += 2) {
        EXPECT_EQ(out_words[0][2 * lane_id], lane_id) << "lane " << lane_id;
        EXPECT_EQ(out_words[0][2 * lane_id + 1], 0x1234u) << "lane " << lane_id;
    }
}

} // namespace
} // namespace ShaderRunTest
