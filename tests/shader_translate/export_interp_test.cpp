// The fetch-shader call, EXP and VINTRP: instruction words from llvm-mc-14 (bonaire), decoded
// and translated, with the block's IR compared as text.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "tests/support/gpu_log_capture.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

// Translates single instructions in a pixel or vertex setting and compares both the IR and what
// the translator records beside it: exported targets, interpolation kinds, the fetch shader and
// logged warnings. The two fixtures set the stage in info and runtime_info and then call Reset;
// tests that change the runtime info or profile do so before calling Reset again, and only then
// translate and read the text. Refusals come in three strengths, each with its own kind of check:
// a warning with the write skipped, info.translation_failed, or the end of the process.
GcnInstruction DecodeOne(const std::vector<uint32_t>& words) {
    GcnCodeSlice slice{words};
    GcnDecoder decoder;
    return decoder.decodeInstruction(slice);
}

// A colour record: data format, number format, conversion, export format and swizzle bytes.
PixelColorBuffer Record(uint32_t data, uint32_t number, uint32_t conversion, uint32_t export_format,
                        uint32_t swizzle = 0) {
    // The fields are packed without masking, so data must stay below 64, number below 16 and
    // conversion below 8, or they spill into the next field. Record(4, 4, 1, 1) gives 4 + 256 +
    // 1024 + 8192 = 0x2504.
    return {data | (number << 6) | (conversion << 10) | (export_format << 13), swizzle};
}

struct PixelTranslate : TranslatorFixture {
    PixelTranslate() {
        info.hw_stage = HwStage::Pixel;
        info.sw_stage = SwStage::Fragment;
        runtime_info = RuntimeInfo{SwStage::Fragment, HwStage::Pixel};
        Reset();
    }
};

struct ExportCase {
    const char* name;
    std::vector<uint32_t> words;
    // A plain function pointer, so the lambdas in the tables can't capture anything and must work
    // through their two arguments.
    void (*setup)(RuntimeInfo&, Profile&);
    std::string ir;
    // One bit per colour target, so mrt5 gives 1 << 5 = 0x20. Depth and null exports leave it 0.
    uint8_t exported_targets;
};

// In the first word, bits 0 to 3 enable components, bits 4 to 9 give the target, bit 10 is compr,
// bit 11 done and bit 12 vm; 0xF8000425 is thus a compressed export to target 2. The second word
// holds a register number per byte. The target's export format then decides which channels are
// written: 1 gives x, 3 gives x and w, 9 gives all four. Reads of all needed registers come before
// the first write.
TEST_F(PixelTranslate, ColourAndDepthExports) {
    const ExportCase cases[] = {
        {"exp mrt0 v0, v1, v2, v3 with export format 3 writes x and w",
         {0xF800000F, 0x03020100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.color_buffers[0] = Record(10, 0, 0, 3); },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; %2 = GetVectorRegister VGPR3; "
         "%3 = BitCastF32U32 %2; SetAttribute RenderTarget0, %1, #0; "
         "SetAttribute RenderTarget0, %3, #3",
         0x01},
        {"dual-source blending: mrt1 takes buffer 0's record",
         {0xF800001F, 0x03020100},
         [](RuntimeInfo& r, Profile&) {
             // Buffer 1 gets format 9 as a contrast: if its record were used, four channels would
             // be written instead of x alone. The write and the exported bit still belong to
             // target 1.
             r.fs_info.dual_source_blend = 1;
             r.fs_info.color_buffers[0] = Record(10, 0, 0, 1);
             r.fs_info.color_buffers[1] = Record(10, 0, 0, 9);
         },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; "
         "SetAttribute RenderTarget1, %1, #0",
         0x02},
        {"swizzle (6, 5, 4, 7) exchanges red and blue",
         {0xF800000F, 0x03020100},
         [](RuntimeInfo& r, Profile&) {
             // Read from the low byte up, this is 6, 5, 4, 7, where 4 to 7 stand for x to w.
             // Channel 0 therefore takes component 2, which is v2, and channel 2 takes v0.
             r.fs_info.color_buffers[0] = Record(10, 0, 0, 9, 0x07040506);
         },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; %2 = GetVectorRegister VGPR1; "
         "%3 = BitCastF32U32 %2; %4 = GetVectorRegister VGPR2; %5 = BitCastF32U32 %4; "
         "%6 = GetVectorRegister VGPR3; %7 = BitCastF32U32 %6; "
         "SetAttribute RenderTarget0, %5, #0; SetAttribute RenderTarget0, %3, #1; "
         "SetAttribute RenderTarget0, %1, #2; SetAttribute RenderTarget0, %7, #3",
         0x01},
        {"exp mrt2 compr with format 4 unpacks two half pairs",
         {0xF8000425, 0x00000100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.color_buffers[2] = Record(12, 7, 0, 4); },
         "%0 = GetVectorRegister VGPR0; %1 = UnpackHalf2x16 %0; "
         "%2 = CompositeExtractF32x2 %1, #0; %3 = CompositeExtractF32x2 %1, #1; "
         "%4 = GetVectorRegister VGPR1; %5 = UnpackHalf2x16 %4; "
         "%6 = CompositeExtractF32x2 %5, #0; %7 = CompositeExtractF32x2 %5, #1; "
         "SetAttribute RenderTarget2, %2, #0; SetAttribute RenderTarget2, %3, #1; "
         "SetAttribute RenderTarget2, %6, #2; SetAttribute RenderTarget2, %7, #3",
         0x04},
        {"integer target at mrt5 converts on write",
         {0xF800005F, 0x03020100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.color_buffers[5] = Record(4, 4, 1, 1); },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; %2 = ConvertU32F32 %1; "
         "%3 = BitCastF32U32 %2; SetAttribute RenderTarget5, %3, #0",
         0x20},
        {"8-bit unorm target on driver 28 is biased",
         {0xF800000F, 0x03020100},
         [](RuntimeInfo& r, Profile& p) {
             r.fs_info.color_buffers[0] = Record(10, 0, 0, 1);
             // Without this flag the same 8-bit record is written unchanged, as the first case
             // shows. The subtracted amount is tiny against an 8-bit step of 1/255, about 0.0039.
             p.is_driver_28 = true;
         },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; "
         "%2 = FPSub32 %1, #7.843138e-06; SetAttribute RenderTarget0, %2, #0",
         0x01},
        {"export format 0 marks the target and writes nothing",
         {0xF800003F, 0x03020100},
         [](RuntimeInfo&, Profile&) {},
         "",
         0x08},
        {"vm discards the lanes outside EXEC first",
         {0xF800101F, 0x03020100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.color_buffers[1] = Record(10, 0, 0, 1); },
         "%0 = GetExec; %1 = LogicalNot %0; DiscardCond %1; %2 = GetVectorRegister VGPR0; "
         "%3 = BitCastF32U32 %2; SetAttribute RenderTarget1, %3, #0",
         0x02},
        {"exp mrtz with the depth mask 0b0001 writes only depth",
         {0xF800008F, 0x03020100},
         [](RuntimeInfo& r, Profile&) {
             // The instruction enables all four components, but export_control keeps only bit 0,
             // so v1 to v3 aren't even read. A depth format other than 0 is needed as well, as a
             // later case shows.
             r.fs_info.depth_export_format = 9;
             r.fs_info.export_control = 1;
         },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; SetAttribute Depth, %1, #0",
         0x00},
        {"depth, stencil, sample mask; w goes nowhere",
         {0xF800008F, 0x03020100},
         [](RuntimeInfo& r, Profile&) {
             r.fs_info.depth_export_format = 9;
             r.fs_info.export_control = 0xF;
         },
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; %2 = GetVectorRegister VGPR1; "
         "%3 = BitCastF32U32 %2; %4 = GetVectorRegister VGPR2; %5 = BitCastF32U32 %4; "
         "%6 = GetVectorRegister VGPR3; %7 = BitCastF32U32 %6; SetAttribute Depth, %1, #0; "
         "SetAttribute StencilRef, %3, #0; SetAttribute SampleMask, %5, #0",
         0x00},
        {"exp null with components writes nothing", {0xF800009F, 0x03020100},
         [](RuntimeInfo&, Profile&) {}, "", 0x00},
        {"depth export format 0 writes nothing",
         {0xF800008F, 0x03020100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.export_control = 1; },
         "",
         0x00},
        {"compressed depth uses z of the second pair only",
         {0xF800048F, 0x00000100},
         [](RuntimeInfo& r, Profile&) { r.fs_info.depth_export_format = 4; },
         "%0 = GetVectorRegister VGPR0; %1 = UnpackHalf2x16 %0; "
         "%2 = CompositeExtractF32x2 %1, #0; %3 = CompositeExtractF32x2 %1, #1; "
         "%4 = GetVectorRegister VGPR1; %5 = UnpackHalf2x16 %4; "
         "%6 = CompositeExtractF32x2 %5, #0; SetAttribute Depth, %2, #0; "
         "SetAttribute StencilRef, %3, #0; SetAttribute SampleMask, %6, #0",
         0x00},
    };
    for (const ExportCase& c : cases) {
        // Every input is rebuilt, and exported_targets cleared, so that no setting or target bit
        // leaks in from the case before. Setup has to run before Reset so that the new translator
        // starts from it.
        runtime_info = RuntimeInfo{SwStage::Fragment, HwStage::Pixel};
        profile = Profile{};
        info.exported_targets = 0;
        c.setup(runtime_info, profile);
        Reset();
        t->TranslateInstruction(DecodeOne(c.words));
        EXPECT_EQ(Text(), c.ir) << c.name;
        EXPECT_EQ(info.exported_targets, c.exported_targets) << c.name;
    }
}

struct VertexTranslate : TranslatorFixture {
    VertexTranslate() {
        info.hw_stage = HwStage::Vertex;
        info.sw_stage = SwStage::Vertex;
        runtime_info = RuntimeInfo{SwStage::Vertex, HwStage::Vertex};
        Reset();
    }
};

// Targets 12 and 13 are pos0 and pos1, and parameters start at 32, so 0xF8000235 is target 35,
// param3, with x and z enabled. Unlike colour exports, each component is written right after it is
// read. Parameters and pos0 need no mapping, whereas pos1 takes the meaning of each component from
// the runtime info.
TEST_F(VertexTranslate, PositionAndParameterExports) {
    const ExportCase cases[] = {
        {"exp pos0 v0, v1, v2, v3 done",
         {0xF80008CF, 0x03020100},
         [](RuntimeInfo&, Profile&) {},
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; "
         "SetAttribute Position0, %1, #0; %2 = GetVectorRegister VGPR1; "
         "%3 = BitCastF32U32 %2; SetAttribute Position0, %3, #1; "
         "%4 = GetVectorRegister VGPR2; %5 = BitCastF32U32 %4; "
         "SetAttribute Position0, %5, #2; %6 = GetVectorRegister VGPR3; "
         "%7 = BitCastF32U32 %6; SetAttribute Position0, %7, #3",
         0},
        {"exp pos1: clip distance 0, point size, layer, cull distance 3",
         {0xF80000DF, 0x07060504},
         [](RuntimeInfo& r, Profile&) {
             // Row 0 of outputs describes pos1, one kind per component. Clip and cull distances
             // use their own number as the index, so kind 10 lands in CullDistance #3, while point
             // size and layer go to index 0.
             r.hw_vs_info.outputs[0] = {VertexOutputKind::ClipDist0, VertexOutputKind::PointSize,
                                        VertexOutputKind::RenderTargetIndex,
                                        static_cast<VertexOutputKind>(10)};
         },
         "%0 = GetVectorRegister VGPR4; %1 = BitCastF32U32 %0; "
         "SetAttribute ClipDistance, %1, #0; %2 = GetVectorRegister VGPR5; "
         "%3 = BitCastF32U32 %2; SetAttribute PointSize, %3, #0; "
         "%4 = GetVectorRegister VGPR6; %5 = BitCastF32U32 %4; "
         "SetAttribute RenderTargetIndex, %5, #0; %6 = GetVectorRegister VGPR7; "
         "%7 = BitCastF32U32 %6; SetAttribute CullDistance, %7, #3",
         0},
        {"emulated primitives skip point size, layer and viewport",
         {0xF80000DF, 0x07060504},
         [](RuntimeInfo& r, Profile&) {
             // The three skipped components are still read and converted; just their writes are
             // missing, and each adds a warning. The clip distance comes last to show that a skip
             // doesn't stop the components after it.
             r.vs_info.tess_emulated_primitive = 1;
             r.hw_vs_info.outputs[0] = {VertexOutputKind::ViewportIndex,
                                        VertexOutputKind::PointSize,
                                        VertexOutputKind::RenderTargetIndex,
                                        VertexOutputKind::ClipDist0};
         },
         "%0 = GetVectorRegister VGPR4; %1 = BitCastF32U32 %0; %2 = GetVectorRegister VGPR5; "
         "%3 = BitCastF32U32 %2; %4 = GetVectorRegister VGPR6; %5 = BitCastF32U32 %4; "
         "%6 = GetVectorRegister VGPR7; %7 = BitCastF32U32 %6; "
         "SetAttribute ClipDistance, %7, #0",
         0},
        {"exp param3 v0, off, v2, off",
         {0xF8000235, 0x00020000},
         [](RuntimeInfo&, Profile&) {},
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; SetAttribute Param3, %1, #0; "
         "%2 = GetVectorRegister VGPR2; %3 = BitCastF32U32 %2; SetAttribute Param3, %3, #2",
         0},
        {"vm outside a pixel stage discards nothing",
         {0xF8001235, 0x00020000},
         [](RuntimeInfo&, Profile&) {},
         "%0 = GetVectorRegister VGPR0; %1 = BitCastF32U32 %0; SetAttribute Param3, %1, #0; "
         "%2 = GetVectorRegister VGPR2; %3 = BitCastF32U32 %2; SetAttribute Param3, %3, #2",
         0},
    };
    // The capture spans the whole table and the extra export below it. The full list is compared
    // in order at the end, so a warning from any other case would fail the test too.
    const TestSupport::GpuLogCapture capture{"warning"};
    for (const ExportCase& c : cases) {
        runtime_info = RuntimeInfo{SwStage::Vertex, HwStage::Vertex};
        c.setup(runtime_info, profile);
        Reset();
        t->TranslateInstruction(DecodeOne(c.words));
        EXPECT_EQ(Text(), c.ir) << c.name;
    }
    // pos1 with an unmapped component warns and skips it.
    runtime_info = RuntimeInfo{SwStage::Vertex, HwStage::Vertex};
    Reset();
    // The fresh runtime info has no kind for pos1's x. The register read stays in the block
    // without a use, and the warning is the fourth in the list.
    t->TranslateInstruction(DecodeOne({0xF80000D1, 0x07060504}));
    EXPECT_EQ(Text(), "%0 = GetVectorRegister VGPR4; %1 = BitCastF32U32 %0");
    const std::vector<std::string> expected{
        "ViewportIndex is exported in vertex shader but tessellation-based primitive emulation "
        "is active. Not implemented yet.",
        "PointSize is exported in vertex shader but tessellation-based primitive emulation is "
        "active. Not implemented yet.",
        "RenderTargetIndex is exported in vertex shader but tessellation-based primitive "
        "emulation is active. Not implemented yet.",
        "The x component of Position1 isn't mapped, skipping"};
    std::vector<std::string> warnings;
    for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
        warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, expected);
}

// Only info.hw_stage changes between cases; the software stage and runtime info stay those of a
// pixel shader, so the refusal has to follow the hardware stage. The text must be empty, which
// means that the target is rejected before any source register is read.
TEST_F(PixelTranslate, TargetsOutsideTheStageAreReported) {
    struct Case {
        const char* name;
        HwStage stage;
        uint32_t control;
    };
    const Case cases[] = {
        {"position from a pixel shader", HwStage::Pixel, 0xF80000CF},
        {"parameter from a pixel shader", HwStage::Pixel, 0xF800020F},
        {"colour from a vertex shader", HwStage::Vertex, 0xF800000F},
        {"depth from a vertex shader", HwStage::Vertex, 0xF800008F},
        {"reserved target 10", HwStage::Pixel, 0xF80000AF},
        {"reserved target 20", HwStage::Vertex, 0xF800014F},
        // Stages without export outputs: the module builder met a position with no variable.
        {"position from a compute shader", HwStage::Compute, 0xF80000CF},
        {"parameter from an export stage", HwStage::Export, 0xF800020F},
        {"position from a hull shader", HwStage::Hull, 0xF80000CF},
    };
    for (const Case& c : cases) {
        info.hw_stage = c.stage;
        info.translation_failed = false;
        Reset();
        t->TranslateInstruction(DecodeOne({c.control, 0x03020100}));
        EXPECT_TRUE(info.translation_failed) << c.name;
        EXPECT_EQ(Text(), "") << c.name;
    }
}

// An export format the export cannot be stored in (a game's register garbage or a form mismatch):
// the target is not written, with one line, and the translation goes on.
TEST_F(PixelTranslate, ExportFormatsWithoutAStoreWriteNothingWithALine) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        PixelColorBuffer record;
        const char* message;
    };
    // Formats 4 and 9 do work in the other form, as ColourAndDepthExports shows: 4 with compr and
    // 9 without. What fails here is the pairing. Bit 10 of the first word, 0x400, switches the
    // form.
    const Case cases[] = {
        {"uncompressed 16-bit format", {0xF800000F, 0x03020100}, Record(10, 0, 0, 4),
         "Unimplemented uncompressed export format 4: the export is not written"},
        {"compressed 32-bit format", {0xF800040F, 0x00000100}, Record(10, 0, 0, 9),
         "Unimplemented compressed export format 9: the export is not written"},
        {"uncompressed reserved format", {0xF800000F, 0x03020100}, Record(10, 0, 0, 15),
         "Unimplemented uncompressed export format 15: the export is not written"},
        {"compressed reserved format", {0xF800040F, 0x00000100}, Record(10, 0, 0, 12),
         "Unimplemented compressed export format 12: the export is not written"},
    };
    for (const Case& c : cases) {
        runtime_info.fs_info.color_buffers[0] = c.record;
        Reset();
        // A new capture per case, opened after Reset, makes the comparison below mean exactly one
        // line for this one export.
        const TestSupport::GpuLogCapture capture{"warning"};
        t->TranslateInstruction(DecodeOne(c.words));
        // The check looks for writes alone, so register reads left behind in the block are
        // allowed.
        EXPECT_EQ(Text().find("SetAttribute"), std::string::npos) << c.name;
        std::vector<std::string> warnings;
        for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
            warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, std::vector<std::string>{c.message}) << c.name;
    }
}

using ExportDeathTest = PixelTranslate;

TEST_F(ExportDeathTest, UnsupportedFormsStop) {
    // An extra position component mapped to an edge flag.
    info.hw_stage = HwStage::Vertex;
    info.sw_stage = SwStage::Vertex;
    runtime_info = RuntimeInfo{SwStage::Vertex, HwStage::Vertex};
    // Row 0, entry 0 is the x component of pos1, the only component that the first word enables.
    // The 2 in the expected message is the number of this kind.
    runtime_info.hw_vs_info.outputs[0][0] = VertexOutputKind::EdgeFlag;
    Reset();
    EXPECT_DEATH(t->TranslateInstruction(DecodeOne({0xF80000D1, 0x07060504})),
                 "Unhandled output 2 on attribute Position1");
    EXPECT_DEATH(t->TranslateInstruction(DecodeOne({0xF8000635, 0x00000100})),
                 "Compressed exports only supported for render targets");
}

// v_interp_p1_f32 v2, v0, attr2.y and v_interp_p2_f32 v2, v1, attr2.y
const std::vector<uint32_t> kP1{0xC8080900};
// From bit 0 up, the word holds the source register (8 bits), channel (2), parameter (6),
// operation (2) and destination (8). 0x0901 is therefore v1, channel 1 (y) and parameter 2; the
// operation is 0 for p1, 1 for p2 and 2 for mov.
const std::vector<uint32_t> kP2{0xC8090901};

// When the host interpolates, p1 leaves nothing in the block and p2 alone reads the finished
// value. The text is the same for every pair, so the difference shows just in
// info.interpolation[2], indexed by parameter. Each mask enables a single pair, whose i and j are
// then in v0 and v1, the sources of kP1 and kP2.
TEST_F(PixelTranslate, InterpolationThroughTheHost) {
    struct Case {
        const char* name;
        uint32_t input_addr;
        InterpolationInfo record;
    };
    const Case cases[] = {
        {"smooth pair", 0x2, {1, 0}},
        {"smooth centroid pair", 0x4, {1, 5}},
        {"smooth sample pair", 0x1, {1, 6}},
        {"no-perspective pair", 0x20, {2, 0}},
        {"no-perspective centroid pair", 0x40, {2, 5}},
    };
    for (const Case& c : cases) {
        runtime_info.fs_info.input_addr = c.input_addr;
        info.interpolation = {};
        Reset();
        t->TranslateInstruction(DecodeOne(kP1));
        t->TranslateInstruction(DecodeOne(kP2));
        EXPECT_EQ(Text(), "%0 = GetAttribute Param2, #1, #0; %1 = BitCastU32F32 %0; "
                          "SetVectorRegister VGPR2, %1")
            << c.name;
        EXPECT_EQ(info.interpolation[2].kind, c.record.kind) << c.name;
        EXPECT_EQ(info.interpolation[2].qualifier, c.record.qualifier) << c.name;
    }
}

// Default 1 stands for (0, 0, 0, 1), so the channel decides the constant and no attribute is read.
// For the moves, selector 0 is p10, 1 is p20 and 2 is p0. With per-vertex access, p20 is a
// difference that must be computed, while p0 is read directly from vertex 0.
TEST_F(PixelTranslate, DefaultValuesPerVertexValuesAndFlatMoves) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        void (*setup)(RuntimeInfo&, Profile&);
        std::string ir;
        // A default value leaves the record at 0, per-vertex reads give 3 and flat reads 4. The
        // two p0 moves have identical text, so this field is what tells them apart.
        uint8_t kind; // of the parameter read
    };
    const Case cases[] = {
        {"default 1 into w gives 1.0", {0xC80D0B01}, // v_interp_p2_f32 v3, v1, attr2.w
         [](RuntimeInfo& r, Profile&) { r.fs_info.inputs[2] = {2, 1, 0, 1}; },
         "%0 = BitCastU32F32 #1; SetVectorRegister VGPR3, %0", 0},
        {"default 1 into x gives 0.0", {0xC80D0801},
         [](RuntimeInfo& r, Profile&) { r.fs_info.inputs[2] = {2, 1, 0, 1}; },
         "%0 = BitCastU32F32 #0; SetVectorRegister VGPR3, %0", 0},
        {"per-vertex switch: p1 then p2 do the arithmetic", {},
         [](RuntimeInfo& r, Profile& p) {
             // p1 writes v2 = p0 + i * (p1 - p0), and p2 then adds j * (p2 - p0) to it. With
             // vertex values 1, 3, 5 and i = 0.25, j = 0.5, that is 1.5 and then 3.5. The order
             // matters, because p2 reads v2 back as its starting value.
             r.fs_info.input_addr = 0x2;
             p.barycentric_on_nvidia = true;
         },
         "%0 = GetAttribute Param2, #1, #0; %1 = GetAttribute Param2, #1, #1; "
         "%2 = GetVectorRegister VGPR0; %3 = BitCastF32U32 %2; %4 = FPSub32 %1, %0; "
         "%5 = FPFma32 %4, %3, %0; %6 = BitCastU32F32 %5; SetVectorRegister VGPR2, %6; "
         "%7 = GetAttribute Param2, #1, #0; %8 = GetAttribute Param2, #1, #2; "
         "%9 = GetVectorRegister VGPR1; %10 = BitCastF32U32 %9; "
         "%11 = GetVectorRegister VGPR2; %12 = BitCastF32U32 %11; %13 = FPSub32 %8, %7; "
         "%14 = FPFma32 %13, %10, %12; %15 = BitCastU32F32 %14; SetVectorRegister VGPR2, %15",
         3},
        {"mov p20 with barycentrics gives p2 - p0", {0xC80E0401}, // v3, p20, attr1.x
         [](RuntimeInfo&, Profile& p) { p.supports_fragment_barycentric = true; },
         "%0 = GetAttribute Param1, #0, #2; %1 = GetAttribute Param1, #0, #0; "
         "%2 = FPSub32 %0, %1; %3 = BitCastU32F32 %2; SetVectorRegister VGPR3, %3",
         3},
        {"mov p0 with barycentrics gives p0", {0xC80E0702}, // v3, p0, attr1.w
         [](RuntimeInfo&, Profile& p) { p.supports_explicit_vertex_parameter = true; },
         "%0 = GetAttribute Param1, #3, #0; %1 = BitCastU32F32 %0; SetVectorRegister VGPR3, %1", 3},
        {"mov p10 of a flat default parameter is vertex 1 alone", {0xC80E0400},
         [](RuntimeInfo& r, Profile& p) {
             // Being flat removes the usual subtraction of vertex 0. The default setting doesn't
             // turn this read into a constant, as it does for p2.
             r.fs_info.inputs[1] = {1, 1, 1, 0};
             p.supports_fragment_barycentric = true;
         },
         "%0 = GetAttribute Param1, #0, #1; %1 = BitCastU32F32 %0; SetVectorRegister VGPR3, %1", 3},
        {"mov p0 without barycentrics is flat", {0xC80E0702},
         [](RuntimeInfo&, Profile&) {},
         "%0 = GetAttribute Param1, #3, #0; %1 = BitCastU32F32 %0; SetVectorRegister VGPR3, %1",
         4},
    };
    for (const Case& c : cases) {
        runtime_info = RuntimeInfo{SwStage::Fragment, HwStage::Pixel};
        profile = Profile{};
        info.interpolation = {};
        c.setup(runtime_info, profile);
        Reset();
        // An empty word list stands for the p1 and p2 pair, which must share one block because the
        // second builds on the first.
        if (c.words.empty()) {
            t->TranslateInstruction(DecodeOne(kP1));
            t->TranslateInstruction(DecodeOne(kP2));
        } else {
            t->TranslateInstruction(DecodeOne(c.words));
        }
        EXPECT_EQ(Text(), c.ir) << c.name;
        // The parameter number sits in bits 10 to 15: 0xC80E0401 gives 1, and kP1 gives 2.
        const uint32_t param = (c.words.empty() ? kP1[0] >> 10 : c.words[0] >> 10) & 0x3F;
        EXPECT_EQ(info.interpolation[param].kind, c.kind) << c.name;
    }
}

using InterpolationDeathTest = PixelTranslate;

TEST_F(InterpolationDeathTest, InvalidInputsStop) {
    struct Case {
        const char* name;
        uint32_t word;
        bool flat;
        const char* message;
    };
    // The second word names v5 as j, which lies outside the one enabled pair in v0 and v1. The
    // last has 0x8001 in its low half, and 0x8001 >> 10 = 32: the 6-bit field can name parameters
    // up to 63, so the bound has to be checked.
    const Case cases[] = {
        {"p2 of a flat parameter", kP2[0], true, "Assertion Failed!"},
        {"p2 whose j holds no barycentric", 0xC8090905, false,
         "Unhandled barycentric attribute RenderTarget0"},
        {"mov selector 3", 0xC80E0403, false, "Invalid V_INTERP_MOV_F32 selector 3"},
        {"mov p10 without barycentrics", 0xC80E0400, false, "Assertion Failed!"},
        {"parameter 32", 0xC8098001, false,
         "attribute 32 is past the 32 parameters\nwhile translating V_INTERP_P2_F32"},
    };
    for (const Case& c : cases) {
        runtime_info.fs_info.input_addr = 0x2;
        // Moves use parameter 1 and p2 uses parameter 2, so both are set. Writing them in each
        // round also clears the flat flag from the first case.
        runtime_info.fs_info.inputs[1].is_flat = c.flat;
        runtime_info.fs_info.inputs[2].is_flat = c.flat;
        Reset();
        EXPECT_DEATH(t->TranslateInstruction(DecodeOne({c.word})), c.message) << c.name;
    }
}

using VertexInterpolationDeathTest = VertexTranslate;

// A vertex stage has no parameters: its fragment-input record would be another stage's bytes.
TEST_F(VertexInterpolationDeathTest, InterpolationInAVertexStageStops) {
    // The flat move is included because it needs no barycentrics, yet must be refused as well.
    for (const uint32_t word : {kP1[0], kP2[0], 0xC80E0402u}) { // p1, p2, mov p0
        Reset();
        EXPECT_DEATH(t->TranslateInstruction(DecodeOne({word})), "interpolation in a vs stage")
            << std::hex << word;
    }
}

// From bit 0 up, word 3 holds four 3-bit selects, the number format and the data format. The
// shuffle puts the constants (0, 1, 0, 0) before the attribute, so a select serves directly as an
// index: 0 and 1 pick constants, 4 to 7 pick x to w. Format 8 turns the order into 7, 6, 5, 4, and
// with one channel select 7 falls back to 4. Number conversion comes before the shuffle, so the
// constants aren't converted.
TEST_F(VertexTranslate, FetchCallReadsConvertsAndReordersAttributes) {
    struct Case {
        const char* name;
        uint32_t word3; // of the V#
        std::string ir;
    };
    const Case cases[] = {
        {"float 32_32_32_32, selects (x, y, z, w)",
         (14u << 15) | (7u << 12) | (7u << 9) | (6u << 6) | (5u << 3) | 4u,
         "%0 = GetAttribute Param0, #0, #0; %1 = GetAttribute Param0, #1, #0; "
         "%2 = GetAttribute Param0, #2, #0; %3 = GetAttribute Param0, #3, #0; "
         "%4 = CompositeConstructF32x4 %0, %1, %2, %3; "
         "%5 = CompositeConstructF32x4 #0, #1, #0, #0; "
         "%6 = CompositeShuffleF32x4 %5, %4, #4, #5, #6, #7; "
         "%7 = CompositeExtractF32x4 %6, #0; %8 = BitCastU32F32 %7; "
         "SetVectorRegister VGPR4, %8; %9 = CompositeExtractF32x4 %6, #1; "
         "%10 = BitCastU32F32 %9; SetVectorRegister VGPR5, %10; "
         "%11 = CompositeExtractF32x4 %6, #2; %12 = BitCastU32F32 %11; "
         "SetVectorRegister VGPR6, %12; %13 = CompositeExtractF32x4 %6, #3; "
         "%14 = BitCastU32F32 %13; SetVectorRegister VGPR7, %14"},
        {"10_10_10_2 reverses, uscaled converts",
         (8u << 15) | (2u << 12) | (7u << 9) | (6u << 6) | (5u << 3) | 4u,
         "%0 = GetAttribute Param0, #0, #0; %1 = GetAttribute Param0, #1, #0; "
         "%2 = GetAttribute Param0, #2, #0; %3 = GetAttribute Param0, #3, #0; "
         "%4 = CompositeConstructF32x4 %0, %1, %2, %3; %5 = CompositeExtractF32x4 %4, #0; "
         "%6 = BitCastU32F32 %5; %7 = ConvertF32U32 %6; %8 = CompositeExtractF32x4 %4, #1; "
         "%9 = BitCastU32F32 %8; %10 = ConvertF32U32 %9; %11 = CompositeExtractF32x4 %4, #2; "
         "%12 = BitCastU32F32 %11; %13 = ConvertF32U32 %12; "
         "%14 = CompositeExtractF32x4 %4, #3; %15 = BitCastU32F32 %14; "
         "%16 = ConvertF32U32 %15; %17 = CompositeConstructF32x4 %7, %10, %13, %16; "
         "%18 = CompositeConstructF32x4 #0, #1, #0, #0; "
         "%19 = CompositeShuffleF32x4 %18, %17, #7, #6, #5, #4; "
         "%20 = CompositeExtractF32x4 %19, #0; %21 = BitCastU32F32 %20; "
         "SetVectorRegister VGPR4, %21; %22 = CompositeExtractF32x4 %19, #1; "
         "%23 = BitCastU32F32 %22; SetVectorRegister VGPR5, %23; "
         "%24 = CompositeExtractF32x4 %19, #2; %25 = BitCastU32F32 %24; "
         "SetVectorRegister VGPR6, %25; %26 = CompositeExtractF32x4 %19, #3; "
         "%27 = BitCastU32F32 %26; SetVectorRegister VGPR7, %27"},
        {"one channel: (x, 1, 0, x)",
         (1u << 15) | (7u << 12) | (7u << 9) | (0u << 6) | (1u << 3) | 4u,
         "%0 = GetAttribute Param0, #0, #0; %1 = GetAttribute Param0, #1, #0; "
         "%2 = GetAttribute Param0, #2, #0; %3 = GetAttribute Param0, #3, #0; "
         "%4 = CompositeConstructF32x4 %0, %1, %2, %3; "
         "%5 = CompositeConstructF32x4 #0, #1, #0, #0; "
         "%6 = CompositeShuffleF32x4 %5, %4, #4, #1, #0, #4; "
         "%7 = CompositeExtractF32x4 %6, #0; %8 = BitCastU32F32 %7; "
         "SetVectorRegister VGPR4, %8; %9 = CompositeExtractF32x4 %6, #1; "
         "%10 = BitCastU32F32 %9; SetVectorRegister VGPR5, %10; "
         "%11 = CompositeExtractF32x4 %6, #2; %12 = BitCastU32F32 %11; "
         "SetVectorRegister VGPR6, %12; %13 = CompositeExtractF32x4 %6, #3; "
         "%14 = BitCastU32F32 %13; SetVectorRegister VGPR7, %14"},
    };
    std::array<uint32_t, 16> user_data{};
    info.user_data = user_data;
    for (const Case& c : cases) {
        FetchShaderSnapshot snapshot;
        snapshot.info = &info;
        snapshot.parse = ParsedFetchShader{16, {{0, 4, 4, 2, 0, 0, 0, 0, 0}}, 0xFF, 0xFF};
        snapshot.sharps = {{0x1000, 0, 16, c.word3}};
        // While this named object lives, EmitFetch finds the parsed shader and its V# in the
        // snapshot. It is declared after the snapshot and so is destroyed before it.
        const FetchShaderSnapshotScope scope{snapshot};
        Reset();
        t->EmitFetch(Make(GcnOpcode::S_SWAPPC_B64, {S(0)}, {S(6)}));
        EXPECT_EQ(Text(), c.ir) << c.name;
        EXPECT_TRUE(info.has_fetch_shader);
        EXPECT_EQ(info.fetch_shader_register, 6u);
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(t->fetch_shader);
        EXPECT_EQ(t->fetch_shader->attributes.size(), 1u);
    }
    // A stage whose fetch shader cannot be parsed stops.
    info.fetch_shader_register = 0;
    // No snapshot scope is active any more, so the call has no parsed shader to use and must stop.
    Reset();
    EXPECT_DEATH(t->EmitFetch(Make(GcnOpcode::S_SWAPPC_B64, {S(0)}, {S(14)})), "Assertion Failed!");
}

} // namespace
} // namespace Shader::Test

namespace Shader::Test {
namespace {

// Which register the fetch shader adds decides the outcome: the same one, 4, means that the
// prologue must not subtract the base; no such register means that it must; a different one, 5,
// contradicts the runtime info and stops.
TEST_F(VertexTranslate, PrologueLeavesTheBaseToAFetchShaderThatAddsIt) {
    runtime_info.vs_info.base_vertex_reg_offset = 0x4C + 4; // user register 4
    // No value means that there is no fetch shader at all, while 0xFF means one without a vertex
    // offset register. Both have to lead to the subtraction.
    const auto prologue_text = [&](std::optional<uint8_t> fetch_register) {
        Reset();
        if (fetch_register) {
            // Reset drops the translator's fetch shader, so it is filled in afterwards and can't
            // carry over between calls.
            t->fetch_shader = ParsedFetchShader{};
            t->fetch_shader->vertex_offset_sgpr = *fetch_register;
        }
        t->EmitPrologue(block);
        return Text();
    };
    const std::string own = prologue_text(4);
    EXPECT_EQ(own.find("ISub"), std::string::npos) << own;
    for (const std::optional<uint8_t> none :
         {std::optional<uint8_t>{}, std::optional<uint8_t>{0xFF}}) {
        const std::string subtracted = prologue_text(none);
        EXPECT_NE(subtracted.find("ISub32"), std::string::npos) << subtracted;
    }
    EXPECT_DEATH(prologue_text(5), "Fetch shader in indirect draw uses wrong base vertex");
}

} // namespace
} // namespace Shader::Test
