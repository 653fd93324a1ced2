// Every stage and device variant of the emit context's declarations, with a trivial main, is a
// module that spirv-val accepts for Vulkan 1.3.
#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/gpu_switches.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "tests/shader_backend_spirv/fetch_snapshot_double.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;
using namespace EmitContextTest;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::TextureType;
using IR::Attribute;

// Four vertex buffers in the user data: float, uint (Float with data format 1), sint, and a
// per-instance float one.
std::array<uint32_t, 16> g_vertex_user_data;
// Shared by all cases in this file. WithFetchShader hands it a parse result through Use, and the
// suite's TearDown calls Reset after each case, so a stage without a fetch shader does not start
// with the previous variant's attributes.
Test::SnapshotFetchShader g_fetch;

// Stands in for parsing a real fetch shader: the Info argument is ignored and a fixed list is
// returned. The fifth value of each entry (0, 4, 8, 12) has to match the dword index at which
// WithFetchShader puts that buffer's sharp. The locations 0, 1, 2, 5 leave a gap on purpose of
// coverage, and only the last entry ends in 1, the per-instance one.
std::optional<ParsedFetchShader> FourAttributes(const Info&) {
    ParsedFetchShader fetch;
    fetch.attributes = {{0, 4, 4, kFetchSharpInUserData, 0, 0},
                        {1, 8, 4, kFetchSharpInUserData, 4, 0},
                        {2, 12, 4, kFetchSharpInUserData, 8, 0},
                        {5, 16, 4, kFetchSharpInUserData, 12, 1}};
    return fetch;
}

// Fills the four sharps first, then assigns them to user_data, sets the flag, and only then passes
// the Info to g_fetch, so whatever reads the Info from there on sees complete vertex buffers.
void WithFetchShader(StageFixture& s) {
    // Writes one four-dword sharp at dword index at. There is no bounds check: the array holds 16
    // dwords, so 12 is the last valid index.
    const auto put = [](uint32_t at, std::array<uint32_t, 4> sharp) {
        std::copy(sharp.begin(), sharp.end(), g_vertex_user_data.begin() + at);
    };
    put(0, BufferSharp(7, 14));  // Float, 32_32_32_32
    // Has the same number format 7 as the sharp before it; only the data format differs. This pair
    // covers the case where the component type can't be derived from the number format alone.
    put(4, BufferSharp(7, 1));   // Float with data format 1: unsigned
    put(8, BufferSharp(5, 10));  // Sint
    put(12, BufferSharp(0, 10)); // Unorm 8_8_8_8: float
    s.info.user_data = g_vertex_user_data;
    s.info.has_fetch_shader = true;
    g_fetch.Use(s.info, FourAttributes(s.info));
}

// Gives inputs 0 to count - 1 matching parameter indices and the interpolation pair {1, 0}. It
// overwrites these entries, so a variant that wants another mode for an input has to set it after
// this call. The index is narrowed to eight bits, which is ample for the counts of 2, 3 and 5 used
// here.
void FragmentInputs(StageFixture& s, uint32_t count) {
    s.runtime_info.fs_info.num_inputs = count;
    for (uint32_t i = 0; i < count; ++i) {
        s.runtime_info.fs_info.inputs[i].param_index = static_cast<uint8_t>(i);
        s.info.interpolation[i] = {1, 0};
    }
}

// Every buffer gets the same sharp formats, 4 and 4; what differs between the bindings is the
// kind, the set of types it is accessed as, whether it is written, and the memory type in the
// sharp.
BufferBinding Buffer(BufferKind kind, IR::Type types, bool written, uint32_t memory_type = 0) {
    BufferBinding b;
    b.sharp_dwords = BufferSharp(4, 4, memory_type);
    b.buffer_kind = kind;
    b.used_types = types;
    b.is_written = written;
    return b;
}

// The three flags are positional: "false, true" at the end of a call means an array that is only
// read, and "true, false, true" means written and atomic but not an array.
ImageBinding Image(TextureType type, DataFormat df, NumberFormat nf, bool written = false,
                   bool array = false, bool atomic = false) {
    ImageBinding image;
    const auto sharp = ImageSharp(type, df, nf);
    // Copies into the front of sharp_dwords, which must be at least as long as the sharp that
    // ImageSharp returns; dwords beyond it keep their initial value.
    std::copy(sharp.begin(), sharp.end(), image.sharp_dwords.begin());
    image.is_written = written;
    image.is_array = array;
    image.is_atomic = atomic;
    return image;
}

// One row of the table. Name becomes part of the Google Test case name, so it must be unique in
// the table and consist of ASCII letters, digits and underscores.
struct Variant {
    const char* name;
    HwStage hw;
    SwStage sw;
    // Runs once per test on a newly constructed fixture, before the module is built, so it has to
    // set everything the variant needs and can't rely on an earlier run.
    std::function<void(StageFixture&)> setup;
    // Empty by default. A variant supplies it when declarations alone are not enough and some code
    // has to be emitted through the context, such as the definition of the workgroup index.
    std::function<void(EmitContext&)> body = {};
};

// Each row is run by both parameterized tests below, once with guest multisampling as it is and
// once with it off. A new row therefore has to give a valid module in both settings.
const Variant kVariants[] = {
    {"FragmentBuiltinsInputsAndTargets", HwStage::Pixel, SwStage::Fragment,
     [](StageFixture& s) {
         // SampleMask is in both the load list and the store list, so one module has to carry it
         // as an input and as an output at the same time.
         for (auto a : {Attribute::FragCoord, Attribute::IsFrontFace, Attribute::SampleIndex,
                        Attribute::IsHelperInvocation, Attribute::SampleMask,
                        Attribute::RenderTargetIndex}) {
             s.Load(a);
         }
         // The colour targets are 0, 1, 2 and 5: the gap checks that outputs need not be
         // consecutive.
         for (auto a : {Attribute::Depth, Attribute::SampleMask, Attribute::RenderTarget0,
                        Attribute::RenderTarget1, Attribute::RenderTarget2,
                        Attribute::RenderTarget5}) {
             s.Store(a);
         }
         // Has to come before the three lines below, because it resets the interpolation of all
         // five inputs. Input 0 keeps {1, 0}, so the module mixes four kinds of interpolation.
         FragmentInputs(s, 5);
         s.info.interpolation[1] = {4, 0}; // flat
         s.info.interpolation[2] = {2, 5}; // no perspective, centroid
         s.info.interpolation[3] = {1, 6}; // sample
         s.runtime_info.fs_info.input_enable = 1;
         s.runtime_info.fs_info.inputs[4].is_default = 1; // no variable
         // The number format starts at bit 6 of record_lo: 4 << 6 is 0x100 and 5 << 6 is 0x140.
         // Targets 0 and 5 keep the fixture's format, so integer and other outputs occur side by
         // side.
         s.runtime_info.fs_info.color_buffers[1].record_lo = 4u << 6; // Uint
         s.runtime_info.fs_info.color_buffers[2].record_lo = 5u << 6; // Sint
     }},
    {"FragmentAmdBarycentrics", HwStage::Pixel, SwStage::Fragment,
     [](StageFixture& s) {
         // This variant and the next load largely the same barycentric attributes, but each turns
         // on a different device feature, so both ways of declaring them are validated.
         s.profile.supports_explicit_vertex_parameter = true;
         for (auto a : {Attribute::BaryCoordSmooth, Attribute::BaryCoordPullModel,
                        Attribute::BaryCoordSmoothCentroid, Attribute::BaryCoordSmoothSample,
                        Attribute::BaryCoordNoPersp, Attribute::BaryCoordNoPerspSample}) {
             s.Load(a);
         }
         s.Store(Attribute::RenderTarget0);
         FragmentInputs(s, 2);
         // Only input 1 is per vertex; input 0 stays interpolated, so both kinds are declared in
         // the same module.
         s.info.interpolation[1] = {3, 0}; // per vertex
     },
     [](EmitContext& ctx) { ctx.DefineAmdPerVertexAttribs(); }},
    {"FragmentKhrBarycentrics", HwStage::Pixel, SwStage::Fragment,
     [](StageFixture& s) {
         s.profile.supports_fragment_barycentric = true;
         for (auto a : {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothSample,
                        Attribute::BaryCoordPullModel, Attribute::BaryCoordNoPersp}) {
             s.Load(a);
         }
         s.Store(Attribute::RenderTarget0);
         FragmentInputs(s, 2);
         s.info.interpolation[0] = {3, 0}; // per vertex: an array of three
     }},
    {"FragmentDualSourceStencilAndClipInput", HwStage::Pixel, SwStage::Fragment,
     [](StageFixture& s) {
         // SPIR-V allows a fragment stencil reference output only with the StencilExportEXT
         // capability, so the profile flag goes together with the store of StencilRef below.
         s.profile.supports_stencil_export = true;
         s.Store(Attribute::RenderTarget0);
         s.Store(Attribute::RenderTarget1);
         s.Store(Attribute::StencilRef);
         // In Vulkan the two sources of dual-source blending share location 0 and differ in their
         // Index decoration, so the two stored targets are not two attachments here.
         s.runtime_info.fs_info.dual_source_blend = 1;
         FragmentInputs(s, 3);
         s.runtime_info.fs_info.emulate_clip_distances = 1;
     }},
    {"VertexWithFetchShaderAndAllOutputs", HwStage::Vertex, SwStage::Vertex,
     [](StageFixture& s) {
         WithFetchShader(s);
         s.Load(Attribute::BaseVertex);
         s.Load(Attribute::BaseInstance);
         // Param4 follows Param1, leaving a gap in the locations. Layer and viewport index written
         // from a vertex shader need SPIR-V capabilities of their own, which makes them worth
         // validating outside the geometry stage.
         for (auto a : {Attribute::Position0, Attribute::Param0, Attribute::Param1,
                        Attribute::Param4, Attribute::ClipDistance, Attribute::CullDistance,
                        Attribute::PointSize, Attribute::RenderTargetIndex,
                        Attribute::ViewportIndex}) {
             s.Store(a);
         }
     }},
    {"VertexClipDistanceEmulation", HwStage::Vertex, SwStage::Vertex,
     [](StageFixture& s) {
         s.profile.is_nvidia = true;
         s.Store(Attribute::ClipDistance);
         s.Store(Attribute::Param1);
         s.Store(Attribute::Param2);
     }},
    {"VertexOnTheLocalStage", HwStage::Local, SwStage::Vertex,
     [](StageFixture& s) {
         // 40 is not a multiple of 16, unlike the strides 32 and 48 of the tessellation control
         // variant, so the stride is not a whole number of four-component 32-bit vectors. The 20
         // in TessellationEval is such a value too.
         s.extras.ls_stride = 40;
         s.Store(Attribute::Param0);
     }},
    {"VertexOnTheExportStage", HwStage::Export, SwStage::Vertex,
     [](StageFixture& s) {
         s.info.uses_lane_id = true;
         s.Store(Attribute::Param0);
         s.Store(Attribute::Param3);
     }},
    {"TessellationControl", HwStage::Hull, SwStage::TessellationControl,
     [](StageFixture& s) {
         auto& tcs = s.runtime_info.tcs_info;
         // Input and output use different strides and different control point counts, so the two
         // sides of the interface can't share one array type by accident. The patch mask 0b101 has
         // bits 0 and 2 set and skips bit 1.
         tcs.input_cp_stride = 32;
         tcs.output_cp_stride = 48;
         tcs.num_input_cp = 3;
         tcs.num_output_cp = 4;
         s.info.patch_mask = 0b101;
         s.info.stores_outer_tess_factors = true;
         s.info.stores_inner_tess_factors = true;
     }},
    {"TessellationControlPassThroughWithoutStrides", HwStage::Hull,
     SwStage::TessellationControl,
     [](StageFixture& s) {
         auto& tcs = s.runtime_info.tcs_info;
         tcs.num_input_cp = 3;
         tcs.num_output_cp = 1;
         s.info.patch_mask = 1;
     }},
    {"TessellationEval", HwStage::Vertex, SwStage::TessellationEval,
     [](StageFixture& s) {
         s.runtime_info.tes_info.output_cp_stride = 20;
         s.info.patch_mask = 0b110;
         s.Store(Attribute::Position0);
         s.Store(Attribute::Param0);
         s.Store(Attribute::Param2);
         s.Store(Attribute::RenderTargetIndex);
     }},
    {"Geometry", HwStage::Geometry, SwStage::Geometry,
     [](StageFixture& s) {
         auto& gs = s.runtime_info.gs_info;
         gs.input_primitive = 4;
         // Counted in components: three four-component vectors make 12, which agrees with the
         // attribute count of 2 plus the position. The next variant's 4 is a position alone.
         gs.ring_item_size_in = 12; // position and two attributes
         gs.max_output_vertices = 3;
         gs.num_instances = 1;
         s.info.copy_shader.attribute_count = 2;
         s.Store(Attribute::Position0);
         s.Store(Attribute::RenderTargetIndex);
         s.Store(Attribute::ViewportIndex);
         s.Store(Attribute::PointSize);
     }},
    {"GeometryAdjacentLines", HwStage::Geometry, SwStage::Geometry,
     [](StageFixture& s) {
         auto& gs = s.runtime_info.gs_info;
         gs.input_primitive = 10;
         gs.ring_item_size_in = 4;
         gs.max_output_vertices = 4;
         gs.num_instances = 2;
     }},
    {"ComputeBuiltinsAndWorkgroupIndex", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {64, 1, 1};
         // WorkgroupIndex is a value that has to be computed, not a Vulkan builtin, which is why
         // this variant also has a body that calls DefineWorkgroupIndex.
         for (auto a : {Attribute::WorkgroupIndex, Attribute::LocalInvocationId,
                        Attribute::LocalInvocationIndex, Attribute::SubgroupLtMask}) {
             s.Load(a);
         }
         s.info.uses_lane_id = true;
     },
     [](EmitContext& ctx) { ctx.DefineWorkgroupIndex(); }},
    {"ComputeResources", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {8, 8, 1};
         s.info.uses_image_write = true;
         s.info.buffers.push_back(Buffer(BufferKind::FlatUserData, IR::Type::U32, false));
         // One buffer accessed as five types, covering 8, 16, 32 and 64 bits and both integer and
         // float, so several differently typed views of one binding must coexist. The last buffer
         // below is the opposite case, with no type at all.
         s.info.buffers.push_back(Buffer(BufferKind::Guest,
                                         IR::Type::U8 | IR::Type::U16 | IR::Type::U32 |
                                             IR::Type::F32 | IR::Type::U64,
                                         true, 3));
         s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::F32, false));
         s.info.buffers.push_back(Buffer(BufferKind::GlobalDataShare, IR::Type::U32, true));
         s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::Void, false));
         for (auto type : {TextureType::Color1D, TextureType::Color2D, TextureType::Color3D,
                           TextureType::Cube, TextureType::Color1DArray,
                           TextureType::Color2DArray, TextureType::Color2DMsaa,
                           TextureType::Color2DMsaaArray}) {
             s.info.images.push_back(
                 Image(type, DataFormat::Format8_8_8_8, NumberFormat::Unorm));
         }
         // The same texture type is already in the loop above with is_array unset; here the flag
         // is set, so a 2D array sharp is declared both ways.
         s.info.images.push_back(Image(TextureType::Color2DArray, DataFormat::Format8_8_8_8,
                                       NumberFormat::Unorm, false, true));
         s.info.images.push_back(Image(TextureType::Color2D, DataFormat::Format32,
                                       NumberFormat::Uint, true, false, true));
         s.info.images.push_back(Image(TextureType::Color2D, DataFormat::Format32,
                                       NumberFormat::Float, true, false, true));
         s.info.images.push_back(Image(TextureType::Color2D, DataFormat::Format8_8_8_8,
                                       NumberFormat::Sint, true));
         ImageBinding mips = Image(TextureType::Color2D, DataFormat::Format8_8_8_8,
                                   NumberFormat::Unorm, true);
         // Adds 2 at bit 12 and 4 at bit 16, together 0x42000, and keeps the other bits of the
         // dword. An OR can only set bits, so the fields read back as 2 and 4 only while Image
         // leaves them zero.
         mips.sharp_dwords[3] |= (2u << 12) | (4u << 16);
         mips.mip_mode = 1;
         s.info.images.push_back(mips);
         s.info.samplers.resize(2);
     },
     [](EmitContext& ctx) {
         // Reads the flat user data buffer pushed first in the setup; without that binding the
         // load would have nothing to read. Nothing checks the name: it only labels the result in
         // a disassembly.
         const SpirvBuilder::Id word = ctx.EmitFlatbufferLoad(ctx.u32_one);
         ctx.OpName(word, "flat_word");
         ctx.GetBufferSize(ctx.OpConstant(ctx.U32[1], 4u));
     }},
    // Buffers 14-18 on a device with buffer windows: 14, 15 and the flat buffer take windows,
    // 16 and 17 the offset bytes.
    {"ComputeBufferWindows", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
         s.profile.needs_buffer_offsets = true;
         s.profile.buffer_windows = true;
         // Starting at 14 gives the four buffers the bindings 14 to 17, so the list crosses 16,
         // where the handling changes from windows to offset bytes.
         s.binding.buffer = 14;
         s.info.buffers.push_back(Buffer(BufferKind::Guest,
                                         IR::Type::U16 | IR::Type::U32 | IR::Type::U64, false));
         s.info.buffers.push_back(Buffer(BufferKind::FlatUserData, IR::Type::U32, false));
         s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, false));
         s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::F32 | IR::Type::U8, true));
     },
     [](EmitContext& ctx) {
         // Called in the variants that set needs_buffer_offsets. ComputeResources leaves the flag
         // unset and does its flat buffer load without this step.
         ctx.DefineBufferProperties();
         ctx.OpName(ctx.EmitFlatbufferLoad(ctx.u32_one), "flat_word");
     }},
    {"ComputeBufferOffsetsAndDeviceAddresses", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
         s.profile.needs_buffer_offsets = true;
         s.info.uses_dma = true;
         s.binding.buffer = 15;
         // The page table and the fault buffer accompany uses_dma: the first is read as 64-bit
         // entries, the second is written as 32-bit words. They take the bindings 15 and 16, ahead
         // of the guest buffers.
         s.info.buffers.push_back(Buffer(BufferKind::DmaPageTable, IR::Type::U64, false));
         s.info.buffers.push_back(Buffer(BufferKind::DmaFaultBuffer, IR::Type::U32, true));
         s.info.buffers.push_back(Buffer(BufferKind::Guest,
                                         IR::Type::U16 | IR::Type::U32 | IR::Type::U64, true));
         s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, false));
     },
     [](EmitContext& ctx) { ctx.DefineBufferProperties(); }},
    {"ComputeSharedMemoryOneType", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {64, 1, 1};
         s.runtime_info.cs_info.shared_memory_size = 1024;
         s.info.shared_types = IR::Type::U32;
     }},
    {"ComputeSharedMemoryAliasedTypes", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {64, 1, 1};
         s.runtime_info.cs_info.shared_memory_size = 1024;
         s.info.extra_shared_memory = 6;
         // SPIR-V lets several workgroup variables overlay the same storage only with the explicit
         // layout extension, which the three differently sized types below rely on. The variant
         // before this one has a single type and needs no aliasing.
         s.profile.supports_workgroup_explicit_memory_layout = true;
         s.info.shared_types = IR::Type::U16 | IR::Type::U32 | IR::Type::U64;
     }},
    {"ComputeWith16And64BitFloats", HwStage::Compute, SwStage::Compute,
     [](StageFixture& s) {
         s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
         // No instruction uses these types; the variant checks that declaring 16-bit and 64-bit
         // floats brings the capabilities the validator demands.
         s.info.uses_fp16 = true;
         s.info.uses_fp64 = true;
     }},
};

class EmitContextModule : public testing::TestWithParam<Variant> {
protected:
    // Google Test calls this after a failed case as well. Both things reset here outlive a single
    // test, so leaving either set would change the modules of the cases that follow.
    void TearDown() override {
        g_fetch.Reset();
        Common::SetGuestMsaaOff(false);
    }
};

// The order is fixed: the fixture is made for the stage pair, setup edits it, and BuildModule
// reads the result and runs the optional body.
TEST_P(EmitContextModule, PassesValidationForVulkan13) {
    const Variant& v = GetParam();
    StageFixture stage(v.hw, v.sw);
    v.setup(stage);
    const auto words = BuildModule(stage, v.body);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
}

TEST_P(EmitContextModule, PassesValidationWithGuestMultisamplingOff) {
    const Variant& v = GetParam();
    // Set before the fixture is constructed, so the switch holds for setup and module building
    // alike. TearDown turns it off again, which is why the test doesn't have to.
    Common::SetGuestMsaaOff(true);
    StageFixture stage(v.hw, v.sw);
    v.setup(stage);
    const auto words = BuildModule(stage, v.body);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
}

// The generator replaces the default numeric suffix with the variant's name, giving for example
// Stages/EmitContextModule.PassesValidationForVulkan13/Geometry, so a single variant can be chosen
// with a filter.
INSTANTIATE_TEST_SUITE_P(Stages, EmitContextModule, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& param) {
                             return std::string{param.param.name};
                         });

} // namespace
