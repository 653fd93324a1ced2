// The dispatch walks the whole opcode list: every opcode reaches its emitter, its own stop
// message, or the one stop that names an opcode whose emitter family is not built yet.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_atomic.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/basic_block.h"
#include "tests/shader_backend_spirv/stage_fixture.h"

namespace EmitContextTest {
namespace {

using namespace Shader;
using Shader::Backend::SPIRV::EmitInst;
using Shader::Backend::SPIRV::HasEmitter;
using IR::Opcode;

// Opcodes that must not reach the backend, with the last line of their stop message.
const std::map<std::string_view, std::string> kStops = [] {
    // The values are patterns for EXPECT_DEATH, which searches the child's error output for them
    // as regular expressions. A part of the message is enough, but dots or brackets in a new entry
    // would need escaping.
    std::map<std::string_view, std::string> stops;
    for (const char* name :
         {"GetScc", "GetExec", "GetVcc", "GetVccLo", "GetVccHi", "GetM0", "SetScc", "SetExec",
          "SetVcc", "SetVccLo", "SetVccHi", "SetM0", "GetScalarRegister", "SetScalarRegister",
          "GetVectorRegister", "SetVectorRegister", "GetVirtualRegister", "SetVirtualRegister",
          "GetGotoVariable", "SetGotoVariable", "MaskedBitCount32", "ImageHandle",
          "ImageSampleRaw"}) {
        stops[name] = "Unreachable code!\nUnreachable instruction";
    }
    // This message differs from the next group's only in the case of one letter, and the match is
    // case-sensitive, so the two groups cannot be merged.
    for (const char* name : {"LoadBufferFormatF32", "StoreBufferFormatF32"}) {
        stops[name] = "Unreachable code!\nSPIR-V instruction";
    }
    for (const char* name : {"UndefU8", "UndefU16", "DataAppend", "DataConsume"}) {
        stops[name] = "Unreachable code!\nSPIR-V Instruction";
    }
    // The pattern ends at the line break, so any second line is accepted for these two.
    for (const char* name : {"FPCmpClass32", "WarpId"}) {
        stops[name] = "Unreachable code!\n";
    }
    return stops;
}();

// Turns each entry of the emitter list macro into a quoted name and a comma, so the array grows
// with that list and a new atomic emitter gets its expected stop without an edit here.
#define DUSKREND_OPCODE_NAME(name) #name,
constexpr std::string_view kAtomicFamilyOpcodes[] = {
    SPIRV_BUILT_ATOMIC_EMITTERS(DUSKREND_OPCODE_NAME)};
#undef DUSKREND_OPCODE_NAME

// Built emitters that stop in the fixture's bare compute context: its record lists no buffers,
// inputs, outputs, patches, lane ids, 16- or 64-bit floats or packing helpers, and the fixture's
// arguments (attribute, patch and index 7) name what the stage lacks.
const std::map<std::string_view, std::string> kContextStops = [] {
    std::map<std::string_view, std::string> stops;
    // ArgumentFor supplies 7 as the handle, and with no buffers in the record no handle can be in
    // range.
    for (const char* name :
         {"ReadConstBuffer", "LoadBufferU8", "LoadBufferU16", "LoadBufferU32", "LoadBufferU32x2",
          "LoadBufferU32x3", "LoadBufferU32x4", "LoadBufferU64", "LoadBufferF32",
          "LoadBufferF32x2", "LoadBufferF32x3", "LoadBufferF32x4", "StoreBufferU8",
          "StoreBufferU16", "StoreBufferU32", "StoreBufferU32x2", "StoreBufferU32x3",
          "StoreBufferU32x4", "StoreBufferU64", "StoreBufferF32", "StoreBufferF32x2",
          "StoreBufferF32x3", "StoreBufferF32x4"}) {
        stops[name] = "Buffer handle 7 outside the shader's 0 buffers";
    }
    for (const char* name :
         {"ImageSampleImplicitLod", "ImageSampleExplicitLod", "ImageSampleDrefImplicitLod",
          "ImageSampleDrefExplicitLod", "ImageGather", "ImageGatherDref", "ImageGradient",
          "ImageQueryDimensions", "ImageQueryLod", "ImageRead", "ImageWrite"}) {
        stops[name] = "Image handle 7 outside the shader's 0 images";
    }
    stops["CubeFaceIndex"] = "Unreachable code!\nSPIR-V Instruction";
    stops["ReadConst"] = "Assertion Failed!";
    // Shared memory, buffer and image atomics: no view, buffer or image is declared.
    for (const std::string_view name : kAtomicFamilyOpcodes) {
        // The prefix of the name picks the message; a name with neither prefix counts as a shared
        // memory atomic.
        stops[name] = name.starts_with("BufferAtomic")  ? "Buffer handle 7 outside the shader's 0"
                      : name.starts_with("ImageAtomic") ? "Image handle 7 outside the shader's 0"
                                                        : "lists no shared memory of its width";
    }
    stops["GetAttribute"] = "Read attribute RenderTarget7";
    stops["GetAttributeU1"] = "Assertion Failed!";
    stops["GetAttributeU32"] = "Read U32 attribute RenderTarget7";
    stops["SetAttribute"] = "Write attribute RenderTarget7: the stage declares no such variable";
    stops["GetPatch"] = "Patch 7: the stage declares no such variable";
    stops["SetPatch"] = "Patch 7: the stage declares no such variable";
    stops["GetTessGenericAttribute"] = "Read generic tessellation attribute: the stage declares";
    stops["ReadTcsGenericOuputAttribute"] = "Read generic tessellation output: the stage declares";
    stops["SetTcsGenericAttribute"] = "Write generic tessellation output: the stage declares";
    stops["LaneId"] = "Lane id read, but the information record does not list lane ids";
    // Writing a lane needs the lane id too, so it ends in the same message as LaneId.
    stops["WriteLane"] = "Lane id read, but the information record does not list lane ids";
    for (const char* name : {"CompositeExtractU32x2", "CompositeInsertU32x2",
                             "CompositeExtractF32x2", "CompositeInsertF32x2"}) {
        stops[name] = "Component 7 of a 2-component vector";
    }
    for (const char* name : {"CompositeExtractU32x3", "CompositeInsertU32x3",
                             "CompositeExtractF32x3", "CompositeInsertF32x3"}) {
        stops[name] = "Component 7 of a 3-component vector";
    }
    for (const char* name : {"CompositeExtractU32x4", "CompositeInsertU32x4",
                             "CompositeExtractF32x4", "CompositeInsertF32x4"}) {
        stops[name] = "Component 7 of a 4-component vector";
    }
    // A selector counts through both vectors in a row: 0-3 for two 2-component vectors, 0-5 for
    // two 3-component ones. For two 4-component vectors the range is 0-7, so 7 is valid there and
    // no stop is listed for that width.
    stops["CompositeShuffleU32x2"] = "Shuffle selector 7 of two 2-component vectors";
    stops["CompositeShuffleF32x2"] = "Shuffle selector 7 of two 2-component vectors";
    stops["CompositeShuffleU32x3"] = "Shuffle selector 7 of two 3-component vectors";
    stops["CompositeShuffleF32x3"] = "Shuffle selector 7 of two 3-component vectors";
    // Helpers the record did not ask for: the builder refuses the missing function id.
    for (const char* name : {"PackUfloat10_11_11", "UnpackUfloat10_11_11"}) {
        stops[name] = "SPIR-V builder: zero";
    }
    return stops;
}();

// An immediate of the argument's type where one exists; a 32-bit payload otherwise (the
// immediate parameter kinds read the payload, and no built emitter reads these as ids).
IR::Value ArgumentFor(IR::Type type) {
    // Types without a case of their own, U8 and U16 among them, get the 32-bit 7 that the
    // kContextStops messages quote. Another number would change those messages and would have to
    // stay out of range for them.
    switch (type) {
    case IR::Type::U1:
        return IR::Value{true};
    case IR::Type::U64:
        return IR::Value{uint64_t{5}};
    case IR::Type::F32:
        return IR::Value{1.5f};
    case IR::Type::StringLiteral:
        return IR::Value{"format"};
    default:
        return IR::Value{uint32_t{7}};
    }
}

// Holds one compute context with an open function and block, plus an IR block to build
// instructions in. The context is optional because the stage record must be filled in before it is
// constructed.
struct DispatchFixture : testing::Test {
    DispatchFixture() : stage{HwStage::Compute, SwStage::Compute} {
        stage.runtime_info.cs_info.workgroup_size = {1, 1, 1};
        ctx.emplace(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
        // Emitters append to the code section, so a function and its first block are opened by
        // hand. These tests inspect ids and word counts and don't finish a module, so nothing
        // closes them.
        ctx->OpFunction(ctx->void_id, spv::FunctionControlMaskNone,
                        ctx->OpTypeFunction(ctx->void_id));
        ctx->current_block_label = ctx->AddLabel(ctx->ReserveId());
    }

    // Appends an instruction whose arguments are all immediates, so an opcode can be emitted
    // without emitting others first. Phi is built apart, with no operands and U32 passed as its
    // type, without asking NumArgsOf or ArgTypeOf.
    IR::Inst* Make(Opcode op) {
        if (op == Opcode::Phi) {
            return &*block.PrependNewInst(block.end(), op, {},
                                          static_cast<uint64_t>(IR::Type::U32));
        }
        std::vector<IR::Value> args;
        for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
            args.push_back(ArgumentFor(IR::ArgTypeOf(op, i)));
        }
        return &*block.PrependNewInst(block.end(), op, std::span<const IR::Value>{args});
    }

    // Members are built in this order and destroyed in reverse: the context is made from the stage
    // record and the block from the pool, so each must come after what it uses.
    StageFixture stage;
    std::optional<EmitContext> ctx;
    IR::ObjectPool<IR::Inst> pool;
    IR::Block block{pool};
};

// The opcode list in slices, so that the death tests of each slice run in parallel.
constexpr size_t kSlices = 8;

struct EmitInstDeathTest : DispatchFixture, testing::WithParamInterface<size_t> {};

TEST_P(EmitInstDeathTest, EveryOpcodeReachesItsEmitterOrANamedStop) {
    // Rounds up so that no opcode is left over: 100 opcodes would give slices of 13, with the last
    // one covering 91 to 99. The clamp below also leaves a slice empty when it would start past
    // the end.
    const size_t slice = (IR::kNumOpcodes + kSlices - 1) / kSlices;
    const size_t first = GetParam() * slice;
    const size_t last = std::min(first + slice, IR::kNumOpcodes);
    for (size_t index = first; index < last; ++index) {
        const auto op = static_cast<Opcode>(index);
        const std::string name{IR::NameOf(op)};
        SCOPED_TRACE(name);
        IR::Inst* const inst = Make(op);
        EXPECT_TRUE(HasEmitter(op));
        if (const auto stop = kStops.find(name); stop != kStops.end()) {
            // The emitter runs in a child process, so the stop ends only the child and this
            // context stays usable for the next opcode.
            EXPECT_DEATH(EmitInst(*ctx, inst), stop->second);
            continue;
        }
        if (const auto stop = kContextStops.find(name); stop != kContextStops.end()) {
            EXPECT_DEATH(EmitInst(*ctx, inst), stop->second);
            continue;
        }
        // Zero is never a valid SPIR-V id, so a nonzero definition afterwards proves that the
        // emitter stored its result. The context is shared by the whole slice, so each emitter
        // runs after the code of the earlier ones.
        inst->SetDefinition(0);
        EmitInst(*ctx, inst);
        if (IR::TypeOf(op) == IR::Type::Void) {
            EXPECT_EQ(inst->Definition(), 0u) << "a Void result never writes the definition";
        } else {
            EXPECT_NE(inst->Definition(), 0u);
        }
    }
}

// The range excludes its upper end, giving parameters 0 to 7.
INSTANTIATE_TEST_SUITE_P(OpcodeList, EmitInstDeathTest, testing::Range<size_t>(0, kSlices));

// Every stop of the list names an opcode of the list, routed to its own emitter.
TEST(EmitInstStops, EveryListedStopIsAnOpcodeWithItsOwnEmitter) {
    // The dispatch test looks stops up by opcode name, so a misspelt or outdated key in kStops
    // would simply never be found; this search reports it.
    for (const auto& [name, message] : kStops) {
        bool found = false;
        for (size_t index = 0; index < IR::kNumOpcodes; ++index) {
            const auto op = static_cast<Opcode>(index);
            if (IR::NameOf(op) == name) {
                found = true;
                EXPECT_TRUE(HasEmitter(op)) << name;
            }
        }
        EXPECT_TRUE(found) << name;
    }
}

TEST_F(DispatchFixture, VoidLeavesTheDefinitionAndEmitsNothing) {
    IR::Inst* const inst = Make(Opcode::Void);
    // An arbitrary nonzero marker, so that both an overwrite and a reset to zero would show.
    inst->SetDefinition(77);
    const auto before = ctx->SectionWords(SpirvBuilder::Section::Code).size();
    EmitInst(*ctx, inst);
    EXPECT_EQ(inst->Definition(), 77u);
    EXPECT_EQ(ctx->SectionWords(SpirvBuilder::Section::Code).size(), before);
}

TEST_F(DispatchFixture, AliasesTakeTheirArgumentsId) {
    // The value has to be emitted before its alias, since the alias copies the definition that
    // this call stores.
    IR::Inst* const value = Make(Opcode::UndefU32);
    EmitInst(*ctx, value);
    IR::Inst* const alias = &*block.PrependNewInst(block.end(), Opcode::GetPcLo,
                                                   {IR::Value{value}});
    EmitInst(*ctx, alias);
    EXPECT_EQ(alias->Definition(), value->Definition());
    IR::Inst* const condition = Make(Opcode::UndefU1);
    EmitInst(*ctx, condition);
    IR::Inst* const ref = &*block.PrependNewInst(block.end(), Opcode::ConditionRef,
                                                 {IR::Value{condition}});
    EmitInst(*ctx, ref);
    EXPECT_EQ(ref->Definition(), condition->Definition());
}

// Id arguments are converted first to last, so new constants are declared in argument order.
TEST_F(DispatchFixture, ImmediateArgumentsBecomeConstantsInArgumentOrder) {
    // The constants descend while ids are handed out upwards, so 1004 gets the lowest id only if
    // the arguments are converted first to last. The flags carry 4, the number of values after the
    // format string.
    IR::Inst* const print = &*block.PrependNewInst(
        block.end(), Opcode::DebugPrint,
        {IR::Value{"values"}, IR::Value{1004u}, IR::Value{1003u}, IR::Value{1002u},
         IR::Value{1001u}});
    print->SetFlags(4);
    EmitInst(*ctx, print);
    // Asking for a constant again returns the id it already has, so this reads back the
    // declaration order. The values must be new to the context, because one declared earlier would
    // keep its older id.
    const auto id = [&](uint32_t value) { return ctx->OpConstant(ctx->U32[1], value).value; };
    EXPECT_LT(id(1004), id(1003));
    EXPECT_LT(id(1003), id(1002));
    EXPECT_LT(id(1002), id(1001));
}

} // namespace
} // namespace EmitContextTest
