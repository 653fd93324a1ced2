// The tessellation pre-pass and the domain transform over hand-built IR, with the nine
// tessellation constants in guest memory below 2^40: the V# found in user data or behind a
// pointer, the region tags, the LDS reads become control-point and patch reads, and the stops
// (ambiguous V#, two region bases, zero strides) name the shader.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_recompiler/guest_window_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;

// Not a multiple of 16 and different from the input stride of 48, so rounding to attributes and a
// mix-up of the two strides both show in the expected numbers.
constexpr uint32_t kStride = 40; // output control point stride (dword 1)

// Holds the guest memory that the passes read the constants from: nine dwords at base_ + 0x100 and
// a pointer table at base_ + 0x200. TessProgram puts both addresses into its user data, so the
// layout here and the register numbers there must change together.
class TessConstantsPage : public ShaderRecompilerTest::GuestWindow {
protected:
    void SetUp() override {
        GuestWindow::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this test
        // the writes below could go to memory that was never set up.
        if (!HasFatalFailure()) {
            // Dword 0 is the input stride, dword 1 the output stride and dword 3 the output
            // region's base. The tests also use dword 5 as the base of the patch constants.
            SetConstants({48, kStride, 0, 0x300, 0, 0x900, 0, 0, 0});
        }
    }
    // Tests may call this again to replace the values from SetUp, as long as they do so before
    // TessProgram::Run reads them.
    void SetConstants(const std::array<uint32_t, 9>& constants) {
        std::copy(constants.begin(), constants.end(), reinterpret_cast<uint32_t*>(base_ + 0x100));
        // A table at 0x200 whose dword 6 holds the constants' address too.
        Put(reinterpret_cast<uint32_t*>(base_ + 0x200), 6, base_ + 0x100);
    }
public:
    // Splits an address into its low and high dword. The index counts dwords, so index 6 fills
    // bytes 24 to 31 and index + 1 must still be in range. It is public because TessProgram, which
    // does not derive from the fixture, uses it too.
    static void Put(uint32_t* words, uint32_t index, uint64_t address) {
        words[index] = static_cast<uint32_t>(address);
        words[index + 1] = static_cast<uint32_t>(address >> 32);
    }
};

// Blocks in a line; user data register 4 holds the constants' address, register 8 the table's.
struct TessProgram {
    // Sets up stage, user data and a chain of blocks; a test then appends instructions and calls
    // Run once. The BuiltProgram gets no edges, since the loop at the end links each block to the
    // next.
    TessProgram(SwStage stage, size_t blocks, uint64_t base)
        : p(blocks, {}), runtime{stage, stage == SwStage::TessellationEval
                                                      ? HwStage::Vertex
                                                      : HwStage::Hull} {
        p.info.sw_stage = stage;
        p.info.hw_stage = runtime.hw_stage;
        // The stop messages print this hash, which is why the death tests expect "Shader 0xd0d0".
        p.info.pgm_hash = 0xD0D0;
        TessConstantsPage::Put(user.data(), 4, base + 0x100);
        TessConstantsPage::Put(user.data(), 8, base + 0x200);
        p.info.user_data = user;
        runtime.tcs_info.num_output_cp = 3;
        for (size_t i = 1; i < blocks; ++i) {
            p.blocks[i - 1]->AddBranch(p.blocks[i]);
        }
    }
    IR::Value Append(Opcode op, std::initializer_list<IR::Value> args, size_t block = 0,
                     uint64_t flags = 0) {
        // Inserting before end() puts the instruction last in its block. Operands written as
        // nested Append calls are evaluated first and so stand ahead of their user.
        IR::Block& b = *p.blocks[block];
        return IR::Value{&*b.PrependNewInst(b.end(), op, args, flags)};
    }
    // A buffer store at instruction offset `offset` and voffset `voffset`; `factors` puts it in
    // the tessellation-factor buffer.
    void Store(Opcode op, uint32_t offset, uint32_t voffset, IR::Value data, bool factors = true) {
        // The third address component is what tells a factor store from an ordinary one: the
        // factor buffer's base attribute against a plain user data register.
        const IR::Value soffset =
            factors ? Append(Opcode::GetAttributeU32,
                             {IR::Value{IR::Attribute::TessFactorsBufferBase}, IR::Value{0u}})
                    : UserData(13);
        const IR::Value address = Append(Opcode::CompositeConstructU32x3,
                                         {IR::Value{0u}, IR::Value{voffset}, soffset});
        // The instruction offset travels in the flags, apart from the voffset in the address. The
        // two add up: offset 8 with voffset 4 is byte 12, factor 3.
        IR::BufferInstInfo info{};
        info.offset = offset;
        Append(op, {Append(Opcode::UndefU32x4, {}), address, data}, 0, info.Raw());
    }
    // The program's effects in order: patch and output writes, buffer and LDS stores.
    std::vector<std::string> Effects() const {
        // Opcodes that are not listed are skipped, but the original stores and LDS writes are
        // listed along with their replacements. One that a transform should have removed therefore
        // appears as an extra entry.
        std::vector<std::string> out;
        for (const IR::Block* block : p.blocks) {
            for (const IR::Inst& inst : block->Instructions()) {
                switch (inst.GetOpcode()) {
                case Opcode::SetPatch:
                case Opcode::SetTcsGenericAttribute:
                case Opcode::StoreBufferU32:
                case Opcode::StoreBufferU32x2:
                case Opcode::StoreBufferU32x4:
                case Opcode::WriteSharedU32:
                case Opcode::WriteSharedU64:
                    // IR::Value is built from a non-const pointer; Describe only reads through it.
                    out.push_back(Describe(IR::Value{const_cast<IR::Inst*>(&inst)}));
                    break;
                default:
                    break;
                }
            }
        }
        return out;
    }
    IR::Value UserData(uint32_t reg, size_t block = 0) {
        return Append(Opcode::GetUserData, {IR::Value{static_cast<IR::ScalarReg>(reg)}}, block);
    }
    // The V# in user data registers 4-7, or read through the table pointer in registers 8-9.
    IR::Value Sharp(bool through_table = false, size_t block = 0) {
        IR::Value first = UserData(4, block);
        if (through_table) {
            const IR::Value pointer = Append(Opcode::CompositeConstructU32x2,
                                             {UserData(8, block), UserData(9, block)}, block);
            // Dword 6 is where SetConstants puts the address in the table, so both routes reach
            // the same constants while the recorded location differs.
            first = Append(Opcode::ReadConst, {pointer, IR::Value{6u}}, block);
        }
        // The first word is the one that says where the constants are; the other three are plain
        // zeros.
        return Append(Opcode::CompositeConstructU32x4,
                      {first, IR::Value{0u}, IR::Value{0u}, IR::Value{0u}}, block);
    }
    IR::Value Constant(uint32_t dword, size_t block = 0, bool through_table = false) {
        // Each call builds a new V#. Two calls by the same route thus give separate instructions
        // with one location, which the pre-pass has to accept as the same V#.
        return Append(Opcode::ReadConstBuffer,
                      {Sharp(through_table, block), IR::Value{dword}}, block);
    }
    IR::Value Add(IR::Value a, IR::Value b, size_t block = 0) {
        return Append(Opcode::IAdd32, {a, b}, block);
    }
    // A load kept alive by a register write; its results are what the test reads back.
    void Load(IR::Value address, bool wide = false, size_t block = 0) {
        const IR::Value load =
            Append(wide ? Opcode::LoadSharedU64 : Opcode::LoadSharedU32, {address}, block);
        // The count of kept values serves as the register number, so successive loads write
        // different registers.
        const uint32_t reg = static_cast<uint32_t>(kept.size());
        // What is stored is the register write and not the load. The passes replace the load, and
        // the write's operand 1 then leads to the replacement.
        kept.push_back(Append(Opcode::SetVectorRegister,
                              {IR::Value{static_cast<IR::VectorReg>(reg)}, load}, block)
                           .InstPtr());
    }
    // The order matters: the pre-pass records the strides and tags the LDS accesses, and the
    // transform for the stage comes after it. Passing false stops after the pre-pass so that a
    // test can look at those results on loads that are still there.
    void Run(bool transform = true) {
        p.Finish();
        Optimization::TessellationPreprocess(p.program, runtime);
        if (!transform) {
        } else if (p.info.sw_stage == SwStage::TessellationEval) {
            Optimization::DomainShaderTransform(p.program, runtime);
        } else {
            Optimization::HullShaderTransform(p.program, runtime);
        }
        // Folds arithmetic on known numbers, so an expected text can say 2 for a control point in
        // place of the division it came from.
        Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    }

    // Prints a value as nested text by following its operands. A shared operand is printed once
    // per use, and a phi that reaches itself would recurse without end, so this suits the
    // straight-line programs built here.
    static std::string Describe(const IR::Value& value) {
        // Attributes and patches are handled before the immediate case, which reads its value as a
        // U32.
        if (value.Type() == IR::Type::Attribute) {
            return IR::NameOf(value.Attribute());
        }
        if (value.Type() == IR::Type::Patch) {
            return IR::NameOf(value.Patch());
        }
        if (value.IsImmediate()) {
            return fmt::format("{}", value.U32());
        }
        const IR::Inst* inst = value.InstPtr();
        std::string text{IR::NameOf(inst->GetOpcode())};
        text += '(';
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            text += (i ? ", " : "") + Describe(inst->Arg(i));
        }
        return text + ')';
    }
    std::vector<std::string> Kept() const {
        std::vector<std::string> out;
        for (const IR::Inst* inst : kept) {
            // Operand 1 is the value written to the register, which after Run is whatever took the
            // load's place.
            out.push_back(Describe(inst->Arg(1)));
        }
        return out;
    }

    BuiltProgram p;
    RuntimeInfo runtime;
    // Zero unless the constructor sets it, and large enough for the highest register the tests
    // read, 14.
    std::array<uint32_t, 16> user{};
    std::vector<IR::Inst*> kept;
};

// The control point is passed as text because it may be a whole expression. The bit cast is there
// because the attribute is a float while the replaced load gave a U32.
std::string Tess(const std::string& cp, uint32_t attribute, uint32_t component) {
    return fmt::format("BitCastU32F32(GetTessGenericAttribute({}, {}, {}))", cp, attribute,
                       component);
}

// Offsets count from the region's base, so 0x300 never shows in a result. The offset divided by
// the stride gives the control point, the remainder divided by 16 the attribute, and what is left
// divided by 4 the component.
TEST_F(TessConstantsPage, DomainReadsBecomeControlPointAndPatchReads) {
    struct Case {
        // Cases hold plain function pointers, so their lambdas cannot capture anything; the
        // program arrives as the argument.
        const char* name;
        // Builds the loads on the program; `base` is the region base read (dword 3 or 5).
        void (*build)(TessProgram& t);
        // One text per Load call, in the order of the calls.
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"2 x stride + 20: control point 2, attribute 1, component 1",
         [](TessProgram& t) {
             // 2 x 40 + 20 = 100: control point 100 / 40 = 2, remainder 20, hence attribute 1 and
             // 4 bytes into it, component 1.
             const IR::Value times = t.Append(Opcode::IMul32, {IR::Value{2u}, t.Constant(1)});
             t.Load(t.Add(t.Add(times, t.Constant(3)), IR::Value{20u}));
         },
         {Tess("2", 1, 1)}},
        {"a control point index from a register: the stride multiple is stripped",
         [](TessProgram& t) {
             // PrimitiveId serves as a number unknown until run time. The control point therefore
             // stays an expression, while attribute and component still come out as numbers: 36 =
             // 2 x 16 + 4.
             const IR::Value cp = t.Append(Opcode::GetAttributeU32,
                                           {IR::Value{IR::Attribute::PrimitiveId}, IR::Value{0u}});
             const IR::Value times = t.Append(Opcode::IMul32, {cp, t.Constant(1)});
             t.Load(t.Add(t.Add(t.Constant(3), times), IR::Value{36u}));
         },
         {Tess("UDiv32(IAdd32(IMul32(GetAttributeU32(PrimitiveId, 0), 40), 36), 40)", 2, 1)}},
        {"a 64-bit read at 16: components 0 and 1 of attribute 1",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(3), IR::Value{16u}), true); },
         {"PackUint2x32(CompositeConstructU32x2(" + Tess("0", 1, 0) + ", " + Tess("0", 1, 1) +
          "))"}},
        {"dword 2 also bases output control points",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(2), IR::Value{84u})); },
         {Tess("2", 0, 1)}},
        {"patch constants at 8: slot 8, and 8 and 9 for a 64-bit read",
         [](TessProgram& t) {
             // Byte 8 is dword 2 of the patch constants, hence Component2; the wide read takes the
             // next dword as well, Component3.
             t.Load(t.Add(t.Constant(5), IR::Value{8u}));
             t.Load(t.Add(t.Constant(5), IR::Value{8u}), true);
         },
         {"BitCastU32F32(GetPatch(Component2))",
          "PackUint2x32(CompositeConstructU32x2(BitCastU32F32(GetPatch(Component2)), "
          "BitCastU32F32(GetPatch(Component3))))"}},
        // Each level doubles the paths from the base to the load: 2^40 without the walk's
        // memory, and a second tag would read as the patch region.
        {"an address reached along many paths: one tag",
         [](TessProgram& t) {
             IR::Value x = t.Constant(3);
             for (int i = 0; i < 40; ++i) {
                 x = t.Add(x, x);
             }
             t.Load(t.Add(x, IR::Value{4u}));
         },
         {Tess("0", 0, 1)}},
        {"the V# behind a pointer in user data",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(3, 0, true), IR::Value{4u})); },
         {Tess("0", 0, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new program for each case, because Run rewrites the IR and the runtime info.
        TessProgram t(SwStage::TessellationEval, 1, base_);
        c.build(t);
        t.Run();
        EXPECT_EQ(t.Kept(), c.kept);
        EXPECT_EQ(t.runtime.tes_info.output_cp_stride, kStride);
        // It is not enough that the results were replaced: no LDS load may stay in the block
        // either.
        for (const IR::Inst& inst : t.p.blocks[0]->Instructions()) {
            EXPECT_NE(inst.GetOpcode(), Opcode::LoadSharedU32);
            EXPECT_NE(inst.GetOpcode(), Opcode::LoadSharedU64);
        }
    }
}

// Runs the pre-pass without the transform and checks what it leaves behind: the V# location, the
// strides, the region tag, and the values put in place of constant reads and packed hull fields.
TEST_F(TessConstantsPage, PreprocessRecordsTheLocationAndTheControlStageStrides) {
    TessProgram t(SwStage::TessellationControl, 1, base_);
    t.Load(t.Add(t.Constant(3, 0, true), IR::Value{4u}));
    const IR::Value packed =
        t.Append(Opcode::GetAttributeU32,
                 {IR::Value{IR::Attribute::PackedHullInvocationInfo}, IR::Value{0u}});
    // Bits 8 to 12 of the packed info become the invocation id, and bits 0 to 7, extracted next,
    // become 0. Registers 7 to 9 keep these writes apart from the load's register 0.
    t.kept.push_back(t.Append(Opcode::SetVectorRegister,
                              {IR::Value{static_cast<IR::VectorReg>(7)},
                               t.Append(Opcode::BitFieldUExtract,
                                        {packed, IR::Value{8u}, IR::Value{5u}})})
                         .InstPtr());
    t.kept.push_back(t.Append(Opcode::SetVectorRegister,
                              {IR::Value{static_cast<IR::VectorReg>(8)},
                               t.Append(Opcode::BitFieldUExtract,
                                        {packed, IR::Value{0u}, IR::Value{8u}})})
                         .InstPtr());
    t.kept.push_back(t.Append(Opcode::SetVectorRegister,
                              {IR::Value{static_cast<IR::VectorReg>(9)},
                               t.Constant(0, 0, true)})
                         .InstPtr());
    t.Run(false);
    // The pair names the route and not the address: the pointer starts at user data register 8,
    // and the V# sits at dword 6 behind it.
    EXPECT_EQ(t.p.info.tess_constants_table, 8u);
    EXPECT_EQ(t.p.info.tess_constants_location, 6);
    EXPECT_EQ(t.runtime.tcs_info.input_cp_stride, 48u);
    EXPECT_EQ(t.runtime.tcs_info.output_cp_stride, kStride);
    EXPECT_EQ(t.runtime.tcs_info.output_base, 0x300u);
    EXPECT_EQ(t.p.blocks[0]->Instructions().front().GetOpcode(), Opcode::GetUserData);
    const std::vector<std::string> kept = t.Kept();
    // Stops the test here if the count is off, because the lines below index into the vector.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[1], "GetAttributeU32(InvocationId, 0)");
    EXPECT_EQ(kept[2], "0");
    EXPECT_EQ(kept[3], "48") << "the input stride, as read";
    // Flags 1 on the output-control-point load.
    for (const IR::Inst& inst : t.p.blocks[0]->Instructions()) {
        if (inst.GetOpcode() == Opcode::LoadSharedU32) {
            // Tag 1 stands for an address based on dword 3. The death test with both bases expects
            // 3, so the tags combine as bits.
            EXPECT_EQ(inst.Flags(), 1u);
            EXPECT_EQ(Optimization::GetAttributeRegionKind(inst, t.p.info, t.runtime),
                      Optimization::AttributeRegion::OutputCP);
        }
    }
}

// Calls StripStrideMultiples directly, without Run, on a sum that mixes multiples of the stride
// with terms that have to survive.
TEST_F(TessConstantsPage, StripStrideMultiplesKeepsOtherTerms) {
    TessProgram t(SwStage::TessellationEval, 1, base_);
    const IR::Value v = t.Append(Opcode::GetAttributeU32,
                                 {IR::Value{IR::Attribute::PrimitiveId}, IR::Value{0u}});
    const IR::Value times = t.Append(Opcode::IMul32, {v, IR::Value{kStride}});
    // Taking the low 24 bits of a product still counts as a stride multiple, so this whole term
    // becomes 0.
    const IR::Value extract =
        t.Append(Opcode::BitFieldUExtract, {times, IR::Value{0u}, IR::Value{24u}});
    const IR::Value other_multiple = IR::Value{2 * kStride}; // not taken as a multiple
    // The sum is (extract + v) + (40 + 80). The extract and the 40 drop to 0, v stays, and 0 + 80
    // folds to 80, which gives the text expected below.
    const IR::Value address = t.Add(t.Add(extract, v), t.Add(IR::Value{kStride}, other_multiple));
    IR::IREmitter ir{*t.p.blocks[0]};
    EXPECT_EQ(
        TessProgram::Describe(Optimization::StripStrideMultiples(ir, IR::U32{address}, kStride)),
        "IAdd32(IAdd32(0, GetAttributeU32(PrimitiveId, 0)), 80)");
    EXPECT_EQ(TessProgram::Describe(Optimization::StripStrideMultiples(ir, IR::U32{v}, kStride)),
              "GetAttributeU32(PrimitiveId, 0)")
        << "no multiple: the address itself";
}

using TessConstantsPageDeathTest = TessConstantsPage;

// Each case makes the passes stop and matches part of the message. The DeathTest suffix makes
// GoogleTest run this suite ahead of the ordinary ones.
TEST_F(TessConstantsPageDeathTest, StopsNameTheShader) {
    struct Case {
        const char* name;
        void (*build)(TessProgram& t);
        // Given per case because a stride of 0 is itself one of the reasons to stop.
        std::array<uint32_t, 9> constants;
        const char* message;
    };
    constexpr std::array<uint32_t, 9> kGood{48, kStride, 0, 0x300, 0, 0x900, 0, 0, 0};
    // For the patch limit, a 64-bit read at byte 476 covers dwords 119 and 120. The first is the
    // last one allowed, so it is the second half, at byte 480, that stops.
    const Case cases[] = {
        {"an address on both region bases: flags 3",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(3), t.Constant(5))); }, kGood,
         "Shader 0xd0d0: LDS region tag 3"},
        {"two V# locations",
         [](TessProgram& t) {
             // Both routes end at the same address, yet the pass stops: what has to be unique is
             // the location of the V#, not the memory it points to.
             t.Load(t.Add(t.Constant(3, 0), IR::Value{4u}), false, 0);
             t.Load(t.Add(t.Constant(3, 1, true), IR::Value{4u}), false, 1);
         },
         kGood, "Shader 0xd0d0: TessConstants V# is ambiguous"},
        {"no LDS access on the constants",
         [](TessProgram& t) { t.Load(IR::Value{16u}); }, kGood,
         "Shader 0xd0d0: no LDS address uses the tessellation constants"},
        {"an output stride of 0",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(3), IR::Value{4u})); },
         {48, 0, 0, 0x300, 0, 0x900, 0, 0, 0},
         "Shader 0xd0d0: the tessellation constants give an output control point stride of 0"},
        {"a constant read with a dynamic index",
         [](TessProgram& t) {
             // This ordinary load lets the pre-pass find the constants, so that the stop comes
             // from the dynamic index and not from a missing LDS access.
             t.Load(t.Add(t.Constant(3), IR::Value{4u}));
             t.Append(Opcode::ReadConstBuffer, {t.Sharp(), t.UserData(12)});
         },
         kGood, "Shader 0xd0d0: Tessellation constant read with dynamic index"},
        {"an input control point read in the evaluation stage",
         [](TessProgram& t) {
             t.Load(t.Add(t.Constant(3), IR::Value{4u}));
             // An address with no region base counts as the input control points, which the
             // evaluation stage has no use for.
             t.Load(IR::Value{16u});
         },
         kGood, "Shader 0xd0d0: an evaluation-stage LDS read outside"},
        {"one LDS address through a phi from region bases 3 and 5",
         [](TessProgram& t) {
             // Here each phi operand lies in one region, unlike the first case, where a single sum
             // holds both bases. That is why the message is a different one.
             const IR::Value output = t.Add(t.Constant(3), IR::Value{4u});
             const IR::Value patch = t.Add(t.Constant(5), IR::Value{4u});
             IR::Block& join = *t.p.blocks[1];
             IR::Inst* const phi = &*join.PrependNewInst(join.begin(), Opcode::Phi, {},
                                                          static_cast<uint64_t>(IR::Type::U32));
             // The blocks form a line, so block 0 is the sole predecessor and supplies both
             // operands.
             phi->AddPhiOperand(t.p.blocks[0], output);
             phi->AddPhiOperand(t.p.blocks[0], patch);
             t.Load(IR::Value{phi}, false, 1);
         },
         kGood, "LDS instruction LoadSharedU32 accesses ambiguous attribute type"},
        {"a patch constant past the host's 120 components (the second dword of a 64-bit read)",
         [](TessProgram& t) { t.Load(t.Add(t.Constant(5), IR::Value{476u}), true); }, kGood,
         "Shader 0xd0d0: patch constant at LDS byte 480 beyond the 120 components the host "
         "passes"},
        {"a V# of another shape",
         [](TessProgram& t) {
             // The first word is a literal, neither a user data register nor a read through a
             // pointer, so there is no location to record.
             const IR::Value sharp = t.Append(
                 Opcode::CompositeConstructU32x4,
                 {IR::Value{1u}, IR::Value{0u}, IR::Value{0u}, IR::Value{0u}});
             t.Load(t.Append(Opcode::ReadConstBuffer, {sharp, IR::Value{3u}}));
         },
         kGood, "Shader 0xd0d0: Failed to match tess constant sharp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before EXPECT_DEATH, so the values are already in guest memory when the dying
        // statement runs.
        SetConstants(c.constants);
        // The statement runs in a child process, and the message is a regular expression that may
        // match any part of its error output. Two blocks are built because some cases place
        // instructions in block 1.
        EXPECT_DEATH(
            {
                TessProgram t(SwStage::TessellationEval, 2, base_);
                c.build(t);
                t.Run();
            },
            c.message);
    }
}

TEST_F(TessConstantsPageDeathTest, ControlStageInputStrideOfZeroStops) {
    // The output stride stays valid and the program reads no input control point, so the zero in
    // dword 0 alone has to trigger the stop.
    SetConstants({0, kStride, 0, 0x300, 0, 0x900, 0, 0, 0});
    EXPECT_DEATH(
        {
            TessProgram t(SwStage::TessellationControl, 1, base_);
            t.Load(t.Add(t.Constant(3), IR::Value{4u}));
            t.Run();
        },
        "Shader 0xd0d0: the tessellation constants give an input control point stride of 0");
}

// The expected text of a write to a tessellation level or patch constant, with the value already
// in its float form.
std::string Factor(const char* slot, const std::string& value) {
    return fmt::format("SetPatch({}, {})", slot, value);
}

// Compares the complete ordered list of effects and the load results, so a store that is left
// over, lost or moved fails the case.
TEST_F(TessConstantsPage, HullAccessesBecomeOutputsPatchesAndLevels) {
    struct Case {
        const char* name;
        // The domain decides which level a factor index means: index 3 is the bottom edge for
        // quads but the interior level for triangles.
        TessType domain;
        void (*build)(TessProgram& t);
        std::vector<std::string> effects; // after the LDS write that finds the constants
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"quads: a x4 store at 0 and a x2 store at 16 write all six levels", TessType::Quads,
         [](TessProgram& t) {
             // The cast to U32 and the pass's cast back to float cancel out, which is why the
             // expected text is a bare UndefF32().
             const IR::Value f = t.Append(Opcode::UndefF32, {});
             const IR::Value u = t.Append(Opcode::BitCastU32F32, {f});
             // The fourth component differs from the other three, so a wrong component order would
             // put the user data value on another level than the bottom one.
             t.Store(Opcode::StoreBufferU32x4, 0, 0,
                     t.Append(Opcode::CompositeConstructU32x4, {u, u, u, t.UserData(12)}));
             t.Store(Opcode::StoreBufferU32x2, 16, 0,
                     t.Append(Opcode::CompositeConstructU32x2, {u, u}));
         },
         {Factor("TessellationLodLeft", "UndefF32()"), Factor("TessellationLodTop", "UndefF32()"),
          Factor("TessellationLodRight", "UndefF32()"),
          Factor("TessellationLodBottom", "BitCastF32U32(GetUserData(12))"),
          Factor("TessellationLodInteriorU", "UndefF32()"),
          Factor("TessellationLodInteriorV", "UndefF32()")},
         {}},
        {"triangles: the factor at byte 12 (offset 8 + voffset 4) is the interior level",
         TessType::Triangles,
         [](TessProgram& t) { t.Store(Opcode::StoreBufferU32, 8, 4, t.UserData(12)); },
         {Factor("TessellationLodInteriorU", "BitCastF32U32(GetUserData(12))")},
         {}},
        {"a store outside the factor buffer stays", TessType::Quads,
         [](TessProgram& t) { t.Store(Opcode::StoreBufferU32, 0, 4, t.UserData(12), false); },
         {"StoreBufferU32(UndefU32x4(), CompositeConstructU32x3(0, 4, GetUserData(13)), "
          "GetUserData(12))"},
         {}},
        {"a 64-bit output write at 32: components 0 and 1 of attribute 2", TessType::Quads,
         [](TessProgram& t) {
             // 32 / 16 = 2 gives the attribute, and the two dwords become components 0 and 1. The
             // resulting write names no control point.
             t.Append(Opcode::WriteSharedU64,
                      {t.Add(t.Constant(3), IR::Value{32u}), t.Append(Opcode::UndefU64, {})});
         },
         {"SetTcsGenericAttribute(BitCastF32U32(CompositeExtractU32x2(UnpackUint2x32("
          "UndefU64()), 0)), 2, 0)",
          "SetTcsGenericAttribute(BitCastF32U32(CompositeExtractU32x2(UnpackUint2x32("
          "UndefU64()), 1)), 2, 1)"},
         {}},
        {"reads: an own output, and an input control point of the 48-byte input stride",
         TessType::Quads,
         [](TessProgram& t) {
             t.Load(t.Add(t.Constant(3), IR::Value{84u}));
             // With no region base this is an input read: 100 = 2 x 48 + 4, control point 2,
             // attribute 0, component 1. Dividing by the output stride of 40 would leave 20 and
             // give attribute 1.
             t.Load(IR::Value{100u});
         },
         {},
         {"BitCastU32F32(ReadTcsGenericOuputAttribute(2, 0, 1))",
          "BitCastU32F32(GetTessGenericAttribute(2, 0, 1))"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TessProgram t(SwStage::TessellationControl, 1, base_);
        t.runtime.tcs_info.tess_type = c.domain;
        // Finds the constants: a patch-constant write at 4, slot 7.
        t.Append(Opcode::WriteSharedU32, {t.Add(t.Constant(5), IR::Value{4u}), t.UserData(11)});
        c.build(t);
        t.Run();
        // Byte 4 is dword 1 of the patch constants, hence Component1, and it comes first because
        // the write was appended before the case's own code.
        std::vector<std::string> want{"SetPatch(Component1, BitCastF32U32(GetUserData(11)))"};
        want.insert(want.end(), c.effects.begin(), c.effects.end());
        EXPECT_EQ(t.Effects(), want);
        EXPECT_EQ(t.Kept(), c.kept);
    }
}

TEST_F(TessConstantsPage, PassThroughHullCopiesEveryInputAttribute) {
    // Both strides are equal and dword 3 is 0. The program itself writes no control point outputs,
    // so the copies expected below have to come from the pass.
    SetConstants({kStride, kStride, 0, 0, 0, 0x900, 0, 0, 0});
    TessProgram t(SwStage::TessellationControl, 1, base_);
    t.runtime.tcs_info.num_output_cp = 1;
    // The Prologue and one filler instruction take positions 0 and 1, which makes the place where
    // the copies are inserted visible.
    t.Append(Opcode::Prologue, {});
    t.Append(Opcode::UndefU32, {});
    // In this layout the region on dword 3 holds the patch constants.
    t.Append(Opcode::WriteSharedU32, {t.Add(t.Constant(3), IR::Value{4u}), t.UserData(11)});
    t.Run();
    std::vector<std::string> want;
    // The third attribute is covered only up to byte 39, yet its four components are copied too,
    // giving 3 x 4 = 12 writes. Each reads the control point with the invocation's own id.
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            want.push_back(fmt::format("SetTcsGenericAttribute(GetTessGenericAttribute("
                                       "GetAttributeU32(InvocationId, 0), {0}, {1}), {0}, {1})",
                                       i, j));
        }
    }
    // The program's own write follows the copies, as they are inserted ahead of it.
    want.push_back("SetPatch(Component1, BitCastF32U32(GetUserData(11)))");
    EXPECT_EQ(t.Effects(), want) << "ceil(40 / 16) attributes, right after the prologue's next";
    const auto& list = t.p.blocks[0]->Instructions();
    // Position 2 holds the read of the invocation id, the first instruction the copies need.
    EXPECT_EQ(std::next(list.begin(), 2)->GetOpcode(), Opcode::GetAttributeU32);
}

TEST_F(TessConstantsPageDeathTest, HullStopsNameTheCase) {
    struct Case {
        const char* name;
        TessType domain;
        void (*build)(TessProgram& t);
        const char* message;
    };
    // The factor index is the byte offset divided by 4. Byte 16 is index 4, past the triangle
    // range 0 to 3, and byte 8 is index 2, past the isoline range 0 to 1. The messages print the
    // domain as a number.
    const Case cases[] = {
        {"a triangle factor at byte 16", TessType::Triangles,
         [](TessProgram& t) { t.Store(Opcode::StoreBufferU32, 16, 0, t.UserData(12)); },
         "Shader 0xd0d0: tessellation factor 4 beyond the 4 of domain 1"},
        {"an isoline factor at byte 8", TessType::Isolines,
         [](TessProgram& t) { t.Store(Opcode::StoreBufferU32, 8, 0, t.UserData(12)); },
         "Shader 0xd0d0: tessellation factor 2 beyond the 2 of domain 0"},
        {"a factor store with a register voffset", TessType::Quads,
         [](TessProgram& t) {
             // Built by hand because Store takes an immediate voffset. With a register there, the
             // factor index cannot be known.
             const IR::Value base = t.Append(
                 Opcode::GetAttributeU32,
                 {IR::Value{IR::Attribute::TessFactorsBufferBase}, IR::Value{0u}});
             const IR::Value address = t.Append(Opcode::CompositeConstructU32x3,
                                                {IR::Value{0u}, t.UserData(14), base});
             t.Append(Opcode::StoreBufferU32,
                      {t.Append(Opcode::UndefU32x4, {}), address, t.UserData(12)});
         },
         "unhandled pattern in tess factor store"},
        {"a patch-constant read", TessType::Quads,
         [](TessProgram& t) { t.Load(t.Add(t.Constant(5), IR::Value{8u})); },
         "Unhandled read of patchconst attribute in hull shader"},
        {"a patch-constant write past the host's 120 components", TessType::Quads,
         [](TessProgram& t) {
             // 484 / 4 = 121, while the highest component that fits is 119, at byte 476.
             t.Append(Opcode::WriteSharedU32,
                      {t.Add(t.Constant(5), IR::Value{484u}), t.UserData(12)});
         },
         "Shader 0xd0d0: patch constant at LDS byte 484 beyond the 120 components"},
        {"an input control point write", TessType::Quads,
         [](TessProgram& t) {
             // Byte 16 without a region base lies in the input control points, which the hull
             // stage may read but not write.
             t.Append(Opcode::WriteSharedU32, {IR::Value{16u}, t.UserData(12)});
         },
         "Shader 0xd0d0: a hull-stage LDS write to the input control points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output write at the start lets the pre-pass find the constants, so the stop that is
        // matched belongs to the case and not to the set-up.
        EXPECT_DEATH(
            {
                TessProgram t(SwStage::TessellationControl, 1, base_);
                t.runtime.tcs_info.tess_type = c.domain;
                t.Append(Opcode::WriteSharedU32,
                         {t.Add(t.Constant(3), IR::Value{4u}), t.UserData(11)});
                c.build(t);
                t.Run();
            },
            c.message);
    }
}

} // namespace
} // namespace Shader::Test
