// Resource discovery and buffer resource patching on emitter-built programs: the descriptor
// patterns recognised and refused, binding identity and accumulation, the address forms (folded
// to numbers with immediate operands), the global-data-share rewrite and the list limit.
#include <functional>
#include <gtest/gtest.h>
#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/sharp_readers.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using Optimization::DiscoveredUseList;

// A one-block program that the tests fill through ir and then hand to discovery. Emit everything
// before calling Discover, because it calls Finish ahead of the pass. The records it returns point
// at this program's instructions, so the program has to outlive them.
struct ResourceProgram : BuiltProgram {
    ResourceProgram() : BuiltProgram(1, {}) {}
    // The base class is constructed before this member, so block 0 already exists when the emitter
    // is placed in it.
    IR::IREmitter ir = At(0);
    // A V# read from user-data registers s[first:first+3].
    IR::Value UserDataSharp(uint32_t first) {
        // A second call with the same first register emits four new reads rather than reusing the
        // earlier ones. The tests on binding identity depend on that: equal registers, different
        // instructions.
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg{first}),
                                     ir.GetUserData(ScalarReg{first + 1}),
                                     ir.GetUserData(ScalarReg{first + 2}),
                                     ir.GetUserData(ScalarReg{first + 3}));
    }
    // The component order is index, voffset, soffset. The address cases further down rely on it
    // when they pass three different numbers.
    IR::Value Address(IR::Value index, IR::Value voffset, IR::Value soffset) {
        return ir.CompositeConstruct(index, voffset, soffset);
    }
    IR::Value ZeroAddress() {
        return Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    }
    // One-component dword load, used wherever a test needs a buffer use and the address doesn't
    // matter.
    IR::Value Load(const IR::Value& sharp, IR::BufferInstInfo options = {}) {
        return ir.LoadBufferU32(1, sharp, ZeroAddress(), options);
    }
    DiscoveredUseList Discover() {
        Finish();
        return Optimization::ResourceDiscoverPass(program);
    }
};

// The immediate test has to come first, since an immediate has no instruction whose opcode could
// be read.
bool IsInst(const IR::Value& value, Opcode op) {
    return !value.IsImmediate() && value.InstPtr()->GetOpcode() == op;
}

// Descriptor dwords built by a case, and what the record must hold.
struct PatternCase {
    const char* name;
    // A builder rather than ready-made values: the dwords are instructions inside a program, and
    // the loop makes a new program for each case.
    std::function<std::array<IR::Value, 4>(ResourceProgram&)> dwords;
    // Form the pass should recognise; 0 means the dwords are taken as they come, with at most a
    // first-lane read stripped.
    uint8_t pattern;
    // Constant that was split off the descriptor by the form, such as the ORed 0x40000 of pattern
    // 1; 0 where the form has none.
    uint32_t pattern_value;
    std::function<void(const Optimization::DiscoveredUse&)> check;
};

// Each case emits its four dwords and then one load through them. The shared part of the loop
// compares the pattern number and its constant, and the case's own check looks at which values
// were kept as sources after the edit was stripped.
TEST(ResourceDiscovery, BufferDescriptorPatterns) {
    const PatternCase cases[] = {
        {"four user-data registers",
         [](ResourceProgram& p) {
             return std::array<IR::Value, 4>{p.ir.GetUserData(ScalarReg{4}),
                                             p.ir.GetUserData(ScalarReg{5}),
                                             p.ir.GetUserData(ScalarReg{6}),
                                             p.ir.GetUserData(ScalarReg{7})};
         },
         0, 0,
         [](const Optimization::DiscoveredUse& use) {
             // Four sources is the size of a buffer descriptor; an image with both halves gives
             // eight.
             EXPECT_EQ(use.sharp_source_count, 4u);
             for (uint32_t i = 0; i < 4; ++i) {
                 EXPECT_TRUE(IsInst(use.sharp_sources[i], Opcode::GetUserData)) << i;
             }
         }},
        {"code-relative base, GetPcLo first",
         [](ResourceProgram& p) {
             return std::array<IR::Value, 4>{
                 p.ir.IAdd(p.ir.GetPcLo(p.ir.Imm32(0x100u)), p.ir.Imm32(0x40u)),
                 p.ir.GetUserData(ScalarReg{5}), p.ir.Imm32(16u), p.ir.Imm32(0x27000u)};
         },
         2, 0,
         [](const Optimization::DiscoveredUse& use) {
             // The sum is folded during discovery: 0x100 from GetPcLo plus 0x40 gives the
             // immediate 0x140, so no instruction is left as the source of dword 0.
             EXPECT_EQ(use.sharp_sources[0].U32(), 0x140u);
             // Dword 1 was built from a user-data register, yet the recorded source is the
             // immediate 0: this form replaces the upper dword along with the base.
             EXPECT_TRUE(use.sharp_sources[1].IsImmediate());
             EXPECT_EQ(use.sharp_sources[1].U32(), 0u);
         }},
        {"code-relative base, immediate first",
         [](ResourceProgram& p) {
             // Same sum with its operands swapped. Unlike the OR of pattern 1, this form is
             // matched in either order.
             return std::array<IR::Value, 4>{
                 p.ir.IAdd(p.ir.Imm32(0x40u), p.ir.GetPcLo(p.ir.Imm32(0x100u))),
                 p.ir.GetUserData(ScalarReg{5}), p.ir.Imm32(16u), p.ir.Imm32(0x27000u)};
         },
         2, 0,
         [](const Optimization::DiscoveredUse& use) {
             EXPECT_EQ(use.sharp_sources[0].U32(), 0x140u);
         }},
        {"stride ORed into dword 1",
         [](ResourceProgram& p) {
             // The constant is the second operand of the OR, which the form requires. 0x40000 is a
             // stride of 4 in bits 16 and up (4 << 16). It goes to pattern_value, and the
             // ReadConst alone stays as the source.
             const IR::Value base = p.ir.CompositeConstruct(p.ir.Imm32(0x1000u), p.ir.Imm32(0u));
             return std::array<IR::Value, 4>{
                 p.ir.GetUserData(ScalarReg{4}),
                 p.ir.BitwiseOr(p.ir.ReadConst(base, p.ir.Imm32(1u)), p.ir.Imm32(0x40000u)),
                 p.ir.Imm32(16u), p.ir.Imm32(0x27000u)};
         },
         1, 0x40000,
         [](const Optimization::DiscoveredUse& use) {
             EXPECT_TRUE(IsInst(use.sharp_sources[1], Opcode::ReadConst));
         }},
        {"first-lane read of a constant-buffer dword",
         [](ResourceProgram& p) {
             // The table's descriptor comes from other registers, s8 to s11. Reading it is a
             // buffer use of its own, so this program gives a record ahead of the load's.
             const IR::Value table = p.UserDataSharp(8);
             return std::array<IR::Value, 4>{
                 p.ir.ReadFirstLane(p.ir.ReadConstBuffer(table, p.ir.Imm32(0u))),
                 p.ir.Imm32(0u), p.ir.Imm32(16u), p.ir.Imm32(0x27000u)};
         },
         0, 0,
         [](const Optimization::DiscoveredUse& use) {
             // The first-lane read is looked through and the constant-buffer read beneath it
             // becomes the source. This has to be an assertion that returns, because the next
             // check follows the instruction pointer.
             ASSERT_TRUE(IsInst(use.sharp_sources[0], Opcode::ReadConstBuffer));
             // Discovery marks the read as feeding a descriptor. Masking first lets the
             // instruction carry other flag bits without failing the check.
             EXPECT_EQ(use.sharp_sources[0].InstPtr()->Flags() & Optimization::kSharpSourceFlag,
                       Optimization::kSharpSourceFlag);
         }},
    };
    for (const PatternCase& c : cases) {
        ResourceProgram p;
        const std::array<IR::Value, 4> d = c.dwords(p);
        // The load is emitted after its dwords and is the last use in the block, which is why the
        // loop may look at the last record.
        p.Load(p.ir.CompositeConstruct(d[0], d[1], d[2], d[3]));
        const DiscoveredUseList uses = p.Discover();
        // The constant-buffer read of the last case is itself a buffer use.
        ASSERT_FALSE(uses.empty()) << c.name;
        const Optimization::DiscoveredUse& use = uses.back();
        EXPECT_EQ(use.inst->GetOpcode(), Opcode::LoadBufferU32) << c.name;
        EXPECT_EQ(use.address_pattern, c.pattern) << c.name;
        EXPECT_EQ(use.pattern_value, c.pattern_value) << c.name;
        // The checks are shared lambdas without access to the case, so the trace is what puts its
        // name into their failure messages.
        SCOPED_TRACE(c.name);
        c.check(use);
    }
}

// Both programs sit close to an accepted one. The first swaps the operands of the ORed stride of
// pattern 1; the second applies to an image the first-lane read that a buffer descriptor may have.
// The process ends with code 23 and names the instruction that was left as a source.
TEST(ResourceDiscoveryDeathTest, UnrecognisedDescriptorEditsStop) {
    // This style runs the test binary again for the child process instead of continuing from a
    // plain fork, so the programs are built inside the statements that are expected to exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The constant first is not the OR form: the OR itself becomes a source.
    EXPECT_EXIT(
        {
            ResourceProgram p;
            const IR::Value base = p.ir.CompositeConstruct(p.ir.Imm32(0x1000u), p.ir.Imm32(0u));
            const IR::Value dword1 =
                p.ir.BitwiseOr(p.ir.Imm32(0x40000u), p.ir.ReadConst(base, p.ir.Imm32(1u)));
            p.Load(p.ir.CompositeConstruct(p.ir.GetUserData(ScalarReg{4}), dword1,
                                           p.ir.Imm32(0u), p.ir.Imm32(0u)));
            p.Discover();
        },
        testing::ExitedWithCode(23), "Descriptor dword supplied by BitwiseOr32");
    // Images keep first-lane reads, which cannot supply a descriptor dword.
    EXPECT_EXIT(
        {
            ResourceProgram p;
            const IR::Value table = p.UserDataSharp(8);
            const IR::Value low = p.ir.CompositeConstruct(
                p.ir.ReadFirstLane(p.ir.ReadConstBuffer(table, p.ir.Imm32(0u))), p.ir.Imm32(0u),
                p.ir.Imm32(0u), p.ir.Imm32(0x90000000u));
            const IR::Value handle = p.ir.ImageHandle(low, IR::Value{});
            p.ir.ImageRead(handle, p.ir.Imm32(0u), p.ir.Imm32(0u), p.ir.Imm32(0u), {});
            p.Discover();
        },
        testing::ExitedWithCode(23), "Descriptor dword supplied by ReadFirstLane");
}

// One image handle is used by a sample and by a read. Both edited image dwords and the edited
// sampler dword must be traced back to the registers beneath them, and the two uses must get
// separate records even though they share the handle.
TEST(ResourceDiscovery, ImageAndSamplerPatterns) {
    ResourceProgram p;
    IR::IREmitter& ir = p.ir;
    const IR::Value x = ir.GetUserData(ScalarReg{3});
    const IR::Value y = ir.GetUserData(ScalarReg{4});
    const IR::Value d = ir.GetUserData(ScalarReg{5});
    // Keeps the low 28 bits of x and puts 0xD in the top four. For x = 0x91234567 the dword is
    // 0xD1234567.
    const IR::Value dword3 =
        ir.BitwiseOr(ir.Imm32(0xD0000000u), ir.BitwiseAnd(x, ir.Imm32(0x0FFFFFFFu)));
    // Keeps the upper 19 bits of y and ORs d over them. Together with the edit of dword 3 this is
    // address pattern 3, whose sources are x and y rather than the ORs.
    const IR::Value dword4 = ir.BitwiseOr(d, ir.BitwiseAnd(y, ir.Imm32(0xFFFFE000u)));
    const IR::Value low = ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}),
                                                ir.GetUserData(ScalarReg{1}),
                                                ir.GetUserData(ScalarReg{2}), dword3);
    const IR::Value high = ir.CompositeConstruct(dword4, ir.GetUserData(ScalarReg{6}),
                                                 ir.GetUserData(ScalarReg{7}),
                                                 ir.GetUserData(ScalarReg{8}));
    const IR::Value handle = ir.ImageHandle(low, high);
    const IR::Value sx = ir.GetUserData(ScalarReg{9});
    // The mask clears bits 9 to 11 and 16 to 18 of sx and stands second in the AND, as sampler
    // pattern 7 needs.
    const IR::Value sampler = ir.CompositeConstruct(ir.BitwiseAnd(sx, ir.Imm32(0xFFF8F1FFu)),
                                                    ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u));
    const IR::Value zero = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                 ir.Imm32(0.0f));
    ir.ImageSampleRaw(handle, sampler, zero, zero, zero, ir.Imm32(0.0f), {});
    ir.ImageRead(handle, ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), {});
    const DiscoveredUseList uses = p.Discover();
    // The instructions that build the descriptors add no records. The order is that of emission:
    // the sample first, then the read.
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].sharp_source_count, 8u);
    EXPECT_EQ(uses[0].address_pattern, 3);
    // Slots 3 and 4 hold the registers beneath the edits. Comparing instruction pointers proves
    // that it is this very read and not an equal one.
    EXPECT_EQ(uses[0].sharp_sources[3].InstPtr(), x.InstPtr());
    EXPECT_EQ(uses[0].sharp_sources[4].InstPtr(), y.InstPtr());
    EXPECT_EQ(uses[0].sampler_pattern, 7);
    EXPECT_EQ(uses[0].sampler_source_count, 4u);
    EXPECT_EQ(uses[0].sampler_sources[0].InstPtr(), sx.InstPtr());
    EXPECT_EQ(uses[1].sampler_source_count, 0u) << "an image read has no sampler";
}

// Sampler dword 0 forms: each builds the dword from x (and pattern 4's tested value v).
struct SamplerPatternCase {
    const char* name;
    // The second value is the one tested by pattern 4; the other builders ignore it.
    std::function<IR::Value(IR::IREmitter&, const IR::Value& x, const IR::Value& v)> dword0;
    // 0 marks a dword that discovery refuses, which sends the loop into its death-test branch.
    uint8_t pattern;
};

// Operand order is part of these forms: 5 and 6 have the constant first, 7 has it second. The last
// case is pattern 7 with its operands swapped, and it is refused instead of being taken for the
// plain form.
TEST(ResourceDiscovery, SamplerDwordZeroPatterns) {
    using E = IR::IREmitter;
    const SamplerPatternCase cases[] = {
        {"4: no anisotropy for a single mip",
         [](E& ir, const IR::Value& x, const IR::Value& v) {
             // Tests bits 12 to 19 of v for zero. With v = 0x1000 the field is 1 and x passes
             // unchanged; with v = 0xFFF the field is 0 and the masked x is chosen.
             const IR::U1 single = ir.IEqual(
                 ir.BitFieldExtract(IR::U32{v}, ir.Imm32(12u), ir.Imm32(8u)), ir.Imm32(0u));
             // The mask clears bits 9 to 11 of x. The unmasked x has to be the other arm of the
             // select, so both arms lead back to one source.
             return ir.Select(single, ir.BitwiseAnd(IR::U32{x}, ir.Imm32(0xFFFFF1FFu)),
                              IR::U32{x});
         },
         4},
        {"5: clamps cleared",
         [](E& ir, const IR::Value& x, const IR::Value&) {
             // Clears the low nine bits of x and keeps the rest.
             return ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), IR::U32{x});
         },
         5},
        {"6: clamps set",
         [](E& ir, const IR::Value& x, const IR::Value&) {
             // Replaces the low nine bits of x with 0x12. For x = 0x3FF the AND gives 0x200 and
             // the dword becomes 0x212.
             return ir.BitwiseOr(ir.Imm32(0x12u),
                                 ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), IR::U32{x}));
         },
         6},
        {"7: anisotropy cleared",
         [](E& ir, const IR::Value& x, const IR::Value&) {
             return ir.BitwiseAnd(IR::U32{x}, ir.Imm32(0xFFF8F1FFu));
         },
         7},
        {"constant first is not form 7",
         [](E& ir, const IR::Value& x, const IR::Value&) {
             return ir.BitwiseAnd(ir.Imm32(0xFFF8F1FFu), IR::U32{x});
         },
         0},
    };
    for (const SamplerPatternCase& c : cases) {
        ResourceProgram p;
        IR::IREmitter& ir = p.ir;
        // x and v come from different registers, so the pointer checks below can tell the
        // sampler's source from the tested value.
        const IR::Value x = ir.GetUserData(ScalarReg{9});
        const IR::Value v = ir.GetUserData(ScalarReg{10});
        const IR::Value dword0 = c.dword0(ir, x, v);
        const IR::Value sampler =
            ir.CompositeConstruct(dword0, ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(3u));
        const IR::Value zero = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                     ir.Imm32(0.0f), ir.Imm32(0.0f));
        // The high half is left empty: the image takes only the four dwords of s0 to s3, and this
        // test looks at the sampler alone.
        const IR::Value handle = ir.ImageHandle(p.UserDataSharp(0), IR::Value{});
        ir.ImageSampleRaw(handle, sampler, zero, zero, zero, ir.Imm32(0.0f), {});
        if (c.pattern == 0) {
            // The AND itself would be a descriptor source: refused.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            // Discovery runs only in the child process here. The parent has no list to examine
            // afterwards, hence the continue.
            EXPECT_EXIT(p.Discover(), testing::ExitedWithCode(23), "supplied by BitwiseAnd32")
                << c.name;
            continue;
        }
        const DiscoveredUseList uses = p.Discover();
        ASSERT_EQ(uses.size(), 1u) << c.name;
        EXPECT_EQ(uses[0].sampler_pattern, c.pattern) << c.name;
        // The recorded source is the register itself, with the AND, OR or select around it
        // stripped off; the pattern number tells which edit was there.
        EXPECT_EQ(uses[0].sampler_sources[0].InstPtr(), x.InstPtr()) << c.name;
        if (c.pattern == 4) {
            // The value recorded is v before the bit-field extract, so whoever uses the record has
            // to apply the extract and the comparison again.
            EXPECT_EQ(uses[0].pattern_source.InstPtr(), v.InstPtr()) << c.name;
        } else {
            EXPECT_TRUE(uses[0].pattern_source.IsEmpty()) << c.name;
        }
    }
}

// Three loads through one descriptor stay three records, since merging them into a binding is left
// to the patching pass. Of the two atomics, only the one with the global flag set is a buffer use:
// 3 + 1 = 4 records.
TEST(ResourceDiscovery, OneRecordPerUseAndGlobalDataShareAccesses) {
    ResourceProgram p;
    const IR::Value sharp = p.UserDataSharp(4);
    p.Load(sharp);
    p.Load(sharp);
    p.Load(sharp);
    p.ir.SharedAtomicIAdd(p.ir.Imm32(8u), p.ir.Imm32(1u), false);
    p.ir.SharedAtomicIAdd(p.ir.Imm32(8u), p.ir.Imm32(1u), true);
    const DiscoveredUseList uses = p.Discover();
    ASSERT_EQ(uses.size(), 4u);
    EXPECT_EQ(uses[3].inst->GetOpcode(), Opcode::SharedAtomicIAdd32);
    // A global-data-share access has no descriptor in the shader, so its record carries no
    // sources.
    EXPECT_EQ(uses[3].sharp_source_count, 0u);
}

// A program together with the passes in the order they need. Fill info.flat_buffer and set the
// stage before Run, because patching reads descriptor contents such as the stride from there.
struct Patched {
    ResourceProgram p;
    Profile profile;
    void Run() {
        // The list points into the program, so patching follows directly. Constant propagation
        // comes last and folds the address arithmetic that patching emits, which is what lets the
        // tests compare plain numbers.
        const DiscoveredUseList uses = p.Discover();
        Optimization::ResourcePatchingPass(p.info, uses, profile);
        Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    }
};

TEST(ResourcePatching, BindingsAreSharedByIdentityAndAccumulateUsage) {
    Patched t;
    // The dwords of s0 to s3, with the other twelve entries zero. Index i of the flat buffer
    // stands for user-data register i, so the locations expected below are register numbers.
    const std::array<uint32_t, 16> user_data{0x1000, 0x00100000, 64, 0x27000};
    t.p.info.flat_buffer.assign(user_data.begin(), user_data.end());
    IR::IREmitter& ir = t.p.ir;
    const IR::Value a = t.p.UserDataSharp(0);
    // Emitted a second time on purpose: a and b are different instructions reading the same
    // registers, and they must still end in one binding.
    const IR::Value b = t.p.UserDataSharp(0);
    // Differs from the other descriptor only in dword 2, which is a literal instead of a register.
    // That is enough to make it a second binding.
    const IR::Value literal2 = ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}),
                                                     ir.GetUserData(ScalarReg{1}),
                                                     ir.Imm32(77u), ir.GetUserData(ScalarReg{3}));
    const IR::Value u8 = ir.LoadBufferU8(a, t.p.ZeroAddress(), {});
    const IR::Value u32 = t.p.Load(b);
    ir.StoreBufferU32(1, b, t.p.ZeroAddress(), ir.Imm32(5u), {});
    t.p.Load(literal2);
    t.Run();
    ASSERT_EQ(t.p.info.buffers.size(), 2u);
    const BufferBinding& shared = t.p.info.buffers[0];
    // Bit i is set when dword i has a place in the flat buffer. All four do here; the other
    // binding has bit 2 clear and keeps its 77 in sharp_dwords.
    EXPECT_EQ(shared.location_mask, 0b1111);
    EXPECT_EQ(shared.sharp_locations, (std::array<uint16_t, 4>{0, 1, 2, 3}));
    // Usage adds up over the accesses: U8 comes from the first load, U32 from the second load and
    // the store, and the written mark from the store alone.
    EXPECT_EQ(shared.used_types, IR::Type::U8 | IR::Type::U32);
    EXPECT_EQ(shared.is_written, 1);
    const BufferBinding& literal = t.p.info.buffers[1];
    EXPECT_EQ(literal.location_mask, 0b1011);
    EXPECT_EQ(literal.sharp_dwords, (std::array<uint32_t, 4>{0, 0, 77, 0}));
    // After patching, the first argument is no longer the descriptor but the index of its binding.
    // Both loads refer to entry 0.
    EXPECT_EQ(u8.InstPtr()->Arg(0).U32(), 0u);
    EXPECT_EQ(u32.InstPtr()->Arg(0).U32(), 0u);
}

// A descriptor read through a user-data pointer has no place until the flattening pass gives it
// one: a warning, and the binding reads as the null buffer.
TEST(ResourcePatching, UnflattenedSourceHasNoLocation) {
    // The last check searches the captured log for a warning, so the filter is set to that level
    // while the test runs.
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    Patched t;
    IR::IREmitter& ir = t.p.ir;
    const IR::Value base = ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}),
                                                 ir.GetUserData(ScalarReg{1}));
    const IR::Value sharp = ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(0u)), ir.Imm32(0u),
                                                  ir.Imm32(0u), ir.Imm32(0u));
    t.p.Load(sharp);
    t.p.info.flat_buffer.assign(16, 0);
    testing::internal::CaptureStderr();
    t.Run();
    // The capture is ended before the first assertion, because a failing ASSERT returns at once
    // and would otherwise leave stderr redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.p.info.buffers.size(), 1u);
    // Bit 0 of the mask is set although the location is the "none" marker: the dword is not a
    // literal, it only lacks a place. Reading the descriptor then gives the null buffer.
    EXPECT_EQ(t.p.info.buffers[0].sharp_locations[0], kNoSharpLocation);
    EXPECT_EQ(t.p.info.buffers[0].location_mask, 1);
    EXPECT_EQ(GetBufferSharp(t.p.info.buffers[0], t.p.info), kNullBufferSharp);
    EXPECT_NE(log.find("Sharp source was not flatenned"), std::string::npos) << log;
}

TEST(ResourcePatching, FortyFirstDistinctBufferFillsTheList) {
    Patched t;
    IR::IREmitter& ir = t.p.ir;
    // The literal in dword 0 makes these 40 descriptors distinct. None of them uses a register, so
    // the flat buffer need not be filled.
    for (uint32_t i = 0; i < 40; ++i) {
        t.p.Load(ir.CompositeConstruct(ir.Imm32(i), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)));
    }
    // A 41st use of a known buffer is fine.
    t.p.Load(ir.CompositeConstruct(ir.Imm32(3u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)));
    t.Run();
    EXPECT_EQ(t.p.info.buffers.size(), 40u);

    // A new program is needed, since the first one has already been finished and patched.
    Patched full;
    IR::IREmitter& ir2 = full.p.ir;
    for (uint32_t i = 0; i < 41; ++i) {
        full.p.Load(
            ir2.CompositeConstruct(ir2.Imm32(i), ir2.Imm32(0u), ir2.Imm32(0u), ir2.Imm32(0u)));
    }
    EXPECT_THROW(
        {
            try {
                // The inner handler examines the message and throws the same exception again.
                // Without the rethrow EXPECT_THROW would see a normal return and fail.
                full.Run();
            } catch (const Optimization::ResourceListFull& error) {
                EXPECT_NE(std::string{error.what()}.find("buffer binding list is full"),
                          std::string::npos);
                throw;
            }
        },
        Optimization::ResourceListFull);
}

// One T# both written and sampled would need a storage image that is also sampled, which no
// Vulkan binding is: the translation stops with a reason. Read and sampled is fine.
TEST(ResourcePatching, AnImageBothWrittenAndSampledIsRefused) {
    // Both rounds sample the image; they differ only in the access before it, a read or a write.
    // The read round shows that the refusal comes from the write and not from using one handle
    // twice.
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written and sampled" : "read and sampled");
        Patched t;
        IR::IREmitter& ir = t.p.ir;
        // A 2D 8_8_8_8 image at 0x1000.
        const IR::Value low = ir.CompositeConstruct(ir.Imm32(0x10u), ir.Imm32(10u << 20),
                                                    ir.Imm32(0u), ir.Imm32(0x90000000u));
        const IR::Value high =
            ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        const IR::Value handle = ir.ImageHandle(low, high);
        const IR::Value sampler =
            ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
        const IR::Value zero = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                     ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value texel = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u),
                                                      ir.Imm32(0u));
        if (written) {
            ir.ImageWrite(handle, texel, ir.Imm32(0u), ir.Imm32(0u), zero, {});
        } else {
            ir.ImageRead(handle, texel, ir.Imm32(0u), ir.Imm32(0u), {});
        }
        ir.ImageSampleRaw(handle, sampler, zero, zero, zero, ir.Imm32(0.0f), {});
        if (!written) {
            t.Run();
            // The read and the sample share one image entry, which stays unwritten.
            ASSERT_EQ(t.p.info.images.size(), 1u);
            EXPECT_EQ(t.p.info.images[0].is_written, 0);
            continue;
        }
        try {
            t.Run();
            // Reached only if Run returns normally, which would mean that the write and the sample
            // were accepted together.
            ADD_FAILURE() << "translated";
        } catch (const Optimization::UnsupportedResourceUse& error) {
            EXPECT_NE(std::string{error.what()}.find("samples an image it also writes"),
                      std::string::npos)
                << error.what();
        }
    }
}

// An address case: the V# dwords 1 and 3, the instruction's options and address components
// (immediates, so the computation folds), and the element address it gives.
struct AddressCase {
    const char* name;
    // Sets the unit of the result: bytes for U8, halves for U16, dwords for U32, and for the
    // format load whatever the data format says.
    Opcode op;
    uint32_t dword1;
    uint32_t dword3;
    // Without idxen the index is ignored, and without offen the voffset is. Some cases pass a
    // nonzero value there to prove it.
    bool idxen, offen;
    // A dfmt of 0 leaves the choice of format to the V#; another value overrides it, as the cases
    // with 8 and 3 show.
    uint32_t offset, dfmt;
    uint32_t index, voffset, soffset;
    // Counted in elements of the access, not in bytes, except where the element is a byte.
    uint32_t expected;
};

// Belongs in dword 1, as does kSwizzle; Stride(16) is 0x100000.
constexpr uint32_t Stride(uint32_t bytes) {
    return bytes << 16;
}
constexpr uint32_t kSwizzle = 1u << 31;
// Belongs in dword 3, as does Format; Format(10) is 0x50000.
constexpr uint32_t kTid = 1u << 23;
constexpr uint32_t Format(uint32_t data_format) {
    return data_format << 15;
}

// The byte address is index * stride + offset + voffset + soffset, then shifted to the element
// size. When stride and constant offset are multiples of four, the division can be done
// beforehand: 5 * 16 + 12 = 92 bytes is dword 23, the same as 5 * 4 + 3. With soffset 6 the sum is
// 90, so the shift has to come last and gives 22.
TEST(ResourcePatching, AddressForms) {
    // In the swizzled cases bits 19 and 20 of dword 3 select E (1 gives 4, 3 gives 16) and bits 21
    // and 22 select T (0 gives 8, 3 gives 64). The first works out as (1 * 16 + 1 * 4) * 8 + 3 * 4
    // + 2 = 174 bytes, which is dword 43. The second is (32 + 16) * 64 + 6 * 16 + 4 = 3172 bytes,
    // dword 793.
    const AddressCase cases[] = {
        {"direct: index * 4 + 3", Opcode::LoadBufferU32, Stride(16), 0, true, false, 4, 0, 5, 0,
         8, 5 * 4 + 3},
        {"general: (index * 16 + 10) >> 2", Opcode::LoadBufferU32, Stride(16), 0, true, false, 4,
         0, 5, 0, 6, (5 * 16 + 10) >> 2},
        {"offen adds voffset", Opcode::LoadBufferU32, Stride(16), 0, false, true, 4, 0, 9, 24, 8,
         (4 + 8 + 24) >> 2},
        {"idxen and offen", Opcode::LoadBufferU32, Stride(12), 0, true, true, 0, 0, 3, 8, 0,
         (3 * 12 + 8) >> 2},
        {"no index without idxen", Opcode::LoadBufferU32, Stride(16), 0, false, false, 0, 0, 7, 0,
         16, 4},
        {"bytes stay bytes", Opcode::LoadBufferU8, Stride(3), 0, true, false, 1, 0, 5, 0, 0, 16},
        {"shorts are halved", Opcode::LoadBufferU16, Stride(6), 0, true, false, 2, 0, 5, 0, 0,
         16},
        {"format 10 counts dwords", Opcode::LoadBufferFormatF32, Stride(8), Format(10), true,
         false, 0, 0, 3, 0, 0, 6},
        {"format 1 stays in bytes", Opcode::LoadBufferFormatF32, Stride(8), Format(1), true,
         false, 1, 0, 3, 0, 0, 25},
        {"the instruction's format 8 counts as 9", Opcode::LoadBufferFormatF32, Stride(8),
         Format(1), true, false, 0, 8, 3, 0, 0, 6},
        {"the instruction's format 3 counts halves", Opcode::LoadBufferFormatF32, Stride(8),
         Format(10), true, false, 0, 3, 3, 0, 0, 12},
        // T = 8, E = 4: ((i/8)*stride + (o/4)*4)*8 + (i%8)*4 + o%4.
        {"swizzled T 8, E 4", Opcode::LoadBufferU32, Stride(16) | kSwizzle, 1u << 19, true, true,
         0, 0, 11, 6, 0, (((11 / 8) * 16 + (6 / 4) * 4) * 8 + (11 % 8) * 4 + 6 % 4) >> 2},
        // T = 64, E = 16.
        {"swizzled T 64, E 16", Opcode::LoadBufferU32, Stride(32) | kSwizzle,
         (3u << 19) | (3u << 21), true, true, 0, 0, 70, 20, 0,
         (((70 / 64) * 32 + (20 / 16) * 16) * 64 + (70 % 64) * 16 + 20 % 16) >> 2},
    };
    for (const AddressCase& c : cases) {
        Patched t;
        // The case's stride, swizzle and format bits reach the pass through these registers, not
        // through the instruction.
        const std::array<uint32_t, 16> user_data{0x1000, c.dword1, 64, c.dword3};
        t.p.info.flat_buffer.assign(user_data.begin(), user_data.end());
        IR::IREmitter& ir = t.p.ir;
        IR::BufferInstInfo options{};
        options.idxen = c.idxen;
        options.offen = c.offen;
        options.offset = c.offset;
        options.dfmt = c.dfmt;
        // Of the loads used here, only the format load is typed; its unit depends on dfmt or on
        // the format in the V#.
        options.typed = c.op == Opcode::LoadBufferFormatF32;
        const IR::Value address = t.p.Address(ir.Imm32(c.index), ir.Imm32(c.voffset),
                                              ir.Imm32(c.soffset));
        const IR::Value sharp = t.p.UserDataSharp(0);
        IR::Value load;
        switch (c.op) {
        case Opcode::LoadBufferU8:
            load = ir.LoadBufferU8(sharp, address, options);
            break;
        case Opcode::LoadBufferU16:
            load = ir.LoadBufferU16(sharp, address, options);
            break;
        case Opcode::LoadBufferFormatF32:
            load = ir.LoadBufferFormatF32(sharp, address, options);
            break;
        default:
            load = ir.LoadBufferU32(1, sharp, address, options);
            break;
        }
        t.Run();
        // Patching replaces the three-part address with a single element address. All inputs were
        // immediates, so constant propagation must have reduced it to one number.
        const IR::Value element = load.InstPtr()->Arg(1);
        ASSERT_TRUE(element.IsImmediate()) << c.name;
        EXPECT_EQ(element.U32(), c.expected) << c.name;
    }
}

TEST(ResourcePatching, DirectFormIsOneMultiplyAndOneAdd) {
    Patched t;
    const std::array<uint32_t, 16> user_data{0x1000, Stride(16), 64, 0};
    t.p.info.flat_buffer.assign(user_data.begin(), user_data.end());
    IR::BufferInstInfo options{};
    options.idxen = 1;
    options.offset = 4;
    // A register read instead of an immediate keeps the arithmetic from folding away, so the shape
    // of the emitted instructions can be checked.
    const IR::Value index = t.p.ir.GetUserData(ScalarReg{10});
    const IR::Value load = t.p.ir.LoadBufferU32(
        1, t.p.UserDataSharp(0), t.p.Address(index, t.p.ir.Imm32(0u), t.p.ir.Imm32(8u)),
        options);
    t.Run();
    const IR::Value element = load.InstPtr()->Arg(1);
    ASSERT_TRUE(IsInst(element, Opcode::IAdd32));
    const IR::Inst& add = *element.InstPtr();
    ASSERT_TRUE(IsInst(add.Arg(0), Opcode::IMul32));
    EXPECT_EQ(add.Arg(0).InstPtr()->Arg(0).InstPtr(), index.InstPtr());
    // The stride of 16 bytes is divided into the multiplier: 16 / 4 = 4. The offsets join in the
    // same way below, (4 + 8) / 4 = 3, which leaves no shift in the result.
    EXPECT_EQ(add.Arg(0).InstPtr()->Arg(1).U32(), 4u);
    EXPECT_EQ(add.Arg(1).U32(), 3u);
}

// A V# of the game's may ask for thread-id addressing in any stage: the lane is added there too
// instead of stopping the process.
TEST(ResourcePatching, ThreadIdAddressingAddsTheLaneInEveryStage) {
    // The stage is set before Run, and only it changes between the rounds.
    for (const SwStage stage : {SwStage::Compute, SwStage::Vertex, SwStage::Fragment}) {
        SCOPED_TRACE(static_cast<int>(stage));
        Patched t;
        t.p.info.sw_stage = stage;
        const std::array<uint32_t, 16> user_data{0x1000, Stride(4), 64, kTid};
        t.p.info.flat_buffer.assign(user_data.begin(), user_data.end());
        const IR::Value load = t.p.Load(t.p.UserDataSharp(0));
        t.Run();
        bool lane = false;
        for (const IR::Inst& inst : *t.p.blocks[0]) {
            lane |= inst.GetOpcode() == Opcode::LaneId;
        }
        EXPECT_TRUE(lane);
        // Index and offsets are all zero, so without the lane the address would fold to an
        // immediate. This ties the lane to the address, where the loop above only shows that a
        // LaneId exists in the block.
        EXPECT_FALSE(load.InstPtr()->Arg(1).IsImmediate());
    }
}

TEST(ResourcePatching, GlobalDataShareAtomicsBecomeBufferAtomics) {
    Patched t;
    const IR::Value plain = t.p.ir.SharedAtomicIAdd(t.p.ir.Imm32(8u), t.p.ir.Imm32(1u), false);
    const IR::Value gds = t.p.ir.SharedAtomicIAdd(t.p.ir.Imm32(8u), t.p.ir.Imm32(1u), true);
    // Writing the results to registers gives them users. The atomic is replaced by a new
    // instruction, and the operand of this write is where the test finds it. The global one is
    // written first, so the search below stops at the right write.
    t.p.ir.SetVectorReg(IR::VectorReg{0}, IR::U32{gds});
    t.p.ir.SetVectorReg(IR::VectorReg{1}, IR::U32{plain});
    t.Run();
    ASSERT_EQ(t.p.info.buffers.size(), 1u);
    EXPECT_EQ(t.p.info.buffers[0].buffer_kind, BufferKind::GlobalDataShare);
    EXPECT_EQ(t.p.info.buffers[0].is_written, 1);
    // The atomic without the global flag is no buffer use and must come through with its opcode
    // intact.
    EXPECT_EQ(plain.InstPtr()->GetOpcode(), Opcode::SharedAtomicIAdd32);
    const IR::Inst* set = nullptr;
    for (const IR::Inst& inst : *t.p.blocks[0]) {
        if (inst.GetOpcode() == Opcode::SetVectorRegister && !set) {
            set = &inst;
        }
    }
    ASSERT_TRUE(set);
    const IR::Value atomic = set->Arg(1);
    ASSERT_TRUE(IsInst(atomic, Opcode::BufferAtomicIAdd32));
    EXPECT_EQ(atomic.InstPtr()->Arg(0).U32(), 0u);
    EXPECT_EQ(atomic.InstPtr()->Arg(1).U32(), 2u) << "byte address 8 is dword 2";
}

// The counter's per-wave value plus each lane's rank among the active lanes: every lane takes
// its own value here, so the rank goes and the sum is the atomic's result.
TEST(ResourcePatching, AppendCounterLosesTheLaneRank) {
    Patched t;
    IR::IREmitter& ir = t.p.ir;
    const IR::Value counter = ir.DataAppend(ir.Imm32(4u));
    // Uses the append's own mask argument for the ballot, so the rank is counted over the same
    // lanes that the counter covers.
    const IR::Value mask = counter.InstPtr()->Arg(1);
    const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(IR::U1{mask}));
    const IR::U32 high = ir.MaskedBitCount32(IR::U32{ir.CompositeExtract(halves, 1)},
                                             ir.Imm32(0u), true);
    // The bit count runs in two steps: the high half starts from 0 and its result is the starting
    // value of the low half, so low holds the whole rank.
    const IR::U32 low =
        ir.MaskedBitCount32(IR::U32{ir.CompositeExtract(halves, 0)}, high, false);
    ir.SetVectorReg(IR::VectorReg{0}, IR::U32{ir.IAdd(IR::U32{counter}, low)});
    t.Run();
    ASSERT_EQ(t.p.info.buffers.size(), 1u);
    EXPECT_EQ(t.p.info.buffers[0].buffer_kind, BufferKind::GlobalDataShare);
    size_t writes = 0;
    for (const IR::Inst& inst : *t.p.blocks[0]) {
        if (inst.GetOpcode() == Opcode::SetVectorRegister) {
            ++writes;
            // The write was given counter + rank. Finding the atomic directly as its operand shows
            // that the addition has gone.
            ASSERT_TRUE(IsInst(inst.Arg(1), Opcode::BufferAtomicIAdd32));
            // The expected address is 4, the same number given to DataAppend. The shared atomic
            // above differs: its byte address 8 becomes dword 2.
            EXPECT_EQ(inst.Arg(1).InstPtr()->Arg(1).U32(), 4u);
        }
    }
    // Guards the loop, which would pass without checking anything if no write were left in the
    // block.
    EXPECT_EQ(writes, 1u);
}

// Builds and patches a program that adds a constant to a consume counter. It is a function of its
// own so that the death test's statement is a single call, run in the child.
void ConsumeWithOffset(uint32_t offset) {
    Patched t;
    IR::IREmitter& ir = t.p.ir;
    // The instruction is appended to the block directly, with address 0 and an always-true mask.
    // AppendNewInst gives an iterator, which is turned into a pointer for the Value.
    const IR::Value counter{&*t.p.blocks[0]->AppendNewInst(
        Opcode::DataConsume, {ir.Imm32(0u), IR::Value{true}})};
    ir.SetVectorReg(IR::VectorReg{0}, IR::U32{ir.IAdd(IR::U32{counter}, ir.Imm32(offset))});
    t.Run();
}

TEST(ResourcePatchingDeathTest, ConsumeCounterWithAnUnexpectedOffsetStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The constant added to the counter is examined by the pass, and 5 is not one it accepts. The
    // message repeats the number, so it also proves that the offset was read from the addition.
    EXPECT_EXIT(ConsumeWithOffset(5), testing::ExitedWithCode(23),
                "Unexpected constant offset 5 to DataConsume result");
}

} // namespace
} // namespace Shader::Test
