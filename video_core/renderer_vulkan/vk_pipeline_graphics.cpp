/*
 * Builds a host graphics pipeline from a key, the compiled stages and a record of creation data.
 * Plan functions work out descriptor bindings, blending and dynamic states without touching the
 * device; the GraphicsPipeline constructor turns them into Vulkan state and has the pipeline made.
 * The record goes both ways: a normal build fills it with vertex inputs, multisample state and
 * generated SPIR-V, while a build with from_disk takes them from it. Some blends need squared
 * values, for which a second pipeline is made. Vertex inputs are either baked in or handed out
 * through GetVertexInputs.
 */
#include "video_core/renderer_vulkan/vk_pipeline_graphics.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pending_sharp_readers.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pending_auxiliary_shaders.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_binaries.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Stage mask of each logical stage: fragment, control, evaluation, vertex, geometry, compute.
constexpr std::array<vk::ShaderStageFlagBits, kPipelineStages> kLogicalStageBits = {
    vk::ShaderStageFlagBits::eFragment,
    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation,
    vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,
    vk::ShaderStageFlagBits::eCompute,
};

// The two guest primitive types that get generated tessellation stages when the guest pipeline
// brings none; their patches have 3 and 4 control points.
constexpr uint32_t kRectList = 0x11;
constexpr uint32_t kQuadList = 0x13;

// GCN blend codes.
constexpr uint32_t kBlendZero = 0;
constexpr uint32_t kBlendOne = 1;
constexpr uint32_t kBlendSrcColor = 2;
constexpr uint32_t kBlendSrcAlpha = 4;
constexpr uint32_t kBlendOneMinusSrcAlpha = 5;
constexpr uint32_t kBlendDstAlpha = 6;
constexpr uint32_t kBlendDstColor = 8;
constexpr uint32_t kBlendFuncAdd = 0;
constexpr uint32_t kBlendFuncMin = 2;
constexpr uint32_t kBlendFuncMax = 3;
constexpr uint32_t kLogicOpCopy = 0xCC;

constexpr vk::ColorComponentFlags kRgb = vk::ColorComponentFlagBits::eR |
                                         vk::ColorComponentFlagBits::eG |
                                         vk::ColorComponentFlagBits::eB;
constexpr vk::ColorComponentFlags kAllComponents = kRgb | vk::ColorComponentFlagBits::eA;

// Takes count bits starting at bit first: GraphicsBits(0x2A0, 5, 3) shifts to 21 and masks with 7,
// giving 5. The count must stay below 32, as a full-width shift is undefined.
uint32_t GraphicsBits(uint32_t value, uint32_t first, uint32_t count) {
    return (value >> first) & ((1u << count) - 1);
}

// The packed target format keeps the number format in bits 6 to 9, above the 6 bits of data format
// that the constructor reads.
NumberFormat TargetNumberFormat(const GraphicsPipelineKey::ColorTarget& target) {
    return static_cast<NumberFormat>(GraphicsBits(target.format, 6, 4));
}

// The 4-bit field can hold values past the last named format; those are printed as plain numbers
// instead of being looked up.
std::string NumberFormatName(NumberFormat format) {
    return static_cast<uint32_t>(format) <= static_cast<uint32_t>(NumberFormat::Unscaled)
               ? std::string{AmdGpu::NameOf(format)}
               : std::to_string(static_cast<uint32_t>(format));
}

// Data and number format of a vertex buffer as the host reads them.
vk::Format VertexInputFormat(const std::array<uint32_t, 4>& sharp) {
    // Word 3 of the buffer descriptor holds the number format in bits 12 to 14 and the data format
    // in bits 15 to 18.
    const auto data = static_cast<DataFormat>(GraphicsBits(sharp[3], 15, 4));
    const auto number = static_cast<NumberFormat>(GraphicsBits(sharp[3], 12, 3));
    DataFormat adjusted = data;
    // These two packed layouts are looked up under the name with the component order reversed;
    // other data formats go through unchanged.
    if (data == DataFormat::Format11_11_10) {
        adjusted = DataFormat::Format10_11_11;
    } else if (data == DataFormat::Format10_10_10_2) {
        adjusted = DataFormat::Format2_10_10_10;
    }
    // The number format is remapped against the guest's data format, not the adjusted one.
    return LiverpoolToVK::SurfaceFormat(adjusted, AmdGpu::RemapNumberFormat(number, data));
}

// One fetch attribute as both vertex-input forms need it.
struct FetchedAttribute {
    // Serves as the binding number too, since each attribute gets a binding of its own.
    uint32_t location;
    vk::Format format;
    uint32_t stride;
    bool per_instance;
    // Has a meaning just for per-instance attributes; it stays 1 for the others.
    uint32_t divisor;
    std::array<uint32_t, 4> sharp;
};

// Walks the attributes in fetch shader order and hands each to the sink, so the baked and the
// dynamic form of the vertex input decode the guest descriptors in the same way.
template <typename Sink>
void ForEachFetchedAttribute(const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex,
                             uint32_t step_rate_0, uint32_t step_rate_1, Sink&& sink) {
    for (const Shader::FetchAttribute& attribute : fetch.attributes) {
        const std::array<uint32_t, 4> sharp = Shader::GetSharp(attribute, vertex);
        const bool per_instance = attribute.instance_data != 0;
        uint32_t divisor = 1;
        // The selector is 0 for per-vertex data, 1 for the first step rate and 2 for the second.
        // Any other value still steps per instance, with a divisor of 1.
        if (attribute.instance_data == 1) {
            divisor = step_rate_0;
        } else if (attribute.instance_data == 2) {
            divisor = step_rate_1;
        }
        sink(FetchedAttribute{
            .location = attribute.semantic,
            .format = VertexInputFormat(sharp),
            .stride = GraphicsBits(sharp[1], 16, 14),
            .per_instance = per_instance,
            .divisor = divisor,
            .sharp = sharp,
        });
    }
}

// Modules made for generated stages live until the pipelines are made, and no longer.
class TransientModules {
public:
    explicit TransientModules(vk::Device device_) : device{device_} {}
    // Runs on each way out of the pipeline constructor, an exception included. Vulkan lets a
    // module go once the pipelines made from it exist.
    ~TransientModules() {
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
    }
    TransientModules(const TransientModules&) = delete;
    TransientModules& operator=(const TransientModules&) = delete;

    vk::ShaderModule Make(std::span<const uint32_t> words) {
        // Reached when a build from disk needs a generated stage for which the record has no
        // words.
        if (words.empty()) {
            throw std::runtime_error("a generated stage has no SPIR-V words");
        }
        const vk::ShaderModule module = CompileSPV(words, device);
        // Three slots are enough: one pipeline build makes at most a control, an evaluation and a
        // fragment module.
        modules.push_back(module);
        return module;
    }

private:
    vk::Device device;
    boost::container::static_vector<vk::ShaderModule, 3> modules;
};

} // namespace

GraphicsBuildCounters& GraphicsPipelineBuildCounters() {
    static GraphicsBuildCounters counters;
    return counters;
}

// Numbers the bindings of all stages in one set: stage by stage, and within a stage buffers, then
// images, then samplers. Shaders and descriptor writes must follow the same order. Two buffers, an
// image of 3 mips and a sampler get bindings 0, 1, 2 and 5, with a descriptor count of 6.
DescriptorLayoutPlan PlanDescriptorBindings(
    std::span<const Shader::Info* const, kPipelineStages> stages) {
    DescriptorLayoutPlan plan;
    uint32_t binding = 0;
    const auto add = [&](vk::DescriptorType type, uint32_t count, vk::ShaderStageFlags mask) {
        plan.bindings.push_back({
            .binding = binding,
            .descriptorType = type,
            .descriptorCount = count,
            .stageFlags = mask,
        });
        // An array takes as many numbers as it has elements, so the numbers can have gaps although
        // Vulkan would accept the next one.
        binding += count;
        plan.descriptor_count += count;
    };
    for (size_t stage = 0; stage < kPipelineStages; ++stage) {
        const Shader::Info* info = stages[stage];
        // An absent stage takes no numbers, so the ones after it move down.
        if (!info) {
            continue;
        }
        const vk::ShaderStageFlags mask = kLogicalStageBits[stage];
        for (size_t i = 0; i < info->buffers.size(); ++i) {
            add(vk::DescriptorType::eStorageBuffer, 1, mask);
        }
        for (const Shader::ImageBinding& image : info->images) {
            uint32_t count = 1;
            // The backend declares an array of one image per mip for these.
            if (image.mip_mode == 1) {
                const std::array<uint32_t, 8> sharp = Shader::GetImageSharp(image, *info);
                const uint32_t base = GraphicsBits(sharp[3], 12, 4);
                const uint32_t last = GraphicsBits(sharp[3], 16, 4);
                // Checked first because the unsigned subtraction below would wrap to a huge count.
                // Levels 2 to 5 give 5 - 2 + 1 = 4 descriptors, while base 3 with last 1 throws.
                if (last < base) {
                    throw std::runtime_error(fmt::format(
                        "per-mip image with mip levels {} to {} has no view", base, last));
                }
                count = last - base + 1;
            }
            add(image.is_written ? vk::DescriptorType::eStorageImage
                                 : vk::DescriptorType::eSampledImage,
                count, mask);
        }
        for (size_t i = 0; i < info->samplers.size(); ++i) {
            add(vk::DescriptorType::eSampler, 1, mask);
        }
    }
    return plan;
}

// Translates the guest's blend registers for each colour attachment. The difficult part is MIN and
// MAX: the guest scales both operands by their factors first, while Vulkan ignores the factors for
// these operations. Cases with an equal result are rewritten, squares are left to a second pass,
// and the rest are reported.
BlendPlan PlanBlendState(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    BlendPlan plan;
    const uint32_t count = std::min<uint32_t>(key.color_attachment_count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t control = key.blend_controls[i];
        uint32_t color_src = GraphicsBits(control, 0, 5);
        uint32_t color_func = GraphicsBits(control, 5, 3);
        uint32_t color_dst = GraphicsBits(control, 8, 5);
        // Without the separate alpha bit the alpha equation is a copy of the colour one, taken
        // before any rewriting below.
        const bool separate_alpha = GraphicsBits(control, 29, 1) != 0;
        uint32_t alpha_src = separate_alpha ? GraphicsBits(control, 16, 5) : color_src;
        uint32_t alpha_func = separate_alpha ? GraphicsBits(control, 21, 3) : color_func;
        uint32_t alpha_dst = separate_alpha ? GraphicsBits(control, 24, 5) : color_dst;
        const bool enabled = GraphicsBits(control, 30, 1) != 0;
        const NumberFormat number = TargetNumberFormat(key.color_targets[i]);
        // Both kinds store values from 0 to 1. The rewrites below depend on that range, as they
        // need operands that are not negative.
        const bool unorm = number == NumberFormat::Unorm || number == NumberFormat::Srgb;
        const auto mask = vk::ColorComponentFlags{key.write_masks[i]};

        bool color_inexpressible = false;
        bool color_squared = false;
        if (color_func == kBlendFuncMin || color_func == kBlendFuncMax) {
            // Factors of one change nothing, so the host's unscaled MIN or MAX already gives the
            // right result and the branch stays empty.
            if (color_src == kBlendOne && color_dst == kBlendOne) {
            } else if (!unorm) {
                color_inexpressible = true;
            } else if (color_src == kBlendSrcColor && color_dst == kBlendDstColor) {
                // For values from 0 to 1 the larger of two squares is the square of the larger
                // value, and likewise for the smaller. With source 0.5 and target 0.8, MAX of 0.25
                // and 0.64 equals 0.8 squared, so a plain MAX followed by the squaring pass gives
                // the same.
                color_squared = true;
            } else if (color_src != kBlendZero && color_dst != kBlendZero) {
                color_inexpressible = true;
            } else {
                // One operand is zero here and the other is not negative. MIN is therefore 0,
                // reached by clearing both factors, and MAX is the other operand, reached by
                // adding zero to it. With colour 0.6 scaled by alpha 0.5 against zero, MAX gives
                // 0.3 and so does 0.3 + 0.
                if (color_func == kBlendFuncMin) {
                    color_src = color_dst = kBlendZero;
                }
                color_func = kBlendFuncAdd;
            }
        }
        bool alpha_inexpressible = false;
        bool alpha_squared = false;
        if (alpha_func == kBlendFuncMin || alpha_func == kBlendFuncMax) {
            if (alpha_src == kBlendOne && alpha_dst == kBlendOne) {
            } else if (!unorm) {
                alpha_inexpressible = true;
            } else if (alpha_src == kBlendZero || alpha_dst == kBlendZero) {
                // The same reasoning as for colour: MIN against zero is zero, and MAX against zero
                // is the other term, so an addition does for both.
                if (alpha_func == kBlendFuncMin) {
                    alpha_src = alpha_dst = kBlendZero;
                }
                alpha_func = kBlendFuncAdd;
            } else if ((alpha_src == kBlendSrcColor || alpha_src == kBlendSrcAlpha) &&
                       (alpha_dst == kBlendDstAlpha || alpha_dst == kBlendDstColor)) {
                // In the alpha equation a colour factor also yields alpha, so any of these four
                // pairs multiplies each alpha by itself.
                alpha_squared = true;
            } else {
                alpha_inexpressible = true;
            }
        }
        const bool writes_rgb = static_cast<bool>(mask & kRgb);
        const bool writes_alpha = static_cast<bool>(mask & vk::ColorComponentFlagBits::eA);
        // Reported just when it can show, with blending on and the affected channels written. The
        // operation stays in the plan as a plain MIN or MAX without scaling.
        if (enabled && ((color_inexpressible && writes_rgb) ||
                        (alpha_inexpressible && writes_alpha))) {
            LOG_WARNING("Render.Vulkan",
                        "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format "
                        "{}, color {}/{}/{}, alpha {}/{}/{})",
                        i, NumberFormatName(number), color_src, color_func, color_dst, alpha_src,
                        alpha_func, alpha_dst);
        }
        // Without an alpha export the source alpha reads as one.
        if (!GraphicsBits(key.cb_shader_mask, 3 + 4 * i, 1)) {
            // The shader mask has four bits per attachment, alpha being the highest: bit 3 for
            // attachment 0, bit 11 for attachment 2. With a source alpha of one, a factor of
            // source alpha is one and its complement zero. The alpha factors keep their values.
            for (uint32_t* factor : {&color_src, &color_dst}) {
                if (*factor == kBlendSrcAlpha) {
                    *factor = kBlendOne;
                } else if (*factor == kBlendOneMinusSrcAlpha) {
                    *factor = kBlendZero;
                }
            }
        }
        // Vulkan ignores a baked mask when the write mask is a dynamic state, so the guest's mask
        // then has to be set while recording.
        const vk::ColorComponentFlags write_mask = facts.color_write_mask ? kAllComponents : mask;
        plan.attachments.push_back({
            .blendEnable = enabled,
            .srcColorBlendFactor = LiverpoolToVK::BlendFactor(color_src),
            .dstColorBlendFactor = LiverpoolToVK::BlendFactor(color_dst),
            .colorBlendOp = LiverpoolToVK::BlendOp(color_func),
            .srcAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha_src),
            .dstAlphaBlendFactor = LiverpoolToVK::BlendFactor(alpha_dst),
            .alphaBlendOp = LiverpoolToVK::BlendOp(alpha_func),
            .colorWriteMask = write_mask,
        });
        // Attachments that blend normally, or whose channels are masked off, must come through the
        // second pass unchanged, so each channel group is decided by itself.
        const bool square_color = color_squared && enabled && writes_rgb;
        const bool square_alpha = alpha_squared && enabled && writes_alpha;
        // The source is multiplied by zero, so the shader's output does not matter: the target
        // becomes target * target, 0.8 turning into 0.64, or target * 1 where nothing is to be
        // squared. Each attachment gets an entry, which keeps both lists the same length and lets
        // one list replace the other.
        plan.squaring.push_back({
            .blendEnable = true,
            .srcColorBlendFactor = vk::BlendFactor::eZero,
            .dstColorBlendFactor =
                square_color ? vk::BlendFactor::eDstColor : vk::BlendFactor::eOne,
            .colorBlendOp = vk::BlendOp::eAdd,
            .srcAlphaBlendFactor = vk::BlendFactor::eZero,
            .dstAlphaBlendFactor =
                square_alpha ? vk::BlendFactor::eDstAlpha : vk::BlendFactor::eOne,
            .alphaBlendOp = vk::BlendOp::eAdd,
            .colorWriteMask = write_mask,
        });
        plan.needs_squaring |= color_squared || alpha_squared;
    }
    return plan;
}

// Lists the state that is left out of the pipeline. What is named here must be set in the command
// buffer before a draw, and the values baked for it have no effect.
DynamicStateList PlanDynamicStates(const PipelineHostFacts& facts, bool has_static_binding) {
    using D = vk::DynamicState;
    DynamicStateList states = {
        D::eViewportWithCount,     D::eScissorWithCount,   D::eBlendConstants,
        D::eDepthTestEnable,       D::eDepthWriteEnable,   D::eDepthCompareOp,
        D::eDepthBiasEnable,       D::eDepthBias,          D::eStencilTestEnable,
        D::eStencilReference,      D::eStencilCompareMask, D::eStencilWriteMask,
        D::eStencilOp,             D::eCullMode,           D::eFrontFace,
        D::eRasterizerDiscardEnable, D::eLineWidth,        D::ePrimitiveRestartEnable,
    };
    // Named just where the host has the feature, since a pipeline may not list a dynamic state the
    // device lacks.
    if (facts.depth_bounds) {
        states.push_back(D::eDepthBoundsTestEnable);
        states.push_back(D::eDepthBounds);
    }
    if (facts.extended_dynamic_state3 && facts.color_write_mask) {
        states.push_back(D::eColorWriteMaskEXT);
    }
    // The full dynamic vertex input already contains the strides. Otherwise the stride alone is
    // dynamic, and then only if there is a baked binding it could apply to.
    if (facts.vertex_input_dynamic_state) {
        states.push_back(D::eVertexInputEXT);
    } else if (has_static_binding) {
        states.push_back(D::eVertexInputBindingStride);
    }
    return states;
}

// Tells whether the host pipeline clamps depth, which the guest can request together with
// clipping.
bool DepthClampOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    if (!key.depth_clamp_enable()) {
        return false;
    }
    // Without its own clip switch Vulkan turns clipping off as soon as clamping is on. When the
    // guest wants both and the host has no switch, clipping is kept and clamping dropped.
    return !(key.depth_clip_enable() && !facts.depth_clip_enable);
}

// Appends to the record without clearing it, so its lists have to be empty on entry. Each
// attribute reads from offset 0 of a binding with the same number as its location.
void FillStaticVertexInputs(const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex,
                            uint32_t step_rate_0, uint32_t step_rate_1,
                            PipelineCreationRecord& record) {
    ForEachFetchedAttribute(fetch, vertex, step_rate_0, step_rate_1,
                            [&](const FetchedAttribute& a) {
                                record.attributes.push_back({
                                    .location = a.location,
                                    .binding = a.location,
                                    .format = a.format,
                                    .offset = 0,
                                });
                                record.bindings.push_back({
                                    .binding = a.location,
                                    .stride = a.stride,
                                    .inputRate = a.per_instance
                                                     ? vk::VertexInputRate::eInstance
                                                     : vk::VertexInputRate::eVertex,
                                });
                                // Vulkan accepts a divisor entry only for a binding that steps per
                                // instance, so per-vertex bindings get none.
                                if (a.per_instance) {
                                    record.divisors.push_back({
                                        .binding = a.location,
                                        .divisor = a.divisor,
                                    });
                                }
                            });
}

// Appends one element to each of the three lists per attribute, so element i of one belongs to
// element i of the others as long as they start out with equal lengths.
void AppendDynamicVertexInputs(
    const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex, uint32_t step_rate_0,
    uint32_t step_rate_1, VertexInputList<vk::VertexInputAttributeDescription2EXT>& attributes,
    VertexInputList<vk::VertexInputBindingDescription2EXT>& bindings,
    VertexInputList<std::array<uint32_t, 4>>& guest_buffers) {
    ForEachFetchedAttribute(fetch, vertex, step_rate_0, step_rate_1,
                            [&](const FetchedAttribute& a) {
                                attributes.push_back({
                                    .location = a.location,
                                    .binding = a.location,
                                    .format = a.format,
                                    .offset = 0,
                                });
                                bindings.push_back({
                                    .binding = a.location,
                                    .stride = a.stride,
                                    .inputRate = a.per_instance
                                                     ? vk::VertexInputRate::eInstance
                                                     : vk::VertexInputRate::eVertex,
                                    .divisor = a.per_instance ? a.divisor : 1,
                                });
                                // The raw guest descriptor goes along so that the caller can find
                                // the memory to bind for this binding.
                                guest_buffers.push_back(a.sharp);
                            });
}

// The copy operation writes the source as it is, so it needs no logic op. Leaving it off also
// matters because Vulkan disables blending on all attachments while a logic op is on.
bool LogicOpOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    return facts.logic_op && key.logic_op != kLogicOpCopy;
}

// The caller passes the step rates, so they can differ from those at creation. Without a fetch
// shader or a vertex stage the lists are left as they were.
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

// Reads the stages member, which the constructor must have assigned before this call.
void GraphicsPipeline::BuildDescSetLayout(const PipelineHostFacts& facts) {
    const DescriptorLayoutPlan plan = PlanDescriptorBindings(stages);
    // The number of descriptors, not of bindings, decides between push descriptors and allocated
    // sets. The flag on the layout has to agree with how the descriptors are supplied later, hence
    // the member.
    uses_push_descriptors = facts.PushesDescriptors(plan.descriptor_count);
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

// With from_disk set, the record must already hold the vertex inputs, the multisample state and
// any tessellation words; otherwise they are worked out here and left in it for the caller. A
// facts_override takes the place of the facts collected from the instance.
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

    BuildDescSetLayout(facts);
    const std::string debug_name = GetDebugName();
    // The mask is the sum of the five graphics stage bits, 1 + 2 + 4 + 8 + 16, so one push reaches
    // whichever of these stages the pipeline has.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlags{0x1F},
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    const vk::PipelineLayoutCreateInfo layout_info{
        .setLayoutCount = 1,
        .pSetLayouts = &desc_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    const auto [layout_result, layout] = device.createPipelineLayout(layout_info);
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", vk::to_string(layout_result));
    pipeline_layout = layout;
    SetObjectName(device, pipeline_layout, fmt::format("Graphics PipelineLayout {}", debug_name));

    const Shader::RuntimeInfo& vertex_runtime =
        runtime_infos[static_cast<size_t>(Shader::SwStage::Vertex)];
    const Shader::RuntimeInfo& fragment_runtime =
        runtime_infos[static_cast<size_t>(Shader::SwStage::Fragment)];
    const Shader::Info* vertex_info = stages[static_cast<size_t>(Shader::SwStage::Vertex)];
    // The baked form is needed just when the host cannot take vertex input dynamically. A build
    // from disk finds it in the record, and filling it again would double the entries.
    if (!from_disk && !facts.vertex_input_dynamic_state && fetch_shader && vertex_info) {
        FillStaticVertexInputs(*fetch_shader, *vertex_info, vertex_runtime.vs_info.step_rate_0,
                               vertex_runtime.vs_info.step_rate_1, record);
    }

    // Vertex input.
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<uint32_t>(record.divisors.size()),
        .pVertexBindingDivisors = record.divisors.data(),
    };
    // The divisor structure must not be chained with a count of zero. These pointers lead into the
    // record's lists, so those may not grow until the pipelines are made.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .pNext = record.divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<uint32_t>(record.bindings.size()),
        .pVertexBindingDescriptions = record.bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<uint32_t>(record.attributes.size()),
        .pVertexAttributeDescriptions = record.attributes.data(),
    };
    const uint32_t primitive = key.primitive_type();
    // The restart flag is a placeholder, as primitive restart is one of the dynamic states.
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(primitive),
        .primitiveRestartEnable = false,
    };
    // Rectangles have three corners and quads four, whatever the key says. Vulkan ignores this
    // structure when no tessellation stage is present.
    const vk::PipelineTessellationStateCreateInfo tessellation{
        .patchControlPoints = primitive == kRectList   ? 3u
                              : primitive == kQuadList ? 4u
                                                       : key.patch_control_points,
    };
    // With the key's clip_space at zero, depth runs from -1 to 1 in clip space; otherwise it has
    // Vulkan's own range of 0 to 1.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = !key.clip_space(),
    };
    // Vulkan requires both counts to be zero when the viewports and scissors are set with their
    // count as dynamic state.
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
    // The chain grows from its tail: each structure points to what was there before and becomes
    // the new head. With both features it reads provoking, depth_clip, null. A structure whose
    // feature is absent stays out, since the driver may not be given it.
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

    // One rasterization count has to work for colour, depth and stencil together, so the choice is
    // limited to counts that all three support. A key without samples is treated as having one.
    if (!from_disk) {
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
    // Defaults will do, because the depth and stencil tests, operations and masks are set
    // dynamically.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // Looks at the record instead of the fetch shader, so it holds for builds from disk too.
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
    // One structure is shared by all stages, generated ones included, and must live until the last
    // pipeline is made.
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
    // Gives a null handle for a stage the guest pipeline lacks, which tests as false in the
    // conditions below.
    const auto present = [&](Shader::SwStage stage) {
        return modules[static_cast<size_t>(stage)];
    };
    const bool emulated_list = primitive == kRectList || primitive == kQuadList;
    if (const vk::ShaderModule module = present(Shader::SwStage::Vertex)) {
        add_stage(vk::ShaderStageFlagBits::eVertex, module);
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::Geometry)) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, module);
    }
    // A guest stage takes precedence over a generated one. Vulkan demands control and evaluation
    // stages as a pair, which is why the emulated lists generate both.
    if (const vk::ShaderModule module = present(Shader::SwStage::TessellationControl)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, module);
    } else if (emulated_list) {
        if (!from_disk) {
            // The first argument picks the shader: 0 for the rectangle control stage, 1 for the
            // quad one, and 2 below for the evaluation stage that both share.
            record.tess_control_spirv = PendingAuxiliaryShaders::EmitAuxiliaryTessellationSPIRV(
                primitive == kRectList ? 0 : 1, fragment_runtime.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  generated.Make(record.tess_control_spirv));
    }
    if (const vk::ShaderModule module = present(Shader::SwStage::TessellationEval)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, module);
    } else if (emulated_list) {
        if (!from_disk) {
            record.tess_eval_spirv = PendingAuxiliaryShaders::EmitAuxiliaryTessellationSPIRV(
                2, fragment_runtime.fs_info);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  generated.Make(record.tess_eval_spirv));
    }
    // A pipeline may go without a fragment stage, as in depth-only draws. One is generated just
    // when clip distances are emulated, as that is done by discarding fragments.
    if (const vk::ShaderModule module = present(Shader::SwStage::Fragment)) {
        add_stage(vk::ShaderStageFlagBits::eFragment, module);
    } else if (!from_disk && fragment_runtime.fs_info.emulate_clip_distances == 1) {
        // A build from the disk store has no runtime information to decide on this stage.
        record.discard_spirv =
            PendingAuxiliaryShaders::EmitDiscardShaderSPIRV(vertex_runtime.hw_vs_info.outputs);
        add_stage(vk::ShaderStageFlagBits::eFragment, generated.Make(record.discard_spirv));
    }

    // Attachments.
    vk::Format depth_format = vk::Format::eUndefined;
    // Depth and stencil share one image on the host, so a single combined format is looked up even
    // if the guest uses just one of them. The unused aspect is declared undefined further down.
    if (key.depth_format() != 0 || key.stencil_format() != 0) {
        depth_format = instance.GetSupportedFormat(
            LiverpoolToVK::DepthFormat(key.depth_format(), key.stencil_format()),
            vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    }
    const uint32_t color_count = std::min<uint32_t>(key.color_attachment_count, 8);
    boost::container::static_vector<vk::Format, 8> color_formats;
    for (uint32_t i = 0; i < color_count; ++i) {
        const GraphicsPipelineKey::ColorTarget& target = key.color_targets[i];
        const vk::Format format = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(static_cast<DataFormat>(GraphicsBits(target.format, 0, 6)),
                                         TargetNumberFormat(target)),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // The lookup returns the format unchanged when no alternative qualifies, so it has to be
        // tested again. The format is kept even then, because the position in the list is the
        // attachment number.
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING("Render.Vulkan", "color buffer format {} does not support "
                                         "COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        color_formats.push_back(format);
    }
    boost::container::static_vector<vk::SampleCountFlagBits, 8> color_samples;
    for (uint32_t i = 0; i < color_count; ++i) {
        // Each attachment has its own count here, unlike the shared rasterization count. The list
        // takes effect only where the host allows attachments with different sample counts.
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
    // Not const, because the squaring pass swaps the attachment list later. The constants are
    // placeholders for a dynamic state. The number of attachments matches the rendering formats,
    // since both are limited to 8 in the same way.
    vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = LogicOpOn(key, facts),
        .logicOp = LogicOpOn(key, facts) ? LiverpoolToVK::LogicOp(key.logic_op)
                                         : vk::LogicOp::eCopy,
        .attachmentCount = static_cast<uint32_t>(blend.attachments.size()),
        .pAttachments = blend.attachments.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };

    // Holds pointers to locals of this constructor, so they have to stay in scope and unchanged
    // until the last creation call. Vertex input may be null when it is fully dynamic.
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
        .pDepthStencilState = facts.extended_dynamic_state3 ? nullptr : &depth_stencil,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = pipeline_layout,
        .basePipelineIndex = 0,
    };
    const std::filesystem::path no_folder;
    const auto [result, made] = CreateGraphicsPipelineWithBinaries(
        device, pipeline_cache, create_info, key, instance.GetPipelineBinaryKey(), no_folder);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    pipeline = made;
    SetObjectName(device, pipeline, fmt::format("Graphics Pipeline {}", debug_name));
    ReportWaveStats();

    // The create info points at color_blend, so exchanging the attachment list is enough to
    // describe the second pipeline; stages, layout and formats are the same. It has to run after
    // the draw with the main pipeline, whose MIN or MAX result it squares.
    if (blend.needs_squaring) {
        color_blend.pAttachments = blend.squaring.data();
        const auto [square_result, square] = CreateGraphicsPipelineWithBinaries(
            device, pipeline_cache, create_info, key, instance.GetPipelineBinaryKey(), no_folder);
        ASSERT_MSG(square_result == vk::Result::eSuccess,
                   "Failed to create the squaring pipeline: {}", vk::to_string(square_result));
        square_pipeline = square;
        SetObjectName(device, square_pipeline,
                      fmt::format("Graphics Pipeline {} squaring pass", debug_name));
    }

    // The time spans the whole constructor, generated shaders and the squaring pipeline included,
    // and counts as one build. A build that throws is not counted.
    GraphicsBuildCounters& counters = GraphicsPipelineBuildCounters();
    counters.nanoseconds += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
    ++counters.count;
}

// The squaring pipeline is null unless the blend plan asked for it. Nothing waits here, so the GPU
// must be done with it by now.
GraphicsPipeline::~GraphicsPipeline() {
    if (square_pipeline) {
        instance.GetDevice().destroyPipeline(square_pipeline);
    }
}

} // namespace Vulkan
