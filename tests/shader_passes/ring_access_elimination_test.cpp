// Ring access elimination over hand-built IR: LS writes to LDS, ES ring stores, GS ring loads
// and GS ring stores through a copy shader's map become attribute accesses; the guards on the
// GS rule's divisors and map stop with the shader named.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ring_access_elimination.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Opcode;

// One block; leaves named "d" (the data) and "h" (the V#).
struct RingProgram {
    // Every instruction goes into one block, and the leaves are undefined values, so no constant
    // can be folded into them and each keeps an identity that Describe can compare. The hash
    // 0xABCD is the one the stop messages must print as 0xabcd.
    explicit RingProgram(HwStage stage) : p(1, {}) {
        p.info.hw_stage = stage;
        p.info.pgm_hash = 0xABCD;
        data = Append(Opcode::UndefU32, {});
        data64 = Append(Opcode::UndefU64, {});
        handle = Append(Opcode::UndefU32x4, {});
    }
    // Inserting before end() puts each instruction last, so program order is call order. The
    // returned Value points at an instruction held by p and is usable only while this RingProgram
    // lives.
    IR::Value Append(Opcode op, std::initializer_list<IR::Value> args, uint64_t flags = 0) {
        IR::Block& block = *p.blocks[0];
        return IR::Value{&*block.PrependNewInst(block.end(), op, args, flags)};
    }
    // All three components are immediates, in the order index, voffset, soffset, so the pass can
    // work out vertex and attribute from constants.
    IR::Value Address(uint32_t index, uint32_t voffset, uint32_t soffset) {
        return Append(Opcode::CompositeConstructU32x3,
                      {IR::Value{index}, IR::Value{voffset}, IR::Value{soffset}});
    }
    // Packs the buffer flags into the raw word an instruction carries. A ring access is marked by
    // glc and slc together; with ring false both are clear and the access counts as an ordinary
    // buffer store.
    static uint64_t RingFlags(uint32_t offset, bool idxen = false, bool ring = true) {
        IR::BufferInstInfo info{};
        info.offset = offset;
        info.idxen = idxen;
        info.glc = ring;
        info.slc = ring;
        return info.Raw();
    }
    void Store(uint32_t offset, bool ring = true) {
        Append(Opcode::StoreBufferU32, {handle, Address(0, 0, 0), data},
               RingFlags(offset, false, ring));
    }
    // A load whose result a register write keeps alive.
    IR::Inst* Load(uint32_t index, uint32_t voffset, uint32_t soffset, bool idxen) {
        const IR::Value load = Append(
            Opcode::LoadBufferU32, {handle, Address(index, voffset, soffset)}, RingFlags(0, idxen));
        Append(Opcode::SetVectorRegister, {IR::Value{IR::VectorReg{0}}, load});
        return load.InstPtr();
    }

    // Prints a value as nested text by recursing through its arguments, so one string comparison
    // checks opcode, operands and their order. An immediate that is not an attribute is read as
    // U32, so other immediate kinds must not reach it.
    std::string Describe(const IR::Value& value) const {
        // Handled before the immediate branch so that an attribute operand prints by name and is
        // never read as a number.
        if (value.Type() == IR::Type::Attribute) {
            return IR::NameOf(value.Attribute());
        }
        if (value.IsImmediate()) {
            return fmt::format("{}", value.U32());
        }
        const IR::Inst* inst = value.InstPtr();
        // Compared by instruction identity, before the generic path, which would print the opcode
        // of the undefined value instead of the short name.
        if (inst == data.InstPtr()) {
            return "d";
        }
        if (inst == data64.InstPtr()) {
            return "d64";
        }
        std::string text{IR::NameOf(inst->GetOpcode())};
        text += '(';
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            text += (i ? ", " : "") + Describe(inst->Arg(i));
        }
        return text + ')';
    }
    // The program's effects in order: attribute writes, buffer accesses, shared writes.
    std::vector<std::string> Effects() const {
        std::vector<std::string> effects;
        for (const IR::Inst& inst : p.blocks[0]->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::SetAttribute:
            case Opcode::StoreBufferU32:
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64:
                // The cast is needed because a Value holds a non-const instruction pointer;
                // Describe only reads through it.
                effects.push_back(Describe(IR::Value{const_cast<IR::Inst*>(&inst)}));
                break;
            default:
                break;
            }
        }
        return effects;
    }

    BuiltProgram p;
    IR::Value data, data64, handle;
};

// An LDS byte address splits into 16-byte parameters of four dwords. Address 36 is 2 * 16 + 4, so
// Param2 component 1. The 64-bit write at 24 is 16 + 8 and becomes two writes, low dword to Param1
// component 2 and high dword to component 3.
TEST(RingAccessElimination, LocalStageWritesBecomeParameters) {
    RingProgram ls(HwStage::Local);
    ls.Append(Opcode::WriteSharedU64, {IR::Value{24u}, ls.data64});
    ls.Append(Opcode::WriteSharedU32, {IR::Value{36u}, ls.data});
    Optimization::RingAccessElimination(ls.p.program, RuntimeInfo{SwStage::Vertex, HwStage::Local});
    EXPECT_EQ(ls.Effects(),
              (std::vector<std::string>{
                  "SetAttribute(Param1, BitCastF32U32(CompositeExtractU32x2(UnpackUint2x32(d64), "
                  "0)), 2)",
                  "SetAttribute(Param1, BitCastF32U32(CompositeExtractU32x2(UnpackUint2x32(d64), "
                  "1)), 3)",
                  "SetAttribute(Param2, BitCastF32U32(d), 1)"}));
}

// Slot 0 of the export vertex is Position0 and the parameters follow. Offset 20 is 16 + 4, giving
// Param0 component 1; offset 8 stays in slot 0 as component 2. Effects keep the order of the
// stores, not of their offsets.
TEST(RingAccessElimination, ExportStageRingStoresBecomeOutputs) {
    RingProgram es(HwStage::Export);
    es.Store(20);
    es.Store(8);
    es.Store(4, false); // not a ring access: left alone
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Export};
    // Counted in dwords: 8 make a 32-byte vertex, which is why offset 20 is accepted here.
    runtime.es_info.ring_item_size = 8;
    Optimization::RingAccessElimination(es.p.program, runtime);
    const std::vector<std::string> effects = es.Effects();
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[0], "SetAttribute(Param0, BitCastF32U32(d), 1)");
    EXPECT_EQ(effects[1], "SetAttribute(Position0, BitCastF32U32(d), 2)");
    EXPECT_TRUE(effects[2].starts_with("StoreBufferU32(")) << effects[2];
}

// Each dword of the input vertex takes 256 bytes of soffset. 2304 / 256 = 9, which is slot 2
// component 1, and slot 2 is Param1 because slot 0 is Position0. The vertex is voffset / 4, or
// index / 4 when idxen is set: 12 gives vertex 3 even though voffset is 8. In the expected text
// the component comes before the vertex.
TEST(RingAccessElimination, GeometryRingLoadsReadInputVertices) {
    struct LoadCase {
        uint32_t index, voffset, soffset;
        bool idxen;
        const char* read;
    };
    const LoadCase kLoads[] = {
        {0, 8, 2304, false, "GetAttribute(Param1, 1, 2)"},
        {12, 8, 2304, true, "GetAttribute(Param1, 1, 3)"},
        {0, 4, 512, false, "GetAttribute(Position0, 2, 1)"},
        {0, 0, 1024 + 768, false, "GetAttribute(Param0, 3, 0)"},
    };
    for (const LoadCase& c : kLoads) {
        RingProgram gs(HwStage::Geometry);
        IR::Inst* const load = gs.Load(c.index, c.voffset, c.soffset, c.idxen);
        RuntimeInfo runtime{SwStage::Geometry, HwStage::Geometry};
        // An empty layout is enough because the program has no ring store to look up in a copy
        // shader's map.
        Optimization::RewriteGeometryRingAccesses(gs.p.program, runtime, {});
        // Starts from the pointer taken before the pass, so it checks that the original load value
        // now leads to the attribute read.
        EXPECT_EQ(gs.Describe(IR::Value{load}), fmt::format("BitCastU32F32({})", c.read))
            << c.soffset;
    }
}

using MapEntry = std::pair<const uint32_t, std::pair<Attribute, uint32_t>>;

// Builds a layout without parsing a copy shader, which lets a test choose spacing, dword count and
// keys independently, including combinations meant to stop the pass.
CopyShaderLayout HandLayout(std::initializer_list<MapEntry> entries, uint32_t spacing,
                            uint32_t dwords) {
    CopyShaderLayout layout;
    layout.attribute_map = entries;
    layout.attribute_spacing = spacing;
    layout.dwords_per_vertex = dwords;
    return layout;
}

// The expected keys follow from rounding the store offset down to a multiple of 4 * spacing,
// wrapping it at 4 * vertices * dwords per vertex, and multiplying by 16. The map then turns that
// key into an attribute and component.
TEST(RingAccessElimination, GeometryRingStoresWriteTheCopyShadersOutputs) {
    struct StoreCase {
        const char* name;
        const char* copy_shader; // corpus program, or null for the hand-made layout
        uint32_t vertices, vertex_size, offset;
        const char* written;
    };
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    const StoreCase kStores[] = {
        // u = 20: v = 4, w = 16, key 256.
        {"spacing 4", "copy_position_four", 4, 4, 20,
         "SetAttribute(Position0, BitCastF32U32(d), 1)"},
        {"parameter", "copy_params", 4, 8, 80, "SetAttribute(Param0, BitCastF32U32(d), 2)"},
        // w = 16 reaches the 4 x 1 x 4 bytes of the vertex area and wraps to key 0.
        {"wrapped past the vertex area", "copy_position_four", 1, 4, 20,
         "SetAttribute(Position0, BitCastF32U32(d), 0)"},
        // VERT_ITEMSIZE 8 is below the copy shader's 12 dwords: 12 is used, so w = 32 stays
        // inside the 48-byte area and finds key 512.
        {"VERT_ITEMSIZE below the loads", nullptr, 1, 8, 32,
         "SetAttribute(Param0, BitCastF32U32(d), 0)"},
    };
    for (const StoreCase& c : kStores) {
        SCOPED_TRACE(c.name);
        RingProgram gs(HwStage::Geometry);
        gs.Store(c.offset);
        RuntimeInfo runtime{SwStage::Geometry, HwStage::Geometry};
        runtime.gs_info.max_output_vertices = c.vertices;
        runtime.gs_info.ring_item_size_out = c.vertex_size;
        // The hand-made layout has keys 0 and 512 on purpose: with the smaller size of 8 dwords
        // the area would be 32 bytes, offset 32 would wrap to key 0, and Position0 would be
        // written instead of Param0.
        const CopyShaderLayout layout =
            c.copy_shader ? ParseCopyShader(ReadCorpus(c.copy_shader))
                          : HandLayout({{0, {Attribute::Position0, 0}},
                                        {512, {Attribute::Param0, 0}}},
                                       8, 12);
        // Capture starts and ends within each iteration, so one case's warnings cannot satisfy or
        // upset the checks of the next.
        testing::internal::CaptureStderr();
        Optimization::RewriteGeometryRingAccesses(gs.p.program, runtime, layout);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gs.Effects(), std::vector<std::string>{c.written});
        // The pass also has to leave the layout it used in the program's info, not just rewrite
        // the stores.
        EXPECT_EQ(gs.p.info.copy_shader.attribute_map, layout.attribute_map);
        const std::string warning = "VERT_ITEMSIZE 8 is different than actual number of dwords "
                                    "per vertex 12";
        const size_t at = log.find(warning);
        if (c.copy_shader) {
            EXPECT_EQ(at, std::string::npos) << log;
        } else {
            ASSERT_NE(at, std::string::npos) << log;
            // Searching again from just past the first hit proves that the warning appears once.
            EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "logged twice: " << log;
        }
    }
}

// Position1 has no fixed meaning: each component is looked up in the first row of the outputs
// table. Component 1 is set to kind 16 and becomes ClipDistance index 1. Component 2 has no kind,
// so its store disappears with a warning and a single effect remains.
TEST(RingAccessElimination, ExtraPositionComponentsGoThroughTheOutputMap) {
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    RingProgram gs(HwStage::Geometry);
    gs.Store(0);
    gs.Store(4);
    RuntimeInfo runtime{SwStage::Geometry, HwStage::Geometry};
    runtime.gs_info.max_output_vertices = 1;
    runtime.gs_info.ring_item_size_out = 4;
    runtime.gs_info.outputs[0][1] = VertexOutputKind{16}; // ClipDist1
    runtime.gs_info.outputs[0][2] = VertexOutputKind::None;
    testing::internal::CaptureStderr();
    Optimization::RewriteGeometryRingAccesses(
        gs.p.program, runtime,
        HandLayout({{0, {Attribute::Position1, 1}}, {64, {Attribute::Position1, 2}}}, 1, 2));
    const std::string log = testing::internal::GetCapturedStderr();
    // Offset 0 finds key 0 (x of kind 16); offset 4 finds key 64 (z, kind 0: only a warning).
    EXPECT_EQ(gs.Effects(),
              std::vector<std::string>{"SetAttribute(ClipDistance, BitCastF32U32(d), 1)"});
    EXPECT_NE(log.find("The z component of Position1 isn't mapped, skipping"), std::string::npos)
        << log;
}

// The store carries the ring flags, so it is the compute stage, not the flags, that keeps it
// untouched. The shared write stays an LDS access for the same reason.
TEST(RingAccessElimination, OtherStagesAreLeftAlone) {
    RingProgram cs(HwStage::Compute);
    cs.Store(4);
    cs.Append(Opcode::WriteSharedU32, {IR::Value{0u}, cs.data});
    Optimization::RingAccessElimination(cs.p.program,
                                        RuntimeInfo{SwStage::Compute, HwStage::Compute});
    const std::vector<std::string> effects = cs.Effects();
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_TRUE(effects[0].starts_with("StoreBufferU32(")) << effects[0];
    EXPECT_TRUE(effects[1].starts_with("WriteSharedU32(")) << effects[1];
}

struct RingStopCase {
    const char* name;
    CopyShaderLayout layout;
    uint32_t vertices, vertex_size;
    const char* message;
};

// Runs in the child process of a death test. The store at offset 0 needs key 0, so a layout
// without that key gets past the divisor guards and stops at the map lookup.
void StoreThrough(const RingStopCase& c) {
    RingProgram gs(HwStage::Geometry);
    gs.Store(0);
    RuntimeInfo runtime{SwStage::Geometry, HwStage::Geometry};
    runtime.gs_info.max_output_vertices = c.vertices;
    runtime.gs_info.ring_item_size_out = c.vertex_size;
    Optimization::RewriteGeometryRingAccesses(gs.p.program, runtime, c.layout);
}

// 8 dwords are 32 bytes, so the last valid dword is at offset 28 and 32 is the first one past the
// vertex.
void StoreBeyondTheExportVertex() {
    RingProgram es(HwStage::Export);
    es.Store(32);
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Export};
    runtime.es_info.ring_item_size = 8;
    Optimization::RingAccessElimination(es.p.program, runtime);
}

// The address is an instruction rather than an immediate, so no parameter or component can be
// derived from it.
void WriteLdsAtAComputedAddress() {
    RingProgram ls(HwStage::Local);
    ls.Append(Opcode::WriteSharedU32, {ls.data, ls.data});
    Optimization::RingAccessElimination(ls.p.program,
                                        RuntimeInfo{SwStage::Vertex, HwStage::Local});
}

TEST(RingAccessEliminationDeathTest, UnusableRecordsStopNamingTheShader) {
    // Threadsafe style re-executes the test binary for each death test instead of only forking,
    // which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row breaks one condition and keeps the others valid, so the message identifies the
    // guard that fired. The row without a vertex size also needs 0 dwords in the layout, since a
    // larger count there would replace the runtime's 0.
    const RingStopCase kStops[] = {
        {"spacing 0", HandLayout({{0, {Attribute::Position0, 0}}}, 0, 1), 1, 4,
         "Geometry shader 0xabcd: its copy shader's ring offsets give no spacing"},
        {"no output vertices", HandLayout({{0, {Attribute::Position0, 0}}}, 4, 1), 0, 4,
         "Geometry shader 0xabcd: the runtime record gives 0 output vertices of 4 dwords"},
        {"no vertex size", HandLayout({{0, {Attribute::Position0, 0}}}, 4, 0), 3, 0,
         "Geometry shader 0xabcd: the runtime record gives 3 output vertices of 0 dwords"},
        {"key not in the map", HandLayout({{256, {Attribute::Position0, 0}}}, 4, 1), 3, 4,
         "Geometry shader 0xabcd: its copy shader maps no output at ring offset 0x0"},
    };
    for (const RingStopCase& c : kStops) {
        SCOPED_TRACE(c.name);
        // The message is matched as a regular expression against the child's stderr, and the exit
        // code must be 23 as well, so a crash such as a division by zero does not pass.
        EXPECT_EXIT(StoreThrough(c), testing::ExitedWithCode(23), c.message);
    }
    EXPECT_EXIT(StoreBeyondTheExportVertex(), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(WriteLdsAtAComputedAddress(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace Shader::Test
