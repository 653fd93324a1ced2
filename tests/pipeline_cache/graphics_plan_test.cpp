// What a graphics pipeline bakes from its key on a given device, without a GPU: the blend
// translation, the dynamic-state list, depth clamp, both vertex-input forms and the
// descriptor-set numbering.
#include <array>
#include <vector>

#include <new>
#include <stdexcept>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"

namespace PipelineCacheTest {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using vk::BlendFactor;
using vk::BlendOp;

// Factor numbers as they sit in the blend control word, not Vulkan enum values; BlendTranslation
// pairs them with the vk::BlendFactor they must become.
constexpr uint32_t kZero = 0, kOne = 1, kSrcColor = 2, kSrcAlpha = 4, kOneMinusSrcAlpha = 5,
                   kDstAlpha = 6, kDstColor = 8;
constexpr uint32_t kAdd = 0, kMin = 2, kMax = 3;
constexpr uint32_t kEnable = 1u << 30;

// Packs the source factor at bit 0, the function at bit 5 and the destination factor at bit 8, and
// sets the enable bit 30. Bit 29 stays clear, so alpha uses the colour fields as well. Blend(4, 0,
// 5) is 4 | 0x500 | 0x40000000 = 0x40000504.
constexpr uint32_t Blend(uint32_t src, uint32_t func, uint32_t dst) {
    return src | func << 5 | dst << 8 | kEnable;
}

// shader_mask tells which components the pixel shader exports to target 0: 0xF is all four, while
// 0x7 leaves out alpha, which changes how the colour factors are translated.
Vulkan::GraphicsPipelineKey OneTargetKey(uint32_t blend, NumberFormat number,
                                         uint32_t shader_mask = 0xF) {
    Vulkan::GraphicsPipelineKey key{};
    key.color_attachment_count = 1;
    key.color_targets[0].format = static_cast<uint32_t>(DataFormat::Format8_8_8_8) |
                                  static_cast<uint32_t>(number) << 6;
    key.blend_controls[0] = blend;
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = shader_mask;
    return key;
}

TEST(GraphicsPlan, BlendTranslation) {
    struct Case {
        const char* name;
        uint32_t blend;
        NumberFormat number;
        uint32_t shader_mask;
        BlendFactor src, dst;
        BlendOp op;
        BlendFactor alpha_src, alpha_dst;
        bool squaring;
        bool warns;
    };
    // Vulkan ignores blend factors for MIN and MAX, so a scaled form has to be rewritten. On
    // Unorm, where values run from 0 to 1, MAX(src * 1, dst * 0) is src, hence ADD ONE/ZERO, and
    // MIN of the same terms is 0, hence ADD ZERO/ZERO. With no alpha exported, source alpha reads
    // as 1 in the colour factors, so SrcAlpha becomes ONE and OneMinusSrcAlpha becomes ZERO; the
    // alpha factors stay as they are.
    const Case cases[] = {
        {"MIN src*src, dst*dst on Unorm: squared", Blend(kSrcColor, kMin, kDstColor),
         NumberFormat::Unorm, 0xF, BlendFactor::eSrcColor, BlendFactor::eDstColor, BlendOp::eMin,
         BlendFactor::eSrcColor, BlendFactor::eDstColor, true, false},
        {"MIN src*src, dst*dst on Float: warned, not squared", Blend(kSrcColor, kMin, kDstColor),
         NumberFormat::Float, 0xF, BlendFactor::eSrcColor, BlendFactor::eDstColor, BlendOp::eMin,
         BlendFactor::eSrcColor, BlendFactor::eDstColor, false, true},
        {"MAX ONE/ZERO becomes ADD ONE/ZERO", Blend(kOne, kMax, kZero), NumberFormat::Unorm, 0xF,
         BlendFactor::eOne, BlendFactor::eZero, BlendOp::eAdd, BlendFactor::eOne,
         BlendFactor::eZero, false, false},
        {"MIN ONE/ZERO becomes ADD ZERO/ZERO", Blend(kOne, kMin, kZero), NumberFormat::Unorm, 0xF,
         BlendFactor::eZero, BlendFactor::eZero, BlendOp::eAdd, BlendFactor::eZero,
         BlendFactor::eZero, false, false},
        {"plain MAX ONE/ONE", Blend(kOne, kMax, kOne), NumberFormat::Float, 0xF,
         BlendFactor::eOne, BlendFactor::eOne, BlendOp::eMax, BlendFactor::eOne,
         BlendFactor::eOne, false, false},
        {"MIN with two other factors: warned", Blend(kSrcAlpha, kMin, kDstAlpha),
         NumberFormat::Unorm, 0xF, BlendFactor::eSrcAlpha, BlendFactor::eDstAlpha, BlendOp::eMin,
         BlendFactor::eSrcAlpha, BlendFactor::eDstAlpha, true, true},
        {"no alpha export: colour factors read alpha as one",
         Blend(kSrcAlpha, kAdd, kOneMinusSrcAlpha), NumberFormat::Unorm, 0x7, BlendFactor::eOne,
         BlendFactor::eZero, BlendOp::eAdd, BlendFactor::eSrcAlpha,
         BlendFactor::eOneMinusSrcAlpha, false, false},
        {"alpha exported: factors kept", Blend(kSrcAlpha, kAdd, kOneMinusSrcAlpha),
         NumberFormat::Unorm, 0xF, BlendFactor::eSrcAlpha, BlendFactor::eOneMinusSrcAlpha,
         BlendOp::eAdd, BlendFactor::eSrcAlpha, BlendFactor::eOneMinusSrcAlpha, false, false},
    };
    const Vulkan::PipelineHostFacts facts{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GpuLogCapture log{"Render.Vulkan:warning"};
        const Vulkan::BlendPlan plan =
            Vulkan::PlanBlendState(OneTargetKey(c.blend, c.number, c.shader_mask), facts);
        ASSERT_EQ(plan.attachments.size(), 1u);
        const vk::PipelineColorBlendAttachmentState& a = plan.attachments[0];
        EXPECT_EQ(a.srcColorBlendFactor, c.src);
        EXPECT_EQ(a.dstColorBlendFactor, c.dst);
        EXPECT_EQ(a.colorBlendOp, c.op);
        EXPECT_EQ(a.srcAlphaBlendFactor, c.alpha_src);
        EXPECT_EQ(a.dstAlphaBlendFactor, c.alpha_dst);
        EXPECT_EQ(plan.needs_squaring, c.squaring);
        const std::vector<TestSupport::GpuLogLine> lines = log.Take();
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0].message,
                        testing::StartsWith("Scaled MIN/MAX blend on attachment 0 has no Vulkan "
                                            "equivalent (format "));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The control word sets bit 29, which gives alpha its own fields: source at bit 16, function at
// bit 21 and destination at bit 24. Colour is then a scaled MIN that needs squaring, while alpha
// is MAX ONE/ZERO and does not.
TEST(GraphicsPlan, SquaringStateReplacesOnlySquaredChannels) {
    // Colour squared, alpha ONE/ZERO MAX turned into ADD.
    const uint32_t blend = Blend(kSrcColor, kMin, kDstColor) | (1u << 29) | kOne << 16 |
                           kMax << 21 | kZero << 24;
    const Vulkan::BlendPlan plan =
        Vulkan::PlanBlendState(OneTargetKey(blend, NumberFormat::Unorm), {});
    ASSERT_TRUE(plan.needs_squaring);
    // This state squares what the target already holds: ZERO * src + dst * dst turns 0.5 into
    // 0.25, while ZERO/ONE leaves alpha as it was.
    const vk::PipelineColorBlendAttachmentState& s = plan.squaring[0];
    EXPECT_TRUE(s.blendEnable);
    EXPECT_EQ(s.srcColorBlendFactor, BlendFactor::eZero);
    EXPECT_EQ(s.dstColorBlendFactor, BlendFactor::eDstColor);
    EXPECT_EQ(s.srcAlphaBlendFactor, BlendFactor::eZero);
    EXPECT_EQ(s.dstAlphaBlendFactor, BlendFactor::eOne);
    EXPECT_EQ(plan.attachments[0].alphaBlendOp, BlendOp::eAdd);
    // A colour write mask without RGB leaves colour unsquared.
    Vulkan::GraphicsPipelineKey alpha_only = OneTargetKey(blend, NumberFormat::Unorm);
    // Alpha alone is written, so colour gets the neutral destination factor ONE although its blend
    // is still a scaled MIN.
    alpha_only.write_masks[0] = 0x8;
    EXPECT_EQ(Vulkan::PlanBlendState(alpha_only, {}).squaring[0].dstColorBlendFactor,
              BlendFactor::eOne);
}

TEST(GraphicsPlan, WriteMaskAndLogicOp) {
    Vulkan::GraphicsPipelineKey key = OneTargetKey(0, NumberFormat::Unorm);
    key.write_masks[0] = 0x3;
    // With both features present the write mask is dynamic state, so the pipeline bakes 0xF
    // whatever the key says. The key's 0x3 is baked only in the second check, where the device has
    // neither.
    const Vulkan::PipelineHostFacts dynamic_mask{.extended_dynamic_state3 = true,
                                                 .color_write_mask = true};
    EXPECT_EQ(Vulkan::PlanBlendState(key, dynamic_mask).attachments[0].colorWriteMask,
              vk::ColorComponentFlags{0xF});
    EXPECT_EQ(Vulkan::PlanBlendState(key, {}).attachments[0].colorWriteMask,
              vk::ColorComponentFlags{0x3});

    struct Case {
        uint32_t logic_op;
        bool feature;
        bool on;
    };
    for (const Case& c : {Case{0xCC, true, false}, Case{0x88, true, true},
                          Case{0x88, false, false}, Case{0xCC, false, false}}) {
        key.logic_op = c.logic_op;
        EXPECT_EQ(Vulkan::LogicOpOn(key, {.logic_op = c.feature}), c.on)
            << std::hex << c.logic_op << " feature " << c.feature;
    }
}

TEST(GraphicsPlan, DynamicStates) {
    using D = vk::DynamicState;
    struct Case {
        const char* name;
        Vulkan::PipelineHostFacts facts;
        bool static_binding;
        size_t count;
        std::vector<D> tail;
    };
    // Eighteen states are there in every case. The first case adds two for depth bounds, one for
    // the colour write mask and one for the binding stride, 22 in all. The second adds only
    // eVertexInputEXT, 19 in all: it takes the place of the stride even though static_binding is
    // true.
    const Case cases[] = {
        {"depth bounds, colour-write mask, static binding",
         {.extended_dynamic_state3 = true, .color_write_mask = true, .depth_bounds = true},
         true,
         22,
         {D::eDepthBoundsTestEnable, D::eDepthBounds, D::eColorWriteMaskEXT,
          D::eVertexInputBindingStride}},
        {"dynamic vertex input only", {.vertex_input_dynamic_state = true}, true, 19,
         {D::ePrimitiveRestartEnable, D::eVertexInputEXT}},
        {"nothing, no binding", {}, false, 18, {D::eLineWidth, D::ePrimitiveRestartEnable}},
        {"extended state 3 without its mask feature", {.extended_dynamic_state3 = true}, false,
         18, {D::ePrimitiveRestartEnable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vulkan::DynamicStateList states =
            Vulkan::PlanDynamicStates(c.facts, c.static_binding);
        ASSERT_EQ(states.size(), c.count);
        EXPECT_EQ(states[0], D::eViewportWithCount);
        // The tail is compared backwards from the end. std::equal takes its length from the tail
        // alone, so the size check above also keeps it from running past the start of states.
        EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), states.rbegin()));
    }
}

// In Vulkan, turning depth clamp on also turns clipping off unless depth-clip enable controls
// clipping by itself. Clamp is therefore on when the key asks for it and either the key wants no
// clipping or the device has that control.
TEST(GraphicsPlan, DepthClamp) {
    struct Case {
        bool clamp, clip, device_clip, on;
    };
    const Case cases[] = {
        {false, false, false, false}, {true, false, false, true}, {true, true, true, true},
        {true, true, false, false}, // clipping is wanted and only clamp-off keeps it
        {false, true, true, false},
    };
    for (const Case& c : cases) {
        Vulkan::GraphicsPipelineKey key{};
        key.depth_word = c.clamp ? 8u : 0u;
        key.raster_word = c.clip ? 1u << 9 : 0u;
        EXPECT_EQ(Vulkan::DepthClampOn(key, {.depth_clip_enable = c.device_clip}), c.on)
            << c.clamp << c.clip << c.device_clip;
    }
}

// A vertex stage whose V#s sit in its user data, four words each.
struct VertexStage {
    // Room for four V#s, so Add can be called at most four times on one stage; a fifth would start
    // at word 16, past the end.
    std::array<uint32_t, 16> user_data{};
    Shader::Info info;
    Shader::ParsedFetchShader fetch;

    // Places the V# behind those already added, at word 4 * attributes.size(), so the offset has
    // to be taken before push_back. The third attribute gets words 8 to 11.
    void Add(uint8_t semantic, uint8_t instance_mode, uint32_t stride) {
        const uint8_t offset = static_cast<uint8_t>(4 * fetch.attributes.size());
        fetch.attributes.push_back({.semantic = semantic,
                                    .num_elements = 2,
                                    .sgpr_base = Shader::kFetchSharpInUserData,
                                    .dword_offset = offset,
                                    .index_vgpr = instance_mode});
        // The stride starts at bit 16 of word 1: a stride of 12 is stored as 0xC0000.
        user_data[offset + 1] = stride << 16;
        // 32_32 Float.
        user_data[offset + 3] = static_cast<uint32_t>(DataFormat::Format32_32) << 15 |
                                static_cast<uint32_t>(NumberFormat::Float) << 12;
        info.user_data = user_data;
    }
};

// Both forms get the step rates 5 and 9. Instance mode 0 means per vertex, mode 1 takes the first
// rate, mode 2 the second, and another mode such as 7 gets divisor 1.
TEST(GraphicsPlan, VertexInputForms) {
    VertexStage stage;
    stage.Add(0, 0, 8);  // per vertex
    stage.Add(3, 1, 16); // per instance, step rate 0
    stage.Add(5, 2, 12); // per instance, step rate 1
    stage.Add(6, 7, 4);  // per instance, another mode
    Vulkan::PipelineCreationRecord record;
    Vulkan::FillStaticVertexInputs(stage.fetch, stage.info, 5, 9, record);
    ASSERT_EQ(record.attributes.size(), 4u);
    EXPECT_EQ(record.attributes[1].location, 3u);
    EXPECT_EQ(record.attributes[1].binding, 3u);
    EXPECT_EQ(record.attributes[1].format, vk::Format::eR32G32Sfloat);
    EXPECT_EQ(record.bindings[0].stride, 8u);
    EXPECT_EQ(record.bindings[0].inputRate, vk::VertexInputRate::eVertex);
    EXPECT_EQ(record.bindings[2].inputRate, vk::VertexInputRate::eInstance);
    ASSERT_EQ(record.divisors.size(), 3u) << "per-vertex bindings get no divisor record";
    // Divisor records exist only for per-instance bindings, so entry 0 belongs to binding 3 and
    // the indices run one behind those of record.bindings.
    EXPECT_EQ(record.divisors[0].binding, 3u);
    EXPECT_EQ(record.divisors[0].divisor, 5u);
    EXPECT_EQ(record.divisors[1].divisor, 9u);
    EXPECT_EQ(record.divisors[2].divisor, 1u);

    Vulkan::VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
    Vulkan::VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
    Vulkan::VertexInputList<std::array<uint32_t, 4>> buffers;
    // The dynamic form has no separate divisor list: each binding carries its own divisor, and the
    // per-vertex one gets 1, the value Vulkan requires there. buffers receives the raw V# words in
    // the same order.
    Vulkan::AppendDynamicVertexInputs(stage.fetch, stage.info, 5, 9, attributes, bindings,
                                      buffers);
    ASSERT_EQ(bindings.size(), 4u);
    EXPECT_EQ(bindings[0].divisor, 1u);
    EXPECT_EQ(bindings[1].divisor, 5u);
    EXPECT_EQ(bindings[2].divisor, 9u);
    EXPECT_EQ(bindings[3].divisor, 1u);
    EXPECT_EQ(bindings[2].stride, 12u);
    EXPECT_EQ(buffers[2][1], 12u << 16);

    // A location past the binding lists is refused, not passed to the driver.
    stage.fetch.attributes[0].semantic = 32;
    Vulkan::PipelineCreationRecord refused;
    EXPECT_THROW(Vulkan::FillStaticVertexInputs(stage.fetch, stage.info, 5, 9, refused),
                 std::invalid_argument);
}

TEST(GraphicsPlan, ThirtyThirdAttributeRaisesTheCapacityException) {
    std::array<uint32_t, 16> user_data{};
    user_data[3] = static_cast<uint32_t>(DataFormat::Format32) << 15 |
                   static_cast<uint32_t>(NumberFormat::Float) << 12;
    Shader::Info info;
    info.user_data = user_data;
    Shader::ParsedFetchShader fetch;
    // Semantics wrap at 32, so the last attribute has location 0 and is within range; only the
    // full list can stop it. All 33 share the one V# at offset 0.
    for (uint8_t i = 0; i < 33; ++i) {
        fetch.attributes.push_back({.semantic = static_cast<uint8_t>(i % 32),
                                    .sgpr_base = Shader::kFetchSharpInUserData,
                                    .dword_offset = 0});
    }
    Vulkan::PipelineCreationRecord record;
    // A full list raises std::bad_alloc, distinct from the std::invalid_argument of a refused
    // descriptor, and the 32 attributes already recorded stay in place.
    EXPECT_THROW(Vulkan::FillStaticVertexInputs(fetch, info, 1, 1, record),
                 std::bad_alloc);
    EXPECT_EQ(record.attributes.size(), 32u);
}

TEST(GraphicsPlan, VertexFormatAdjustments) {
    struct Case {
        DataFormat data;
        NumberFormat number;
        vk::Format format;
    };
    // Vulkan has no 32-bit Unorm and no 8-bit Float format, so those rows become Uint. The scaled
    // formats turn into integers of the same signedness, and the last two rows keep their number
    // format.
    const Case cases[] = {
        {DataFormat::Format32_32_32_32, NumberFormat::Unorm, vk::Format::eR32G32B32A32Uint},
        {DataFormat::Format8_8_8_8, NumberFormat::Uscaled, vk::Format::eR8G8B8A8Uint},
        {DataFormat::Format8_8_8_8, NumberFormat::Sscaled, vk::Format::eR8G8B8A8Sint},
        {DataFormat::Format8, NumberFormat::Float, vk::Format::eR8Uint},
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, vk::Format::eR8G8B8A8Unorm},
        {DataFormat::Format11_11_10, NumberFormat::Float, vk::Format::eB10G11R11UfloatPack32},
    };
    for (const Case& c : cases) {
        std::array<uint32_t, 16> user_data{};
        user_data[3] = static_cast<uint32_t>(c.data) << 15 | static_cast<uint32_t>(c.number) << 12;
        Shader::Info info;
        info.user_data = user_data;
        const Shader::ParsedFetchShader fetch{
            .attributes = {
                {.semantic = 0, .sgpr_base = Shader::kFetchSharpInUserData, .dword_offset = 0}}};
        Vulkan::PipelineCreationRecord record;
        Vulkan::FillStaticVertexInputs(fetch, info, 1, 1, record);
        EXPECT_EQ(record.attributes[0].format, c.format) << AmdGpu::NameOf(c.data);
    }
}

// base and last are mip levels at bits 12 and 16, four bits each, so a base above 15 would spill
// into last. PerMipImage(2, 4, true) sets word 3 to 0x90042000, which covers levels 2, 3 and 4.
Shader::ImageBinding PerMipImage(uint32_t base, uint32_t last, bool written) {
    Shader::ImageBinding image;
    // A 2D image (type 9 in the top nibble); a T# of no image type reads as the null image.
    image.sharp_dwords[3] = base << 12 | last << 16 | 9u << 28;
    // With 1 the image gets one descriptor per mip level; the layout test puts this back to 0 for
    // its second image, which then needs only one.
    image.mip_mode = 1;
    image.is_written = written;
    return image;
}

TEST(GraphicsPlan, LayoutNumbersBindingsAcrossStages) {
    Shader::Info fragment;
    fragment.buffers.emplace_back();
    fragment.images.push_back(PerMipImage(2, 4, true));
    fragment.images.push_back(PerMipImage(0, 0, false));
    fragment.images.back().mip_mode = 0;
    fragment.samplers.emplace_back();
    Shader::Info vertex;
    vertex.buffers.emplace_back();
    vertex.buffers.emplace_back();
    // A null entry is a stage without a shader and takes no binding number. Fragment sits in slot
    // 0 and vertex in slot 3, so the fragment bindings are numbered first.
    const std::array<const Shader::Info*, Vulkan::kPipelineStages> stages = {
        &fragment, nullptr, nullptr, &vertex, nullptr, nullptr};
    const Vulkan::DescriptorLayoutPlan plan = Vulkan::PlanDescriptorBindings(stages);
    using T = vk::DescriptorType;
    using S = vk::ShaderStageFlagBits;
    struct Row {
        uint32_t binding;
        T type;
        uint32_t count;
        vk::ShaderStageFlags stage;
    };
    // The next binding number advances by the descriptor count, not by one: the storage image at 1
    // has three levels, so the sampled image gets 4. Within a stage the order is buffers, images,
    // samplers.
    const Row rows[] = {
        {0, T::eStorageBuffer, 1, S::eFragment}, {1, T::eStorageImage, 3, S::eFragment},
        {4, T::eSampledImage, 1, S::eFragment},  {5, T::eSampler, 1, S::eFragment},
        {6, T::eStorageBuffer, 1, S::eVertex},   {7, T::eStorageBuffer, 1, S::eVertex},
    };
    ASSERT_EQ(plan.bindings.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.bindings[i].binding, rows[i].binding);
        EXPECT_EQ(plan.bindings[i].descriptorType, rows[i].type);
        EXPECT_EQ(plan.bindings[i].descriptorCount, rows[i].count);
        EXPECT_EQ(plan.bindings[i].stageFlags, rows[i].stage);
    }
    EXPECT_EQ(plan.descriptor_count, 8u);

    Shader::Info reversed;
    // Base level 5 lies after last level 2, so there is no valid level count and the plan throws.
    reversed.images.push_back(PerMipImage(5, 2, true));
    const std::array<const Shader::Info*, Vulkan::kPipelineStages> bad = {
        nullptr, nullptr, nullptr, nullptr, nullptr, &reversed};
    EXPECT_THROW(Vulkan::PlanDescriptorBindings(bad), std::runtime_error);
}

TEST(GraphicsPlan, DeviceRequirementRows) {
    struct Case {
        Vulkan::PipelineHostFacts facts;
        bool subgroup64;
        bool push_at_31;
        bool push_at_32;
    };
    // A 64-wide subgroup is required only when the device can control the size and its maximum
    // reaches 64. Push descriptors need a count below the limit: with a limit of 32, 31 fits and
    // 32 does not, while a limit of 33 admits 32.
    const Case cases[] = {
        {{.subgroup_size_control = true, .max_subgroup_size = 64, .max_push_descriptors = 32},
         true, true, false},
        // lavapipe's waves are 8 wide.
        {{.subgroup_size_control = true, .max_subgroup_size = 8, .max_push_descriptors = 32},
         false, true, false},
        {{.subgroup_size_control = false, .max_subgroup_size = 64, .max_push_descriptors = 33},
         false, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.facts.RequiresSubgroup64(), c.subgroup64);
        EXPECT_EQ(c.facts.PushesDescriptors(31), c.push_at_31);
        EXPECT_EQ(c.facts.PushesDescriptors(32), c.push_at_32);
    }
}

} // namespace
} // namespace PipelineCacheTest
