#include "tests/shader_backend_spirv/stage_fixture.h"

#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {

using namespace Shader;

StageFixture::StageFixture(HwStage hw, SwStage sw) : runtime_info(sw, hw) {
    info.hw_stage = hw;
    info.sw_stage = sw;
    info.pgm_hash = 0x1234abcd5678ef00;
}

namespace {

bool Loads(const Info& info, Attribute attribute) {
    return info.loads[static_cast<size_t>(attribute)] != 0;
}
bool Stores(const Info& info, Attribute attribute) {
    return info.stores[static_cast<size_t>(attribute)] != 0;
}

void AddCapabilities(EmitContext& ctx) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    for (const auto capability :
         {spv::CapabilityImage1D, spv::CapabilitySampled1D, spv::CapabilityImageQuery,
          spv::CapabilityInt8, spv::CapabilityInt16, spv::CapabilityInt64,
          spv::CapabilityStorageBuffer8BitAccess, spv::CapabilityStorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::CapabilityFloat16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::CapabilityFloat64);
    }
    if (info.uses_image_write) {
        ctx.AddCapability(spv::CapabilityStorageImageExtendedFormats);
        ctx.AddCapability(spv::CapabilityStorageImageReadWithoutFormat);
        ctx.AddCapability(spv::CapabilityStorageImageWriteWithoutFormat);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::CapabilityGroupNonUniform);
    }
    if (info.uses_group_ops || Loads(info, Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformBallot);
    }
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = !amd && profile.supports_fragment_barycentric;
    switch (ctx.l_stage) {
    case SwStage::Geometry:
        ctx.AddCapability(spv::CapabilityGeometry);
        if (Stores(info, Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::CapabilityMultiViewport);
        }
        break;
    case SwStage::Vertex:
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::CapabilityDrawParameters);
        [[fallthrough]];
    case SwStage::TessellationControl:
    case SwStage::TessellationEval:
        if (ctx.l_stage != SwStage::Vertex) {
            ctx.AddCapability(spv::CapabilityTessellation);
        }
        if (Stores(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityShaderLayer);
        }
        if (Stores(info, Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::CapabilityShaderViewportIndex);
        }
        break;
    case SwStage::Fragment: {
        if (amd) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (khr) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::CapabilityFragmentBarycentricKHR);
            ctx.AddCapability(spv::CapabilityInterpolationFunction);
        }
        const uint32_t enables = ctx.runtime_info.fs_info.input_enable;
        if (Loads(info, Attribute::SampleIndex) || (enables & 0x11) != 0 ||
            (khr && Loads(info, Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::CapabilitySampleRateShading);
        }
        if (Loads(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityGeometry);
        }
        if (Stores(info, Attribute::StencilRef) && profile.supports_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::CapabilityStencilExportEXT);
        }
        break;
    }
    default:
        break;
    }
    if (info.uses_dma) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);
    }
    const uint32_t shared = static_cast<uint32_t>(info.shared_types);
    if (std::popcount(shared) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    ctx.AddExtension("SPV_KHR_float_controls");
    // Not in module emission's list: the validator asks for them with these built-ins.
    if (ctx.clip_distances || ctx.l_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::CapabilityClipDistance);
    }
    if (ctx.cull_distances) {
        ctx.AddCapability(spv::CapabilityCullDistance);
    }
    for (const auto& image : ctx.images) {
        if (image.is_storage && image.view_type == AmdGpu::TextureType::Color2DMsaa) {
            ctx.AddCapability(spv::CapabilityStorageImageMultisample);
        }
    }
}

uint32_t GeometryInputMode(uint32_t primitive) {
    switch (primitive) {
    case 1:
        return spv::ExecutionModeInputPoints;
    case 2:
    case 3:
        return spv::ExecutionModeInputLines;
    case 10:
        return spv::ExecutionModeInputLinesAdjacency;
    case 12:
        return spv::ExecutionModeInputTrianglesAdjacency;
    default:
        return spv::ExecutionModeTriangles;
    }
}

} // namespace

std::vector<uint32_t> EmitSPIRVStandIn(EmitContext& ctx,
                                          const std::function<void(EmitContext&)>& body) {
    using SpirvBuilder::Id;
    const Id function_type = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone, function_type);
    ctx.current_block_label = ctx.AddLabel(ctx.ReserveId());
    if (body) {
        body(ctx);
    }
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.OpName(main, "main");

    const RuntimeInfo& runtime = ctx.runtime_info;
    uint32_t model = spv::ExecutionModelGLCompute;
    switch (ctx.l_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModelFragment;
        ctx.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
        if (Stores(ctx.info, Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionModeDepthReplacing);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModelTessellationControl;
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices,
                             {Shader::Backend::SPIRV::HullOutputVertices(runtime)});
        break;
    case SwStage::TessellationEval:
        model = spv::ExecutionModelTessellationEvaluation;
        ctx.AddExecutionMode(main, spv::ExecutionModeTriangles);
        ctx.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
        ctx.AddExecutionMode(main, spv::ExecutionModeVertexOrderCw);
        break;
    case SwStage::Vertex:
        model = spv::ExecutionModelVertex;
        break;
    case SwStage::Geometry:
        model = spv::ExecutionModelGeometry;
        ctx.AddExecutionMode(main, GeometryInputMode(runtime.gs_info.input_primitive));
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputTriangleStrip);
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices,
                             {runtime.gs_info.max_output_vertices});
        ctx.AddExecutionMode(main, spv::ExecutionModeInvocations, {runtime.gs_info.num_instances});
        break;
    case SwStage::Compute:
        ctx.AddExecutionMode(main, spv::ExecutionModeLocalSize,
                             {runtime.cs_info.workgroup_size[0], runtime.cs_info.workgroup_size[1],
                              runtime.cs_info.workgroup_size[2]});
        break;
    }
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
    AddCapabilities(ctx);
    return ctx.Assemble();
}

std::vector<uint32_t> BuildModule(StageFixture& stage,
                                  const std::function<void(EmitContext&)>& body) {
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
    return EmitSPIRVStandIn(ctx, body);
}

testing::AssertionResult HasLines(const std::string& text, std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        if (text.find(line) == std::string::npos) {
            return testing::AssertionFailure() << "missing \"" << line << "\" in\n" << text;
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult LacksLines(const std::string& text,
                                    std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        if (text.find(line) != std::string::npos) {
            return testing::AssertionFailure() << "unexpected \"" << line << "\" in\n" << text;
        }
    }
    return testing::AssertionSuccess();
}

std::string DisassembleNamed(const std::vector<uint32_t>& words) {
    using namespace SpirvTestTools;
    if (!HaveTool("spirv-dis")) {
        return "(spirv-dis is not installed)";
    }
    TempFile file{".spv"};
    WriteWords(file.path(), words);
    return RunCommand("spirv-dis " + file.path().string()).output;
}

std::array<uint32_t, 8> ImageSharp(AmdGpu::TextureType type, AmdGpu::DataFormat data_format,
                                   AmdGpu::NumberFormat number_format, uint32_t base_level,
                                   uint32_t last_level) {
    std::array<uint32_t, 8> sharp{};
    sharp[1] = (static_cast<uint32_t>(data_format) << 20) |
               (static_cast<uint32_t>(number_format) << 26);
    sharp[3] = (base_level << 12) | (last_level << 16) | (static_cast<uint32_t>(type) << 28);
    return sharp;
}

std::array<uint32_t, 4> BufferSharp(uint32_t number_format, uint32_t data_format,
                                    uint32_t memory_type) {
    std::array<uint32_t, 4> sharp{};
    sharp[1] = 16u << 16; // stride
    sharp[2] = 64;
    sharp[3] = (number_format << 12) | (data_format << 15) | (memory_type << 27);
    return sharp;
}

} // namespace EmitContextTest
