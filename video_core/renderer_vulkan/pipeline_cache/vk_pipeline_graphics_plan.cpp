/*
 * Turns guest register values held in a graphics key, plus what the host supports, into plain
 * Vulkan description structs without calling the device. CheckKeyExpressible goes first, because
 * PlanBlendState hands blend codes to the host lookup tables without testing them itself. The
 * remaining plans do not depend on each other: descriptor bindings come from the stage infos,
 * blend and depth-clamp choices from key and host facts, and vertex input from the fetch shader
 * and its buffer descriptors. Both vertex-input forms run through one decoding loop, so they agree
 * on location, format, stride and divisor. Nothing is kept between calls; results are returned or
 * appended to the caller's lists.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

// What a graphics key becomes on a device, decided without the device: the parts of pipeline
// construction that tests and fuzzing reach without a GPU.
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

// Extracts count bits starting at bit first, so value 0x504 with first 8 and count 5 gives 5.
// count must stay below 32, since shifting a 32-bit one by 32 is undefined.
uint32_t GraphicsBits(uint32_t value, uint32_t first, uint32_t count) {
    return (value >> first) & ((1u << count) - 1);
}

// The packed target format keeps the data format in bits 0 to 5 and the number format in bits 6 to
// 9, the same split CheckKeyExpressible reads.
NumberFormat TargetNumberFormat(const GraphicsPipelineKey::ColorTarget& target) {
    return static_cast<NumberFormat>(GraphicsBits(target.format, 6, 4));
}

// The number format is cast from raw bits and may lie past the last enumerator, so larger values
// are printed as digits instead of being looked up by name.
std::string NumberFormatName(NumberFormat format) {
    return static_cast<uint32_t>(format) <= static_cast<uint32_t>(NumberFormat::Unscaled)
               ? std::string{AmdGpu::NameOf(format)}
               : std::to_string(static_cast<uint32_t>(format));
}

// The field is five bits wide and can hold 0 to 31; 11, 12 and everything above 20 are rejected.
bool KnownBlendFactor(uint32_t code) {
    return code <= 10 || (code >= 13 && code <= 20);
}

// The accepted codes have gaps: 0, 7, 8, 14 to 16, 18 and anything above 21 are refused.
bool KnownPrimitive(uint32_t type) {
    constexpr std::array<uint32_t, 15> kKnown = {1,  2,  3,  4,  5,  6,  9, 10,
                                                 11, 12, 13, 17, 19, 20, 21};
    return std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end();
}

// Zero is accepted along with one, so a key slot that was left at zero does not cause a refusal.
bool KnownSampleCount(uint32_t count) {
    return count <= 1 || count == 2 || count == 4 || count == 8 || count == 16;
}

// Data and number format of a vertex buffer as the host reads them.
vk::Format VertexInputFormat(const std::array<uint32_t, 4>& sharp) {
    const auto data = static_cast<DataFormat>(GraphicsBits(sharp[3], 15, 4));
    const auto number = static_cast<NumberFormat>(GraphicsBits(sharp[3], 12, 3));
    DataFormat adjusted = data;
    // These two packed layouts are looked up under the enumerator with the reversed component
    // order; other data formats go through unchanged. The number format remap and the error text
    // still use the guest's own data format.
    if (data == DataFormat::Format11_11_10) {
        adjusted = DataFormat::Format10_11_11;
    } else if (data == DataFormat::Format10_10_10_2) {
        adjusted = DataFormat::Format2_10_10_10;
    }
    const vk::Format format =
        LiverpoolToVK::LookupSurfaceFormat(adjusted, AmdGpu::RemapNumberFormat(number, data));
    // CheckKeyExpressible does not cover vertex buffers, because their formats sit in the
    // descriptors and not in the key. An unsupported one is therefore reported only here, while
    // the attributes are being walked.
    if (format == vk::Format::eUndefined) {
        throw std::invalid_argument(
            fmt::format("vertex buffer format {}/{} has no host format",
                        static_cast<uint32_t>(data), static_cast<uint32_t>(number)));
    }
    return format;
}

// One fetch attribute as both vertex-input forms need it.
struct FetchedAttribute {
    // Also serves as the binding number in both forms, and is below 32 by the time a sink sees it.
    uint32_t location;
    vk::Format format;
    // Bytes between elements, from a 14-bit descriptor field, so at most 16383.
    uint32_t stride;
    bool per_instance;
    // Instances per step; stays 1 for per-vertex data.
    uint32_t divisor;
    // The raw descriptor words, carried along so that the dynamic form can hand them back to its
    // caller.
    std::array<uint32_t, 4> sharp;
};

// Decodes the attributes in fetch-shader order and calls sink once for each, before moving to the
// next. An exception at the third attribute therefore leaves the first two already appended to the
// caller's lists.
template <typename Sink>
void ForEachFetchedAttribute(const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex,
                             uint32_t step_rate_0, uint32_t step_rate_1, Sink&& sink) {
    for (const Shader::FetchAttribute& attribute : fetch.attributes) {
        // The location doubles as the binding number: both lists hold 32.
        if (attribute.semantic >= 32) {
            throw std::invalid_argument(
                fmt::format("vertex attribute location {} is past the 32 bindings",
                            attribute.semantic));
        }
        // The descriptor is resolved through the vertex stage's info, so vertex must be the stage
        // that the fetch shader belongs to.
        const std::array<uint32_t, 4> sharp = Shader::GetSharp(attribute, vertex);
        const bool per_instance = attribute.index_vgpr != 0;
        // index_vgpr selects the stepping: 0 is per vertex, 1 steps by step_rate_0, 2 by
        // step_rate_1, and any other value is per instance with divisor 1. With rates 4 and 7, an
        // attribute using index 2 advances once every 7 instances.
        uint32_t divisor = 1;
        if (attribute.index_vgpr == 1) {
            divisor = step_rate_0;
        } else if (attribute.index_vgpr == 2) {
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


} // namespace

// Reports the first problem found by throwing, so the order of the tests decides which message a
// key with several bad fields produces. The key is not modified.
void CheckKeyExpressible(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    const auto refuse = [](std::string text) { throw std::invalid_argument(std::move(text)); };
    // Must come before the loop, as it limits the index into the per-attachment arrays to 0 to 7.
    if (key.color_attachment_count > 8) {
        refuse(fmt::format("{} colour attachments", key.color_attachment_count));
    }
    for (uint32_t i = 0; i < key.color_attachment_count; ++i) {
        const uint32_t control = key.blend_controls[i];
        // Colour source and destination factors start at bits 0 and 8, alpha ones at 16 and 24.
        // All four are tested even when blending is disabled or alpha is not separate, so stale
        // bits in an unused field still refuse the key.
        for (const uint32_t first : {0u, 8u, 16u, 24u}) {
            if (!KnownBlendFactor(GraphicsBits(control, first, 5))) {
                refuse(fmt::format("blend control {:#x} of attachment {} has an unknown factor",
                                   control, i));
            }
        }
        // Blend functions are three bits wide, colour at bit 5 and alpha at bit 21; codes 5 to 7
        // are refused.
        if (GraphicsBits(control, 5, 3) > 4 || GraphicsBits(control, 21, 3) > 4) {
            refuse(fmt::format("blend control {:#x} of attachment {} has an unknown function",
                               control, i));
        }
        const uint32_t data = GraphicsBits(key.color_targets[i].format, 0, 6);
        const uint32_t number = GraphicsBits(key.color_targets[i].format, 6, 4);
        // A data format of zero skips the lookup, so an empty slot below the attachment count is
        // accepted.
        if (data != 0 && LiverpoolToVK::LookupSurfaceFormat(static_cast<DataFormat>(data),
                                                            static_cast<NumberFormat>(number)) ==
                             vk::Format::eUndefined) {
            refuse(fmt::format("colour target {} format {}/{} has no host format", i, data,
                               number));
        }
        if (!KnownSampleCount(key.color_samples[i])) {
            refuse(fmt::format("colour target {} has {} samples", i, key.color_samples[i]));
        }
    }
    // The high and low four bits of the operation are its results with the pattern bit set and
    // clear. When they match, the pattern has no influence: 0x66 passes, while 0x5A is refused
    // because 5 differs from 10. The test is skipped when the logic op stays off, since the value
    // is then not used.
    if (LogicOpOn(key, facts) && (key.logic_op & 0xF) != (key.logic_op >> 4 & 0xF)) {
        refuse(fmt::format("raster operation {:#x} reads a pattern", key.logic_op));
    }
    if (!KnownPrimitive(key.primitive_type())) {
        refuse(fmt::format("primitive type {}", key.primitive_type()));
    }
    if (key.polygon_mode() > 2) {
        refuse(fmt::format("polygon mode {}", key.polygon_mode()));
    }
    if (!KnownSampleCount(key.max_samples) || !KnownSampleCount(key.depth_samples)) {
        refuse(fmt::format("sample counts {}/{}", key.max_samples, key.depth_samples));
    }
    // Both formats zero means no depth or stencil and needs no table row. Otherwise the pair has
    // to appear together in one row; each format being known separately is not enough.
    if (key.depth_format() != 0 || key.stencil_format() != 0) {
        const auto table = LiverpoolToVK::DepthFormatTable();
        const bool known = std::any_of(table.begin(), table.end(), [&](const auto& row) {
            return row.z_format == key.depth_format() && row.stencil_format == key.stencil_format();
        });
        if (!known) {
            refuse(fmt::format("depth format {} with stencil {}", key.depth_format(),
                               key.stencil_format()));
        }
    }
}

// The numbering depends on stage order and on the order of resources inside each stage, so code
// that assigns shader bindings has to count in exactly the same way. Changing the order here
// without changing it there would attach resources to the wrong slots.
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
        // An array advances the number by its full length, leaving a gap in the binding numbers.
        // One buffer, a three-mip image array and one sampler get bindings 0, 1 and 4, with a
        // descriptor total of 5.
        binding += count;
        plan.descriptor_count += count;
    };
    for (size_t stage = 0; stage < kPipelineStages; ++stage) {
        const Shader::Info* info = stages[stage];
        // An absent stage uses up no binding numbers, so the next present stage continues where
        // the last one stopped.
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
                // Both levels are unsigned, so without this test a reversed range would wrap
                // around to a huge count. Levels are inclusive: base 2 and last 5 give 4
                // descriptors.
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

// Produces one entry in attachments and one in squaring for each colour attachment, so the same
// index refers to the same target in both lists. For example, control 0x40000504 decodes as
// enabled, source factor 4 (source alpha), destination factor 5 (one minus source alpha) and
// function add, with alpha copying the colour settings.
BlendPlan PlanBlendState(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    BlendPlan plan;
    // The clamp keeps the loop within the eight entries that the fixed-capacity lists can hold.
    const uint32_t count = std::min<uint32_t>(key.color_attachment_count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t control = key.blend_controls[i];
        uint32_t color_src = GraphicsBits(control, 0, 5);
        uint32_t color_func = GraphicsBits(control, 5, 3);
        uint32_t color_dst = GraphicsBits(control, 8, 5);
        // When bit 29 is clear, the alpha fields of the control are ignored and alpha follows the
        // colour equation.
        const bool separate_alpha = GraphicsBits(control, 29, 1) != 0;
        uint32_t alpha_src = separate_alpha ? GraphicsBits(control, 16, 5) : color_src;
        uint32_t alpha_func = separate_alpha ? GraphicsBits(control, 21, 3) : color_func;
        uint32_t alpha_dst = separate_alpha ? GraphicsBits(control, 24, 5) : color_dst;
        const bool enabled = GraphicsBits(control, 30, 1) != 0;
        const NumberFormat number = TargetNumberFormat(key.color_targets[i]);
        // The rewrites below rely on stored values lying between 0 and 1. With a signed or float
        // format, min(0, d) can be negative, so replacing it with zero would change the result.
        const bool unorm = number == NumberFormat::Unorm || number == NumberFormat::Srgb;
        const auto mask = vk::ColorComponentFlags{key.write_masks[i]};

        bool color_inexpressible = false;
        bool color_squared = false;
        // Vulkan's MIN and MAX ignore the blend factors, whereas the guest's scale their operands
        // first. Factors of one on both sides therefore need no change, and other combinations
        // must be rewritten, squared or reported.
        if (color_func == kBlendFuncMin || color_func == kBlendFuncMax) {
            if (color_src == kBlendOne && color_dst == kBlendOne) {
            } else if (!unorm) {
                color_inexpressible = true;
            } else if (color_src == kBlendSrcColor && color_dst == kBlendDstColor) {
                // For values from 0 to 1, min(s*s, d*d) equals min(s, d) squared, and the same
                // holds for MAX. With s 0.5 and d 0.8 both sides give 0.25, so a plain MIN
                // followed by squaring the stored value reaches the guest's result.
                color_squared = true;
            } else if (color_src != kBlendZero && color_dst != kBlendZero) {
                color_inexpressible = true;
            } else {
                // At least one operand is zero here. MIN then yields zero, written as an add with
                // both factors zero. MAX yields the other scaled operand, which an add with the
                // existing factors already produces: max(0, d*f) is 0 + d*f.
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
                // Same cases as for colour, but kept apart because alpha may have its own factors
                // and function.
                alpha_inexpressible = true;
            } else if (alpha_src == kBlendZero || alpha_dst == kBlendZero) {
                if (alpha_func == kBlendFuncMin) {
                    alpha_src = alpha_dst = kBlendZero;
                }
                // Reached by MIN with both factors cleared and by MAX with its factors untouched,
                // so the add gives zero or the one remaining scaled operand.
                alpha_func = kBlendFuncAdd;
            } else if ((alpha_src == kBlendSrcColor || alpha_src == kBlendSrcAlpha) &&
                       (alpha_dst == kBlendDstAlpha || alpha_dst == kBlendDstColor)) {
                alpha_squared = true;
            } else {
                alpha_inexpressible = true;
            }
        }
        const bool writes_rgb = static_cast<bool>(mask & kRgb);
        const bool writes_alpha = static_cast<bool>(mask & vk::ColorComponentFlagBits::eA);
        // Only a warning: the attachment is still planned with the unscaled MIN or MAX. It is
        // skipped when blending is off or when the affected channels are masked out, because the
        // difference could not reach the target.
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
            // Each attachment has four bits in cb_shader_mask and alpha is the highest, so
            // attachment 1 tests bit 7. If it is clear, colour factors 4 and 5 become 1 and 0, and
            // ordinary alpha blending turns into a plain overwrite.
            for (uint32_t* factor : {&color_src, &color_dst}) {
                if (*factor == kBlendSrcAlpha) {
                    *factor = kBlendOne;
                } else if (*factor == kBlendOneMinusSrcAlpha) {
                    *factor = kBlendZero;
                }
            }
        }
        // With a dynamic write mask the key's mask is kept out of the baked state.
        // PlanDynamicStates lists eColorWriteMaskEXT when extended_dynamic_state3 is set as well,
        // and Vulkan then ignores the value given here.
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
        const bool square_color = color_squared && enabled && writes_rgb;
        const bool square_alpha = alpha_squared && enabled && writes_alpha;
        // The source factor is zero, so the fragment colour contributes nothing and the target is
        // multiplied either by itself or by one: 0.5 becomes 0.25 or stays 0.5. Blending is
        // enabled even for untouched attachments, because with it off the fragment output would
        // overwrite them.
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

// Each state listed here has to be set on the command buffer before a draw with the pipeline, so
// an addition needs matching recording code. The list holds 18 fixed entries and at most 22 in
// total, within its capacity of 24.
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
    if (facts.depth_bounds) {
        states.push_back(D::eDepthBoundsTestEnable);
        states.push_back(D::eDepthBounds);
    }
    if (facts.extended_dynamic_state3 && facts.color_write_mask) {
        states.push_back(D::eColorWriteMaskEXT);
    }
    // Fully dynamic vertex input already includes the strides, so the separate stride state is
    // added only for static input, and only when there is a binding for it to apply to.
    if (facts.vertex_input_dynamic_state) {
        states.push_back(D::eVertexInputEXT);
    } else if (has_static_binding) {
        states.push_back(D::eVertexInputBindingStride);
    }
    return states;
}

bool DepthClampOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    if (!key.depth_clamp_enable()) {
        return false;
    }
    // Turning clamp on in Vulkan implies clipping off unless clipping is controlled separately. A
    // key asking for both gets clamp only with facts.depth_clip_enable; a key asking for clamp
    // without clipping gets it on either kind of device.
    return !(key.depth_clip_enable() && !facts.depth_clip_enable);
}

// Appends to the record without clearing it, so the lists should be empty on entry.
void FillStaticVertexInputs(const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex,
                            uint32_t step_rate_0, uint32_t step_rate_1,
                            PipelineCreationRecord& record) {
    ForEachFetchedAttribute(fetch, vertex, step_rate_0, step_rate_1,
                            [&](const FetchedAttribute& a) {
                                // Every attribute has a binding of its own, which is why the
                                // offset is zero and the binding repeats the location.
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
                                // Divisor entries apply only to instance-rate bindings, so this
                                // list can be shorter than the other two and must be matched by
                                // its binding field, not by index.
                                if (a.per_instance) {
                                    record.divisors.push_back({
                                        .binding = a.location,
                                        .divisor = a.divisor,
                                    });
                                }
                            });
}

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
                                // Pushed in step with the bindings, so equal indices belong
                                // together if the lists started at equal lengths. The index is not
                                // the binding number: attributes at locations 3 and 5 land at
                                // indices 0 and 1.
                                guest_buffers.push_back(a.sharp);
                            });
}

// On a device without logic ops this is false for every key, which also makes CheckKeyExpressible
// accept raster operations it would otherwise refuse.
bool LogicOpOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts) {
    return facts.logic_op && key.logic_op != kLogicOpCopy;
}

} // namespace Vulkan
