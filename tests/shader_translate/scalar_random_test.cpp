// Seeded random scalar programs: every translated scalar ALU opcode with random registers,
// special registers, inline constants and literals in the positions that accept them. Each
// program must translate without a report, be well typed and run on the one-lane evaluator.
#include <random>
#include "ir_eval.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;

// The operand widths of one opcode, from which the generator picks operands that fit. A width of 0
// leaves that position of the instruction unset.
struct Shape {
    Op op;
    int src0; // 0 none, 32 or 64 bits
    int src1;
    int dst;
};

// Widths differ inside a row where the opcode mixes them: LSHL_B64 shifts a 64-bit value by a
// 32-bit amount, and BITSET1_B64 takes a 32-bit bit number for a 64-bit destination. SOPK rows
// have no source because the immediate sits in the control word; the CMPK rows name the register
// they compare as dst. SOPC rows have dst 0, as their result goes to SCC.
constexpr Shape kShapes[] = {
    {Op::S_ADD_U32, 32, 32, 32},      {Op::S_SUB_U32, 32, 32, 32},
    {Op::S_ADD_I32, 32, 32, 32},      {Op::S_SUB_I32, 32, 32, 32},
    {Op::S_ADDC_U32, 32, 32, 32},     {Op::S_SUBB_U32, 32, 32, 32},
    {Op::S_MIN_I32, 32, 32, 32},      {Op::S_MAX_U32, 32, 32, 32},
    {Op::S_CSELECT_B32, 32, 32, 32},  {Op::S_CSELECT_B64, 64, 64, 64},
    {Op::S_AND_B32, 32, 32, 32},      {Op::S_ANDN2_B32, 32, 32, 32},
    {Op::S_NAND_B32, 32, 32, 32},     {Op::S_OR_B32, 32, 32, 32},
    {Op::S_XOR_B32, 32, 32, 32},      {Op::S_AND_B64, 64, 64, 64},
    {Op::S_ANDN2_B64, 64, 64, 64},    {Op::S_NAND_B64, 64, 64, 64},
    {Op::S_OR_B64, 64, 64, 64},       {Op::S_ORN2_B64, 64, 64, 64},
    {Op::S_NOR_B64, 64, 64, 64},      {Op::S_XOR_B64, 64, 64, 64},
    {Op::S_XNOR_B64, 64, 64, 64},     {Op::S_LSHL_B32, 32, 32, 32},
    {Op::S_LSHR_B32, 32, 32, 32},     {Op::S_ASHR_I32, 32, 32, 32},
    {Op::S_LSHL_B64, 64, 32, 64},     {Op::S_ASHR_I64, 64, 32, 64},
    {Op::S_BFM_B32, 32, 32, 32},      {Op::S_MUL_I32, 32, 32, 32},
    {Op::S_BFE_U32, 32, 32, 32},      {Op::S_BFE_I32, 32, 32, 32},
    {Op::S_ABSDIFF_I32, 32, 32, 32},  {Op::S_MOV_B32, 32, 0, 32},
    {Op::S_MOV_B64, 64, 0, 64},       {Op::S_NOT_B32, 32, 0, 32},
    {Op::S_NOT_B64, 64, 0, 64},       {Op::S_BREV_B32, 32, 0, 32},
    {Op::S_BCNT1_I32_B32, 32, 0, 32}, {Op::S_BCNT1_I32_B64, 64, 0, 32},
    {Op::S_FF1_I32_B32, 32, 0, 32},   {Op::S_FF1_I32_B64, 64, 0, 32},
    {Op::S_FLBIT_I32_B32, 32, 0, 32}, {Op::S_FLBIT_I32_B64, 64, 0, 32},
    {Op::S_BITSET0_B32, 32, 0, 32},   {Op::S_BITSET1_B64, 32, 0, 64},
    {Op::S_AND_SAVEEXEC_B64, 64, 0, 64}, {Op::S_ORN2_SAVEEXEC_B64, 64, 0, 64},
    {Op::S_ABS_I32, 32, 0, 32},       {Op::S_MOVK_I32, 0, 0, 32},
    {Op::S_CMOVK_I32, 0, 0, 32},      {Op::S_CMPK_LT_U32, 0, 0, 32},
    {Op::S_CMPK_GE_I32, 0, 0, 32},    {Op::S_ADDK_I32, 0, 0, 32},
    {Op::S_MULK_I32, 0, 0, 32},       {Op::S_CMP_EQ_U32, 32, 32, 0},
    {Op::S_CMP_LT_I32, 32, 32, 0},    {Op::S_CMP_GE_U32, 32, 32, 0},
    {Op::S_BITCMP0_B32, 32, 32, 0},   {Op::S_BITCMP1_B64, 64, 32, 0},
};

// Draws operands from one random stream, so a seed stands for one program and a failing seed can
// be run again. The mt19937 sequence is fixed by the standard, but the mapping done by
// uniform_int_distribution is not, so another standard library may build other programs from the
// same seed.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng{seed} {}

    uint32_t Below(uint32_t n) {
        // n must be at least 1: with 0 the upper bound wraps to 0xFFFFFFFF.
        return std::uniform_int_distribution<uint32_t>{0, n - 1}(rng);
    }

    GcnOperand Source(int bits) {
        // The first six cases are valid at both widths. Cases 6 to 8 name single 32-bit values,
        // such as M0, SCC or the high half of VCC, and are drawn for 32-bit positions alone.
        switch (Below(bits == 32 ? 9 : 6)) {
        case 0:
        case 1:
        case 2:
            // An even number from 0 to 98, so that a 64-bit operand is an aligned pair ending at
            // s99 at the latest.
            return S(Below(50) * 2);
        case 3:
            // Below(81) gives 0 to 80, which moves to -16 to 64, the full range Int can encode.
            return Int(static_cast<int32_t>(Below(81)) - 16);
        case 4:
            return Lit(static_cast<uint32_t>(rng()));
        case 5:
            return Special(Below(2) ? Kind::VccLo : Kind::ExecLo);
        case 6:
            return Special(Kind::FloatMinusFour);
        case 7:
            return Special(Below(2) ? Kind::M0 : Kind::VccHi);
        default:
            return Special(Below(2) ? Kind::Scc : Kind::ExecHi);
        }
    }

    GcnOperand Destination(int bits) {
        switch (Below(6)) {
        case 0:
            // A 32-bit result can land in M0 and a 64-bit one in EXEC, so later instructions of
            // the same program may run under a changed mask.
            return bits == 32 ? Special(Kind::M0) : Special(Kind::ExecLo);
        case 1:
            return Special(Kind::VccLo);
        default:
            return S(Below(50) * 2);
        }
    }

    std::mt19937 rng;
};

TEST(ScalarRandom, ProgramsTranslateTypeCheckAndRun) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        IR::Pools pools;
        Info info;
        const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
        const Profile profile;
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        Translator t{info, runtime_info, profile};
        // TranslateInstruction appends through this emitter, so it has to point at the block
        // before the first instruction.
        t.ir = IR::IREmitter{*block};
        Generator gen{seed};
        for (int i = 0; i < 24; ++i) {
            const Shape& shape = kShapes[gen.Below(std::size(kShapes))];
            // The 16 random control bits serve as the SOPK immediate; the other opcodes get them
            // as well. The operand lists are empty here because the positions are filled by index
            // below, so both operand counts stay 0.
            GcnInstruction inst = Make(shape.op, {}, {}, gen.Below(0x10000));
            if (shape.src0) {
                // The draws are separate statements, which fixes their order; as arguments of one
                // call they could be evaluated in either order and a seed would no longer name one
                // program.
                inst.src[0] = gen.Source(shape.src0);
            }
            if (shape.src1) {
                inst.src[1] = gen.Source(shape.src1);
            }
            if (shape.dst) {
                inst.dst[0] = gen.Destination(shape.dst);
            }
            t.TranslateInstruction(inst);
        }
        EXPECT_FALSE(info.translation_failed) << "seed " << seed;
        const std::string text = IR::DumpBlock(*block);
        // The dump is searched for this phrase, and the whole text is printed on failure because
        // the program exists nowhere else.
        EXPECT_EQ(text.find("type error"), std::string::npos) << "seed " << seed << "\n" << text;
        LaneState state;
        for (uint32_t r = 0; r < state.sgpr.size(); ++r) {
            // Register contents come from the same stream after the program is complete, so they
            // too follow from the seed.
            state.sgpr[r] = static_cast<uint32_t>(gen.rng());
        }
        // No result is compared; this step asks that the evaluator can run whatever was generated.
        IrEvaluator{state}.Run(*block);
        pools.ReleaseContents();
    }
}

} // namespace
} // namespace Shader::Test
