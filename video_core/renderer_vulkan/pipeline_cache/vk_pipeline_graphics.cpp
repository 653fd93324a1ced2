/*
 * Builds Vulkan graphics pipelines from a key, the stages' infos and modules, and a creation
 * record. The constructor does nearly all the work: it makes the descriptor and pipeline layouts,
 * translates the key into fixed state, adds generated stages where the guest has none, and creates
 * the pipeline, plus a second one if the blend plan needs squaring. The record runs both ways: a
 * fresh build writes into it what the key cannot give, and a build from disk reads it back. The
 * create structures point into locals and into the record, so these must stay unchanged until the
 * last creation call.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_auxiliary_tessellation.h"
#include "shader_recompiler/backend/spirv/emit_discard_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binaries.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

namespace Vulkan {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// These two guest list types are drawn as patches: where the guest has no tessellation stages of
// its own, the constructor adds generated ones.
constexpr uint32_t kRectangleListType = 0x11;
constexpr uint32_t kQuadListType = 0x13;

// Takes count bits starting at bit first. For 0x1CA, (0, 6) gives 10 and (6, 4) gives 7. The count
// must stay below 32, as a full-width shift is undefined.
uint32_t FieldBits(uint32_t value, uint32_t first, uint32_t count) {
    return (value >> first) & ((1u << count) - 1);
}

// Modules made for generated stages live until the pipelines are made, and no longer.
class TransientModules {
public:
    explicit TransientModules(vk::Device device_) : device{device_} {}
    // Vulkan allows a module to be destroyed once the pipelines using it exist. The destructor
    // also runs when the constructor is left by an exception, so the modules do not leak then.
    ~TransientModules() {
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
    }
    // A copy would destroy the same handles a second time.
    TransientModules(const TransientModules&) = delete;
    TransientModules& operator=(const TransientModules&) = delete;

    vk::ShaderModule Make(std::span<const uint32_t> words) {
        // Reached when a stored record lacks the words of a stage it needs. In the loader's direct
        // build the exception is caught and the pipeline counts as a miss.
        if (words.empty()) {
            throw std::runtime_error("a generated stage has no SPIR-V words");
        }
        const vk::ShaderModule module = CompileSPV(words, device);
        modules.push_back(module);
        return module;
    }

private:
    vk::Device device;
    // Three is the most one build can ask for: tessellation control, tessellation evaluation and
    // the discard stage, each at most once.
    boost::container::static_vector<vk::ShaderModule, 3> modules;
};

} // namespace

GraphicsBuildCounters& GraphicsPipelineBuildCounters() {
    // One set of counters for the whole process, created at the first call. Each constructor that
    // runs to its end adds to it.
    static GraphicsBuildCounters counters;
    return counters;
}


// Works from the pipeline's own copy of the fetch shader, while the step rates come from the
// caller. Without a fetch shader or a vertex stage nothing is appended and the three lists stay as
// they were.
void GraphicsPipeline::GetVertexInputs(
    VertexInputList<vk::VertexInputAttributeDescription2EXT>& attributes,
    VertexInputList<vk::VertexInputBindingDescription2EXT>& bindings,
    VertexInputList<std::array<uint32_t, 4>>& guest_buffers, uint32_t step_rate_0,
    uint32_t step_rate_1) const {
    const Shader::Info* vertex = stages[static_cast<size_t>(Shader::SwStage::Vertex)];
    if (fetch_shader && vertex) {
        AppendDynamicVertexInputs(*fetch_shader, *vertex, step_rate_0, step_rate_1, attributes,
                                  bindings, guest_buffers);
    }
}

// Reads stages, so the constructor has to assign them first. It also settles whether this pipeline
// pushes its descriptors or binds allocated sets.
void GraphicsPipeline::BuildDescSetLayout(const PipelineHostFacts& facts) {
    const DescriptorLayoutPlan plan = PlanDescriptorBindings(stages);
    // Anything that is neither a storage nor a uniform buffer counts as an image here, so a lone
    // sampler is enough to make this true.
    const bool has_images =
        std::any_of(plan.bindings.begin(), plan.bindings.end(), [](const auto& binding) {
            return binding.descriptorType != vk::DescriptorType::eStorageBuffer &&
                   binding.descriptorType != vk::DescriptorType::eUniformBuffer;
        });
    uses_push_descriptors = facts.PushesDescriptors(plan.descriptor_count, has_images);
    if (!uses_push_descriptors) {
        // Only layouts used with allocated sets get an id; pushed descriptors need no set.
        set_layout_id = DescriptorLayoutId(plan.bindings);
    }
    const vk::DescriptorSetLayoutCreateInfo info{
        .flags = uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                       : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<uint32_t>(plan.bindings.size()),
        .pBindings = plan.bindings.data(),
    };
    const auto [result, layout] = instance.GetDevice().createDescriptorSetLayout(info);
    ASSERT_MSG(result == vk::Result::eSuccess,
               "Failed to create graphics descriptor set layout: {}", vk::to_string(result));
    desc_layout = layout;
}

// With from_disk set, the runtime infos decide nothing that goes into the pipeline, and the record
// must already be complete. With facts_override the host is not queried, so a caller can build for
// a given set of capabilities.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache, const StageInfos& infos,
                                   const StageRuntimeInfos& runtime_infos,
                                   const std::optional<Shader::ParsedFetchShader>& fetch_shader_,
                                   const StageModules& modules, PipelineCreationRecord& record,
                                   bool from_disk, const PipelineHostFacts* facts_override)
    : Pipeline(instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false), key{key_},
      fetch_shader{fetch_shader_} {
    const auto start = std::chrono::steady_clock::now();
    stages = infos;
    const PipelineHostFacts facts =
        facts_override ? *facts_override : CollectPipelineHostFacts(instance);
    const vk::Device device = instance.GetDevice();
    // Placed ahead of the layouts, so the key is checked before this body creates its first Vulkan
    // object.
    CheckKeyExpressible(key, facts);

    BuildDescSetLayout(facts);
    const std::string debug_name = GetDebugName();
    // 0x1F is the five graphics stage bits together: vertex, both tessellation stages, geometry
    // and fragment.
    CreatePipelineLayout(vk::ShaderStageFlags{0x1F}, "Graphics", debug_name);

    const Shader::RuntimeInfo& vertex_runtime =
        runtime_infos[static_cast<size_t>(Shader::SwStage::Vertex)];
    const Shader::RuntimeInfo& fragment_runtime =
        runtime_infos[static_cast<size_t>(Shader::SwStage::Fragment)];
    const Shader::Info* vertex_info = stages[static_cast<size_t>(Shader::SwStage::Vertex)];
    // Needed only where vertex input is baked into the pipeline. A build from disk skips it
    // because its record already holds the bindings, attributes and divisors.
    if (!from_disk && !facts.vertex_input_dynamic_state && fetch_shader && vertex_info) {
        FillStaticVertexInputs(*fetch_shader, *vertex_info, vertex_runtime.vs_info.step_rate_0,
                               vertex_runtime.vs_info.step_rate_1, record);
    }

    // Vertex input.
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<uint32_t>(record.divisors.size()),
        .pVertexBindingDivisors = record.divisors.data(),
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .pNext = record.divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<uint32_t>(record.bindings.size()),
        .pVertexBindingDescriptions = record.bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<uint32_t>(record.attributes.size()),
        .pVertexAttributeDescriptions = record.attributes.data(),
    };
    const uint32_t primitive = key.primitive_type();
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(primitive),
        .primitiveRestartEnable = false,
    };
    const vk::PipelineTessellationStateCreateInfo tessellation{
        .patchControlPoints = primitive == kRectangleListType ? 3u
                              : primitive == kQuadListType    ? 4u
                                                              : key.patch_control_points,
    };
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = !key.clip_space(),
    };
    // Counts of zero are valid only if viewports and scissors are both set with their count at
    // draw time, so the dynamic state list has to include those two states.
    const vk::PipelineViewportStateCreateInfo viewport{
        .pNext = facts.depth_clip_control ? &clip_control : nullptr,
        .viewportCount = 0,
        .scissorCount = 0,
    };
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        .depthClipEnable = key.depth_clip_enable(),
    };
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        .provokingVertexMode = key.provoking_vertex_last()
                                   ? vk::ProvokingVertexModeEXT::eLastVertex
                                   : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = DepthClampOn(key, facts),
        .polygonMode = LiverpoolToVK::PolygonMode(key.polygon_mode()),
        .lineWidth = 1.0f,
    };
    // Each supported structure is put in front of the chain. With both, the order is
    // rasterization, provoking vertex, depth clip, null; with neither, pNext stays null.
    const void* raster_chain = nullptr;
    if (facts.depth_clip_enable) {
        depth_clip.pNext = raster_chain;
        raster_chain = &depth_clip;
    }
    if (facts.provoking_vertex) {
        provoking.pNext = raster_chain;
        raster_chain = &provoking;
    }
    rasterization.pNext = raster_chain;

    // Kept in the record because sample shading depends on the fragment stage's runtime info,
    // which a build from disk does not have.
    if (!from_disk) {
        // Only sample counts that colour, depth and stencil all support are offered to NumSamples.
        const vk::SampleCountFlags counts =
            facts.color_sample_counts & facts.depth_sample_counts & facts.stencil_sample_counts;
        const uint32_t input_addr = fragment_runtime.fs_info.input_addr;
        record.multisample = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples =
                LiverpoolToVK::NumSamples(std::max<uint32_t>(key.max_samples, 1), counts),
            .sampleShadingEnable = (input_addr & 0x11) != 0,
            .minSampleShading = 0.0f,
        };
    }
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // Static bindings exist only when vertex input is not dynamic and the record holds some. The
    // dynamic state list is planned with that in mind.
    const bool has_static_binding =
        !facts.vertex_input_dynamic_state && !record.bindings.empty();
    const DynamicStateList dynamic_states = PlanDynamicStates(facts, has_static_binding);
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<uint32_t>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Shader stages, generated ones where the guest pipeline has none.
    TransientModules generated{device};
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{
        .requiredSubgroupSize = 64,
    };
    // Every stage shares this one pointer, so the structure has to live until the pipelines are
    // made. It stays null where no fixed size of 64 is required.
    const void* stage_chain = facts.RequiresSubgroup64() ? &subgroup : nullptr;
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, kPipelineStages>
        shader_stages;
    const auto add_stage = [&](vk::ShaderStageFlagBits bit, vk::ShaderModule module) {
        shader_stages.push_back({
            .pNext = stage_chain,
            .stage = bit,
            .module = module,
            .pName = "main",
        });
    };
    const auto present = [&](Shader::SwStage stage) {
        return modules[static_cast<size_t>(stage)];
    };
    const bool emulated_list = primitive == kRectangleListType || primitive == kQuadListType;
    if (const vk::ShaderModule module = present(Shader::SwStage::Vertex)) {
        add_stage(vk::ShaderStageFlagBits::eVertex, module);
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::Geometry)) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, module);
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::TessellationControl)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, module);
    } else if (emulated_list) {
        if (!from_disk) {
            // Generation needs the fragment stage's runtime info, so the words go into the record
            // and a later build from disk compiles them as stored.
            record.tess_control_spirv = Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(
                primitive == kRectangleListType ? 0 : 1, fragment_runtime.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  generated.Make(record.tess_control_spirv));
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::TessellationEval)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, module);
    } else if (emulated_list) {
        if (!from_disk) {
            record.tess_eval_spirv = Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(
                2, fragment_runtime.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  generated.Make(record.tess_eval_spirv));
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::Fragment)) {
        // Without a fragment module, a fresh build adds a discard stage only when clip distances
        // are emulated. A build from disk adds none, which is why LoadGraphicsPipeline turns away
        // NVIDIA keys that have no fragment stage.
        add_stage(vk::ShaderStageFlagBits::eFragment, module);
    } else if (!from_disk && fragment_runtime.fs_info.emulate_clip_distances == 1) {
        // A build from the disk store has no runtime information to decide on this stage.
        // The output map and plane enables are the vertex hardware stage's.
        const Shader::RuntimeInfo* last = &vertex_runtime;
        size_t last_index = static_cast<size_t>(Shader::SwStage::Vertex);
        // The loop does not stop at a match, so the highest slot running as the hardware vertex
        // stage wins. With no match, the vertex slot chosen above stays.
        for (size_t i = 0; i < runtime_infos.size(); ++i) {
            if (runtime_infos[i].hw_stage == Shader::HwStage::Vertex) {
                last = &runtime_infos[i];
                last_index = i;
            }
        }
        record.discard_spirv = Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(
            last->hw_vs_info.outputs, last->hw_vs_info.clip_plane_enables,
            stages[last_index] ? stages[last_index]->pgm_hash : 0);
        add_stage(vk::ShaderStageFlagBits::eFragment, generated.Make(record.discard_spirv));
    }

    // Attachments.
    vk::Format depth_format = vk::Format::eUndefined;
    // One combined format serves both aspects. It is filled in below only for the aspect the key
    // uses, which also keeps the two fields equal when both are set, as Vulkan demands.
    if (key.depth_format() != 0 || key.stencil_format() != 0) {
        depth_format = instance.GetSupportedFormat(
            LiverpoolToVK::DepthFormat(key.depth_format(), key.stencil_format()),
            vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    }
    // Capped at 8, the capacity of the lists below and the range in which color_targets is read.
    const uint32_t color_count = std::min<uint32_t>(key.color_attachment_count, 8);
    boost::container::static_vector<vk::Format, 8> color_formats;
    for (uint32_t i = 0; i < color_count; ++i) {
        const GraphicsPipelineKey::ColorTarget& target = key.color_targets[i];
        if (FieldBits(target.format, 0, 6) == 0) {
            // The empty entry keeps later targets at their own attachment number: with targets 0
            // and 2 in use the list is format, undefined, format.
            color_formats.push_back(vk::Format::eUndefined); // a target the shader skips
            continue;
        }
        const vk::Format format = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(static_cast<DataFormat>(FieldBits(target.format, 0, 6)),
                                         static_cast<NumberFormat>(FieldBits(target.format, 6, 4))),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // Only a warning: the format is still used and creation goes on, so the driver has the
        // last word.
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING("Render.Vulkan", "color buffer format {} does not support "
                                         "COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        color_formats.push_back(format);
    }
    boost::container::static_vector<vk::SampleCountFlagBits, 8> color_samples;
    for (uint32_t i = 0; i < color_count; ++i) {
        // Counts are kept for each target because they may differ from one another and from depth.
        // They are chained only where the host supports mixed attachment samples. As above, 0
        // counts as 1.
        color_samples.push_back(LiverpoolToVK::NumSamples(
            std::max<uint32_t>(key.color_samples[i], 1), facts.color_sample_counts));
    }
    const vk::AttachmentSampleCountInfoAMD sample_counts{
        .colorAttachmentCount = color_count,
        .pColorAttachmentSamples = color_samples.data(),
        .depthStencilAttachmentSamples = LiverpoolToVK::NumSamples(
            std::max<uint32_t>(key.depth_samples, 1),
            facts.depth_sample_counts & facts.stencil_sample_counts),
    };
    const vk::PipelineRenderingCreateInfo rendering{
        .pNext = facts.mixed_attachment_samples ? &sample_counts : nullptr,
        .viewMask = 0,
        .colorAttachmentCount = color_count,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = key.depth_format() != 0 ? depth_format : vk::Format::eUndefined,
        .stencilAttachmentFormat =
            key.stencil_format() != 0 ? depth_format : vk::Format::eUndefined,
    };

    const BlendPlan blend = PlanBlendState(key, facts);
    // Not const, because the squaring pass below swaps its attachment list in place.
    vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = LogicOpOn(key, facts),
        .logicOp = LogicOpOn(key, facts) ? LiverpoolToVK::LogicOp(key.logic_op)
                                         : vk::LogicOp::eCopy,
        .attachmentCount = static_cast<uint32_t>(blend.attachments.size()),
        .pAttachments = blend.attachments.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };

    vk::GraphicsPipelineCreateInfo create_info{
        .pNext = &rendering,
        .stageCount = static_cast<uint32_t>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState = facts.vertex_input_dynamic_state ? nullptr : &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &record.multisample,
        // Left out only where every depth-stencil state is dynamic: the depth bounds too.
        .pDepthStencilState =
            facts.extended_dynamic_state3 && facts.depth_bounds ? nullptr : &depth_stencil,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = pipeline_layout,
        .basePipelineIndex = 0,
    };
    const std::filesystem::path folder = PipelineBinaryFolder();
    const auto [result, made] = CreateGraphicsPipelineWithBinaries(
        device, pipeline_cache, create_info, key, instance.GetPipelineBinaryKey(), folder);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    pipeline = made;
    SetObjectName(device, pipeline, fmt::format("Graphics Pipeline {}", debug_name));
    ReportWaveStats();

    // The second pipeline differs only in its blend attachments: create_info still points to
    // color_blend, so changing that pointer is enough. attachmentCount is not updated, so the
    // squaring list must be as long as the first one.
    if (blend.needs_squaring) {
        color_blend.pAttachments = blend.squaring.data();
        const auto [square_result, square] = CreateGraphicsPipelineWithBinaries(
            device, pipeline_cache, create_info, key, instance.GetPipelineBinaryKey(), folder);
        ASSERT_MSG(square_result == vk::Result::eSuccess,
                   "Failed to create the squaring pipeline: {}", vk::to_string(square_result));
        square_pipeline = square;
        SetObjectName(device, square_pipeline,
                      fmt::format("Graphics Pipeline {} squaring pass", debug_name));
    }

    GraphicsBuildCounters& counters = GraphicsPipelineBuildCounters();
    // The time covers the whole constructor body, including the squaring pipeline. A build that
    // throws on the way is not counted.
    counters.nanoseconds += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
    ++counters.count;
}

GraphicsPipeline::~GraphicsPipeline() {
    // Null unless the blend plan asked for squaring. Only this second pipeline is released here.
    if (square_pipeline) {
        instance.GetDevice().destroyPipeline(square_pipeline);
    }
}

} // namespace Vulkan
