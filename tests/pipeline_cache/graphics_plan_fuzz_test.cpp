// Random graphics keys and vertex-buffer descriptors through the checks and plans of pipeline
// construction: every key is refused with an error or gets through every host table the
// constructor consults, and nothing stops the process or reads out of bounds (this file also
// runs under AddressSanitizer and UBSan).
#include <random>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"

namespace PipelineCacheTest {
namespace {

namespace LiverpoolToVK = Vulkan::LiverpoolToVK;

// One draw picks among four equally likely kinds of word: zero, a number from 0 to 31, a single
// set bit or a full 32-bit value. RandomKey takes its raw register words from here, the descriptor
// test its user data and step rates.
uint32_t FuzzWord(std::mt19937& rng) {
    // Mostly small values and single bits, so that fields take their meaningful values.
    switch (rng() % 4) {
    case 0:
        return 0u;
    case 1:
        return rng() % 32;
    case 2:
        return 1u << (rng() % 32);
    default:
        return static_cast<uint32_t>(rng());
    }
}

// Many fields are drawn mainly from their meaningful range and now and then from outside it, so
// that both the refusals and the plans behind them get input.
Vulkan::GraphicsPipelineKey RandomKey(std::mt19937& rng) {
    Vulkan::GraphicsPipelineKey key{};
    // Seven draws in eight give 0 to 2 targets, the eighth gives 0 to 9. A count of 9 is more than
    // the eight slots filled below, and the first test indexes color_targets by this count once a
    // key is accepted, so CheckKeyExpressible has to refuse it.
    key.color_attachment_count = rng() % 8 ? rng() % 3 : rng() % 10;
    for (uint32_t i = 0; i < 8; ++i) {
        // The low six bits hold the data format and the next four the number format. Half the
        // draws use data format 10 with number format 0 or 7, for instance 10 | 7 << 6 = 458; the
        // rest are random field pairs or raw words, which may also set higher bits.
        key.color_targets[i].format =
            rng() % 2 ? 10 | (rng() % 2 ? 0u : 7u) << 6
                      : (rng() % 2 ? (rng() % 64) | (rng() % 16) << 6 : FuzzWord(rng));
        // Mostly fields in their ranges, some raw words.
        key.blend_controls[i] =
            rng() % 4 == 0 ? FuzzWord(rng)
                           : (rng() % 21) | (rng() % 5) << 5 | (rng() % 21) << 8 |
                                 (rng() % 21) << 16 | (rng() % 5) << 21 | (rng() % 21) << 24 |
                                 (rng() % 4) << 29;
        key.write_masks[i] = rng() % 16;
        // A power of two from 1 to 16 in seven draws of eight; otherwise a raw value cut to its
        // low byte, which can be 0 or no power of two.
        key.color_samples[i] = static_cast<uint8_t>(rng() % 8 ? 1u << (rng() % 5) : rng());
    }
    key.cb_shader_mask = FuzzWord(rng);
    key.logic_op = rng() % 2 ? 0xCC : rng() % 256;
    key.max_samples = static_cast<uint8_t>(rng() % 8 ? 1u << (rng() % 5) : rng());
    key.depth_samples = static_cast<uint8_t>(rng() % 8 ? 1 : rng());
    key.depth_word = rng() % 16;
    key.raster_word = rng() % 1024;
    key.patch_control_points = rng() % 33;
    return key;
}

// Only CheckKeyExpressible may throw here. The plans and table lookups run outside the try block,
// so an exception from them fails the test; the lookup results are discarded because it is enough
// that the calls return.
TEST(GraphicsPlanFuzz, RandomKeysAreRefusedOrPlannedWithoutStopping) {
    std::mt19937 rng{87};
    uint32_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        const Vulkan::GraphicsPipelineKey key = RandomKey(rng);
        const Vulkan::PipelineHostFacts facts{
            .vertex_input_dynamic_state = rng() % 2 == 0,
            .extended_dynamic_state3 = rng() % 2 == 0,
            .color_write_mask = rng() % 2 == 0,
            .depth_bounds = rng() % 2 == 0,
            .logic_op = rng() % 2 == 0,
            .depth_clip_enable = rng() % 2 == 0,
        };
        try {
            Vulkan::CheckKeyExpressible(key, facts);
        } catch (const std::invalid_argument&) {
            continue;
        }
        ++accepted;
        const Vulkan::BlendPlan blend = Vulkan::PlanBlendState(key, facts);
        EXPECT_EQ(blend.attachments.size(), key.color_attachment_count);
        // 22 is the longest list, reached with depth bounds, the colour write mask and one
        // vertex-input state on top of the 18 fixed ones.
        EXPECT_LE(Vulkan::PlanDynamicStates(facts, rng() % 2 == 0).size(), 22u);
        (void)Vulkan::DepthClampOn(key, facts);
        (void)LiverpoolToVK::PrimitiveType(key.primitive_type());
        (void)LiverpoolToVK::PolygonMode(key.polygon_mode());
        (void)LiverpoolToVK::NumSamples(std::max<uint32_t>(key.max_samples, 1),
                                        vk::SampleCountFlagBits::e1);
        // With the feature off the check lets pattern operations such as 0xF0 through, so the
        // table is asked only when the operation is really in use.
        if (Vulkan::LogicOpOn(key, facts)) {
            (void)LiverpoolToVK::LogicOp(key.logic_op);
        }
        if (key.depth_format() != 0 || key.stencil_format() != 0) {
            (void)LiverpoolToVK::DepthFormat(key.depth_format(), key.stencil_format());
        }
        for (uint32_t i = 0; i < key.color_attachment_count; ++i) {
            const uint32_t format = key.color_targets[i].format;
            if ((format & 0x3F) != 0) {
                (void)LiverpoolToVK::SurfaceFormat(
                    static_cast<AmdGpu::DataFormat>(format & 0x3F),
                    static_cast<AmdGpu::NumberFormat>(format >> 6 & 0xF));
            }
            (void)LiverpoolToVK::NumSamples(std::max<uint32_t>(key.color_samples[i], 1),
                                            vk::SampleCountFlagBits::e1);
        }
    }
    EXPECT_GT(accepted, 100u) << "the generator reaches the plans";
}

TEST(GraphicsPlanFuzz, RandomVertexBufferDescriptors) {
    std::mt19937 rng{870};
    uint32_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::array<uint32_t, 16> user_data{};
        for (uint32_t& word : user_data) {
            word = FuzzWord(rng);
        }
        // Word 3 holds the format fields of the V# at offset 0. Raw bits vary them more than
        // FuzzWord, which is often zero.
        user_data[3] = static_cast<uint32_t>(rng());
        Shader::Info info;
        info.user_data = user_data;
        Shader::ParsedFetchShader fetch;
        // Semantics 32 to 35 lie past the 32 locations and have to be refused. Offsets stop at 12
        // because a V# takes four words, so the last one covers words 12 to 15, the end of
        // user_data.
        fetch.attributes.push_back({.semantic = static_cast<uint8_t>(rng() % 36),
                                    .sgpr_base = Shader::kFetchSharpInUserData,
                                    .dword_offset = static_cast<uint8_t>(rng() % 13),
                                    .index_vgpr = static_cast<uint8_t>(rng() % 4)});
        Vulkan::PipelineCreationRecord record;
        try {
            Vulkan::FillStaticVertexInputs(fetch, info, FuzzWord(rng), FuzzWord(rng), record);
        } catch (const std::invalid_argument&) {
            EXPECT_TRUE(record.attributes.empty());
            continue;
        }
        ++accepted;
        EXPECT_EQ(record.attributes.size(), 1u);
        EXPECT_EQ(record.divisors.size(), fetch.attributes[0].index_vgpr != 0 ? 1u : 0u);
    }
    EXPECT_GT(accepted, 100u);
}

TEST(GraphicsPlan, KeysTheHostCannotExpressAreRefused) {
    // A key that passes the check, so that each case below differs from it in one field and the
    // refusal comes from that change.
    const auto base = [] {
        Vulkan::GraphicsPipelineKey key{};
        key.color_attachment_count = 1;
        key.color_targets[0].format = 10; // 8_8_8_8 Unorm
        key.max_samples = 1;
        key.raster_word = 4 | 2 << 5;
        key.logic_op = 0xCC;
        return key;
    };
    struct Case {
        const char* name;
        void (*change)(Vulkan::GraphicsPipelineKey&);
        // Set for the raster-operation case alone: without the feature 0xF0 would be accepted and
        // the case would fail.
        bool logic_op_feature;
        const char* text;
    };
    // The word 5 << 5 lacks the enable bit 30, so an unknown blend function is refused even where
    // blending is off.
    const Case cases[] = {
        {"blend factor 11", [](auto& k) { k.blend_controls[0] = 11 | 1u << 30; }, false,
         "unknown factor"},
        {"blend function 5", [](auto& k) { k.blend_controls[0] = 5 << 5; }, false,
         "unknown function"},
        {"primitive 7", [](auto& k) { k.raster_word = 7 | 2 << 5; }, false, "primitive type 7"},
        {"polygon mode 3", [](auto& k) { k.raster_word = 4 | 3 << 5; }, false, "polygon mode 3"},
        {"three samples", [](auto& k) { k.max_samples = 3; }, false, "sample counts 3"},
        {"pattern raster operation", [](auto& k) { k.logic_op = 0xF0; }, true,
         "raster operation 0xf0"},
        {"format without a host row", [](auto& k) { k.color_targets[0].format = 10 | 3 << 6; },
         false, "has no host format"},
    };
    EXPECT_NO_THROW(Vulkan::CheckKeyExpressible(base(), {.logic_op = true}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::GraphicsPipelineKey key = base();
        c.change(key);
        try {
            Vulkan::CheckKeyExpressible(key, {.logic_op = c.logic_op_feature});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(std::string(error.what()), testing::HasSubstr(c.text));
        }
    }
    // Without the logic-op feature the pattern operation is never used, so it is no refusal.
    Vulkan::GraphicsPipelineKey pattern = base();
    pattern.logic_op = 0xF0;
    EXPECT_NO_THROW(Vulkan::CheckKeyExpressible(pattern, {}));
}

} // namespace
} // namespace PipelineCacheTest
