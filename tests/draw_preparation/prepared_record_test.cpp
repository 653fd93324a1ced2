// The pipeline cache's record filler on a worker's register file, over a program double that
// answers as the cache does on a worker (private info copies, the stages found): the key and
// stages, each stage's descriptors and image hashes, the vertex section as a table, and the
// refused keys.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include "shader_recompiler/sharp_readers.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace DrawPreparationTest {
namespace {

using Shader::HwStage;
using Sharp4 = std::array<uint32_t, 4>;
using Sharp8 = std::array<uint32_t, 8>;
namespace Regs = Vulkan::PipelineRegs;

// Answers the stage lookups as the cache answers a worker: a private copy of the stage's info
// over the worker's user-data registers, and the stage in the lookup state's list.
struct WorkerStages final : Vulkan::ProgramSource {
    std::array<std::unique_ptr<Vulkan::Program>, 6> programs;
    std::array<Shader::Info, 6> resources; // what each stage's copy starts from
    std::optional<Shader::ParsedFetchShader> fetch;
    bool refuse = false;
    // Whether the worker's last key may be kept (the cache proves its stages the same).
    bool keep = false;

    bool KeepWorkerStages(Vulkan::GraphicsKeyContext&) override { return keep; }

    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 3};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext& context, HwStage hw,
                                         uint32_t slot, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        const auto h = static_cast<uint32_t>(hw);
        if (!programs[h]) {
            programs[h] = std::make_unique<Vulkan::Program>(
                hw, static_cast<Shader::SwStage>(slot), params);
        }
        Vulkan::ProgramLookupState& state = *context.lookup_state;
        std::unique_ptr<Shader::Info>& copy = state.infos[programs[h].get()];
        if (!copy) {
            copy = std::make_unique<Shader::Info>(resources[h]);
        }
        copy->hw_stage = hw;
        copy->exported_targets = hw == HwStage::Pixel ? 1 : 0;
        copy->pgm_base = reinterpret_cast<uintptr_t>(params.code.data());
        copy->user_data = {params.user_data, Shader::kMaxUserData};
        Shader::RefreshFlatBuf(*copy);
        state.missing = state.missing || refuse;
        state.stages.push_back(
            {programs[h].get(), params.hash, hw, copy->pgm_base, copy->flat_buffer});
        return {copy.get(), {}, hw == HwStage::Vertex ? fetch : std::nullopt,
                params.hash ^ 0x5000};
    }
};

Sharp4 VertexSharp(uint64_t base, uint32_t stride, uint32_t records, uint32_t data,
                   uint32_t number) {
    return {static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32) | stride << 16,
            records, 0x22C | number << 12 | data << 15};
}

// The image key as published, computed here on its own.
uint64_t ReferenceImageHash(const Sharp8& t, bool written, bool depth, bool array) {
    std::array<uint64_t, 4> q;
    std::memcpy(q.data(), t.data(), sizeof(q));
    uint64_t h = (uint64_t{written} + 2 * uint64_t{depth} + 4 * uint64_t{array}) *
                 0x9E3779B97F4A7C15ull;
    h = (h ^ q[0]) * 0xFF51AFD7ED558CCDull;
    for (size_t i = 1; i < 4; ++i) {
        h = (h ^ (h >> 32) ^ q[i]) * 0xFF51AFD7ED558CCDull;
    }
    return h ^ (h >> 32);
}

class PreparedRecord : public ::testing::Test, protected PipelineCacheTest::RegsFixture {
protected:
    PreparedRecord() {
        ColorTarget(0);
        (*regs)[Regs::CB_SHADER_MASK] = 0xF;
        (*regs)[Regs::VGT_PRIMITIVE_TYPE] = 4;
        preparer = Vulkan::MakePipelineDrawPreparer(device, stages, *regs);
    }
    uint32_t& VsUserData(uint32_t word) {
        return (*regs)[Regs::kStageRegs[1].user_data + word];
    }
    void PlaceVsSharp(uint32_t word, const Sharp4& sharp) {
        for (uint32_t i = 0; i < 4; ++i) {
            VsUserData(word + i) = sharp[i];
        }
    }
    const Vulkan::PreparedStage* StageOf(const Vulkan::PreparedDraw& record, HwStage hw) {
        for (uint32_t i = 0; i < record.stage_count; ++i) {
            if (record.stages[i].hw_stage == static_cast<uint32_t>(hw)) {
                return &record.stages[i];
            }
        }
        return nullptr;
    }

    Vulkan::PipelineDeviceFacts device{};
    WorkerStages stages;
    std::unique_ptr<Vulkan::DrawPreparer> preparer;
    Vulkan::PrepArena arena;
};

TEST_F(PreparedRecord, StagesCarryTheirUserDataAndDescriptors) {
    // The vertex stage: a literal T#, a depth T# read from user data 0-7, a sampler and two
    // buffers, one of them the translator's own.
    const Sharp8 literal{0x00001000, 0x02A00000, 0x00F3C1FF, 0x90FAC000, 0, 0, 0, 0};
    const Sharp8 depth{0x00002000, 0x00400000, 0x00F3C1FF, 0x90FAC000, 0, 0, 0, 0};
    Shader::Info& vs = stages.resources[1];
    Shader::ImageBinding plain{};
    plain.sharp_dwords = literal;
    vs.images.push_back(plain);
    Shader::ImageBinding from_user_data{};
    from_user_data.location_mask = 0xFF;
    for (uint16_t i = 0; i < 8; ++i) {
        from_user_data.sharp_locations[i] = i;
        VsUserData(i) = depth[i];
    }
    from_user_data.is_depth = 1;
    from_user_data.is_array = 1;
    from_user_data.is_written = 1;
    vs.images.push_back(from_user_data);
    Shader::SamplerBinding sampler{};
    sampler.sharp_dwords = {1, 2, 3, 4};
    vs.samplers.push_back(sampler);
    Shader::BufferBinding guest{};
    guest.sharp_dwords = {0x4000, 16u << 16, 8, 0x22C};
    vs.buffers.push_back(guest);
    Shader::BufferBinding internal{};
    internal.sharp_dwords = {0x5000, 0, 8, 0x22C};
    internal.buffer_kind = Shader::BufferKind::FlatUserData;
    vs.buffers.push_back(internal);

    Vulkan::PreparedDraw record{};
    preparer->Fill(0xFEED, record, arena);
    ASSERT_EQ(record.Status(), Vulkan::kPreparedReady);
    EXPECT_EQ(record.state_hash, 0xFEEDu);
    // The key is the one the key builder makes from the same registers.
    Vulkan::ProgramLookupState lookup;
    Vulkan::GraphicsKeyContext again;
    again.regs = regs.get();
    again.lookup_state = &lookup;
    again.programs = &stages;
    ASSERT_TRUE(Vulkan::PrepareGraphicsKey(device, again));
    ASSERT_NE(record.key, nullptr);
    EXPECT_TRUE(*record.key == again.key);
    ASSERT_EQ(record.stage_count, 2u);
    const Vulkan::PreparedStage* v = StageOf(record, HwStage::Vertex);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->program, stages.programs[1].get());
    EXPECT_EQ(v->info, &stages.programs[1]->info);
    EXPECT_EQ(v->address, 0x200000u);
    EXPECT_EQ(v->shader_id, 0x200000u * 3);
    ASSERT_EQ(v->user_data_count, 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(v->user_data[i], VsUserData(i)) << i;
    }
    ASSERT_EQ(v->image_count, 2u);
    EXPECT_EQ(v->images[0], literal);
    EXPECT_EQ(v->images[1], depth);
    EXPECT_EQ(v->image_hashes[0], 0x05eb6aa634a419faull);
    EXPECT_EQ(v->image_hashes[1], ReferenceImageHash(depth, true, true, true));
    ASSERT_EQ(v->sampler_count, 1u);
    EXPECT_EQ(v->samplers[0], (Sharp4{1, 2, 3, 4}));
    ASSERT_EQ(v->buffer_count, 2u);
    EXPECT_EQ(v->buffers[0], guest.sharp_dwords);
    EXPECT_EQ(v->buffers[1], Shader::kNullBufferSharp);
    // A stage without resources: counts 0, its lists still point into the arena.
    const Vulkan::PreparedStage* p = StageOf(record, HwStage::Pixel);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->image_count + p->sampler_count + p->buffer_count, 0u);
    EXPECT_NE(p->images, nullptr);
    EXPECT_NE(p->samplers, nullptr);
    EXPECT_NE(p->buffers, nullptr);
    // No fetch shader: no vertex section.
    EXPECT_EQ(record.vertex_input_ready, 0);
}

TEST_F(PreparedRecord, RefusedKeysGiveStatusTwo) {
    struct Row {
        const char* name;
        bool refuse;
        uint32_t stages_en;
    };
    for (const Row& row : {Row{"a stage without its permutation", true, 0},
                           Row{"a tessellation draw", false, 0x45}}) {
        SCOPED_TRACE(row.name);
        stages.refuse = row.refuse;
        (*regs)[Regs::VGT_SHADER_STAGES_EN] = row.stages_en;
        Vulkan::PreparedDraw record{};
        preparer->Fill(1, record, arena);
        EXPECT_EQ(record.Status(), Vulkan::kPreparedRefused);
        EXPECT_EQ(record.stage_count, 0u);
    }
}

// Records carry their key's hash and a serial naming the key's bytes: a kept key keeps both,
// a key built again gets a new serial, and the hash is always that of the record's own key.
TEST_F(PreparedRecord, KeySerialsNameTheKeyBytesAndHashesFollowTheKey) {
    device.vertex_input_dynamic_state = true; // keys are kept only then
    struct Row {
        const char* name;
        uint32_t blend;
        bool keep;
        bool same_serial; // as the row before
        bool same_key;
    };
    constexpr uint32_t kBlendOn = 1u << 30 | 0x0501;
    const Row rows[] = {
        {"first key", 0, true, false, false},
        {"kept", 0, true, true, true},
        {"blend on: built again", kBlendOn, true, false, false},
        {"kept again", kBlendOn, true, true, true},
        {"stages not kept: the same bytes built again", kBlendOn, false, false, true},
        {"blend off", 0, true, false, false},
        {"kept after the change back", 0, true, true, true},
    };
    Vulkan::GraphicsPipelineKey previous_key{};
    uint64_t previous_serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        (*regs)[Regs::CB_BLEND0_CONTROL] = row.blend;
        stages.keep = row.keep;
        Vulkan::PreparedDraw record{};
        preparer->Fill(7, record, arena);
        ASSERT_EQ(record.Status(), Vulkan::kPreparedReady);
        ASSERT_NE(record.key, nullptr);
        EXPECT_EQ(record.key->blend_controls[0], row.blend);
        EXPECT_EQ(record.key_hash, XXH3_64bits(record.key, sizeof(*record.key)));
        EXPECT_NE(record.key_serial, 0u);
        EXPECT_EQ(record.key_serial == previous_serial, row.same_serial);
        EXPECT_EQ(*record.key == previous_key, row.same_key);
        previous_key = *record.key;
        previous_serial = record.key_serial;
    }
    // Another worker's keys are named apart from this one's, the same bytes or not.
    const std::unique_ptr<Vulkan::DrawPreparer> other =
        Vulkan::MakePipelineDrawPreparer(device, stages, *regs);
    Vulkan::PreparedDraw record{};
    other->Fill(7, record, arena);
    ASSERT_NE(record.key, nullptr);
    EXPECT_TRUE(*record.key == previous_key);
    EXPECT_NE(record.key_serial, previous_serial);
}

// With the worker's written blocks given, a kept key is compared only where registers were
// written since the last fill (the worker clears the marks after every fill). A change made
// at a draw the preparer refuses early (a tessellation draw) is marked only at that draw: the
// next draw must still build its key again and see it.
TEST_F(PreparedRecord, AKeptKeySeesEveryWrittenChangeAcrossRefusedDraws) {
    device.vertex_input_dynamic_state = true;
    stages.keep = true;
    AmdGpu::Liverpool::RegBlockChanges written;
    written.all = true;
    preparer->TrackWrites(&written);
    const auto write = [&](uint32_t reg, uint32_t value) {
        (*regs)[reg] = value;
        written.blocks[reg / 32] = true;
    };
    const auto fill = [&](Vulkan::PreparedDraw& record) {
        preparer->Fill(1, record, arena);
        written.blocks.reset();
        written.all = false;
    };
    constexpr uint32_t kBlendOn = 1u << 30 | 0x0501;
    struct Row {
        const char* name;
        bool refused_between; // a tessellation draw between, where the blend changes
    };
    for (const Row& row : {Row{"the blend changed at the next draw", false},
                           Row{"the blend changed at a refused draw between", true}}) {
        SCOPED_TRACE(row.name);
        write(Regs::CB_BLEND0_CONTROL, 0);
        Vulkan::PreparedDraw first{};
        fill(first);
        Vulkan::PreparedDraw kept{};
        fill(kept);
        ASSERT_EQ(kept.key_serial, first.key_serial);
        if (row.refused_between) {
            write(Regs::VGT_SHADER_STAGES_EN, 0x45);
            write(Regs::CB_BLEND0_CONTROL, kBlendOn);
            Vulkan::PreparedDraw refused{};
            fill(refused);
            ASSERT_EQ(refused.Status(), Vulkan::kPreparedRefused);
            write(Regs::VGT_SHADER_STAGES_EN, 0);
        } else {
            write(Regs::CB_BLEND0_CONTROL, kBlendOn);
        }
        Vulkan::PreparedDraw after{};
        fill(after);
        ASSERT_EQ(after.Status(), Vulkan::kPreparedReady);
        ASSERT_NE(after.key, nullptr);
        EXPECT_NE(after.key_serial, first.key_serial);
        EXPECT_EQ(after.key->blend_controls[0], kBlendOn);
    }
}

// Records of one kept key share one copy of it, in the arena that holds them: once the arena
// has handed its blocks on (a submission took them, and later ones reuse them), the next record
// of the same key gets a copy of its own there.
TEST_F(PreparedRecord, AKeptKeyIsCopiedOncePerArena) {
    device.vertex_input_dynamic_state = true;
    stages.keep = true;
    const auto holds = [](const Vulkan::PrepArena& in, const void* at) {
        for (const Vulkan::PrepArena::Block& block : in.Blocks()) {
            const auto* first = reinterpret_cast<const char*>(block.words.get());
            const auto* p = static_cast<const char*>(at);
            if (p >= first && p < first + size_t{block.dwords} * 4) {
                return true;
            }
        }
        return false;
    };
    Vulkan::PreparedDraw first{};
    preparer->Fill(1, first, arena);
    ASSERT_EQ(first.Status(), Vulkan::kPreparedReady);
    ASSERT_NE(first.key, nullptr);
    const Vulkan::GraphicsPipelineKey expected = *first.key;
    Vulkan::PreparedDraw second{};
    preparer->Fill(1, second, arena);
    EXPECT_EQ(second.key_serial, first.key_serial);
    EXPECT_EQ(second.key, first.key);

    // The next submission: the earlier blocks are someone else's now and get overwritten.
    std::vector<Vulkan::PrepArena::Block> taken = arena.TakeBlocks();
    for (Vulkan::PrepArena::Block& block : taken) {
        std::fill_n(block.words.get(), block.dwords, 0xFFFFFFFFu);
    }
    Vulkan::PreparedDraw third{};
    preparer->Fill(1, third, arena);
    ASSERT_EQ(third.Status(), Vulkan::kPreparedReady);
    EXPECT_EQ(third.key_serial, first.key_serial); // still the kept key
    ASSERT_NE(third.key, nullptr);
    EXPECT_TRUE(holds(arena, third.key));
    EXPECT_TRUE(*third.key == expected);
    EXPECT_EQ(third.key_hash, XXH3_64bits(third.key, sizeof(*third.key)));
}

TEST_F(PreparedRecord, VertexSectionTable) {
    struct Attribute {
        uint8_t location;
        uint8_t step; // the fetch's index selector
        uint8_t word; // first user-data word of its V#
    };
    struct Binding {
        uint32_t stride;
        VkVertexInputRate rate;
        uint32_t divisor;
    };
    struct Row {
        const char* name;
        std::vector<Sharp4> sharps; // at user data 4, 8 and 12
        std::vector<Attribute> attributes;
        bool ready;
        std::vector<VkFormat> formats;
        std::vector<Binding> bindings;
        std::vector<std::array<uint64_t, 2>> merged;
        std::vector<uint8_t> range_indices;
    };
    const Row rows[] = {
        {"data format 0 is kept as UNDEFINED",
         {VertexSharp(0x1000, 16, 4, 0, 0), VertexSharp(0x2000, 8, 2, 11, 7)},
         {{0, 0, 4}, {1, 0, 8}},
         true,
         {VK_FORMAT_UNDEFINED, VK_FORMAT_R32G32_SFLOAT},
         {{16, VK_VERTEX_INPUT_RATE_VERTEX, 1}, {8, VK_VERTEX_INPUT_RATE_VERTEX, 1}},
         {{0x1000, 0x1040}, {0x2000, 0x2010}},
         {0, 1}},
        {"another format without a host format drops the section",
         {VertexSharp(0x1000, 16, 4, 11, 7), VertexSharp(0x2000, 8, 2, 15, 0)},
         {{0, 0, 4}, {1, 0, 8}},
         false},
        {"touching ranges share one merged range",
         {VertexSharp(0x1040, 4, 4, 4, 7), VertexSharp(0x1000, 16, 4, 4, 7),
          VertexSharp(0x3000, 4, 1, 4, 7)},
         {{0, 0, 4}, {1, 0, 8}, {2, 0, 12}},
         true,
         {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT},
         {{4, VK_VERTEX_INPUT_RATE_VERTEX, 1}, {16, VK_VERTEX_INPUT_RATE_VERTEX, 1},
          {4, VK_VERTEX_INPUT_RATE_VERTEX, 1}},
         {{0x1000, 0x1050}, {0x3000, 0x3004}},
         {0, 0, 1}},
        {"base 0 or 0 records give no range and no index",
         {VertexSharp(0, 16, 4, 4, 7), VertexSharp(0x2000, 16, 0, 4, 7),
          VertexSharp(0x3000, 0, 5, 4, 7)},
         {{0, 0, 4}, {1, 0, 8}, {2, 0, 12}},
         true,
         {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT},
         {{16, VK_VERTEX_INPUT_RATE_VERTEX, 1}, {16, VK_VERTEX_INPUT_RATE_VERTEX, 1},
          {0, VK_VERTEX_INPUT_RATE_VERTEX, 1}},
         {{0x3000, 0x3005}}, // stride 0 counts as 1
         {0}},
        {"step selectors: vertex, rate 0, rate 1, instance",
         {VertexSharp(0x1000, 4, 4, 4, 7), VertexSharp(0x1000, 4, 4, 4, 7)},
         {{0, 0, 4}, {1, 1, 4}, {2, 2, 8}, {3, 3, 8}},
         true,
         {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT},
         {{4, VK_VERTEX_INPUT_RATE_VERTEX, 1}, {4, VK_VERTEX_INPUT_RATE_INSTANCE, 3},
          {4, VK_VERTEX_INPUT_RATE_INSTANCE, 7}, {4, VK_VERTEX_INPUT_RATE_INSTANCE, 1}},
         {{0x1000, 0x1010}},
         {0, 0, 0, 0}},
    };
    ASSERT_EQ(Vulkan::LiverpoolToVK::LookupSurfaceFormat(static_cast<AmdGpu::DataFormat>(15),
                                                 AmdGpu::NumberFormat::Unorm),
              vk::Format::eUndefined);
    (*regs)[Regs::VGT_INSTANCE_STEP_RATE_0] = 3;
    (*regs)[Regs::VGT_INSTANCE_STEP_RATE_1] = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (size_t i = 0; i < row.sharps.size(); ++i) {
            PlaceVsSharp(4 + 4 * static_cast<uint32_t>(i), row.sharps[i]);
        }
        Shader::ParsedFetchShader fetch;
        std::vector<Sharp4> expected_sharps;
        for (const Attribute& a : row.attributes) {
            Shader::FetchAttribute attribute{};
            attribute.semantic = a.location;
            attribute.dest_vgpr = static_cast<uint8_t>(4 + 4 * a.location);
            attribute.num_elements = 4;
            attribute.sgpr_base = Shader::kFetchSharpInUserData;
            attribute.dword_offset = a.word;
            attribute.index_vgpr = a.step;
            fetch.attributes.push_back(attribute);
            expected_sharps.push_back(row.sharps[(a.word - 4) / 4]);
        }
        stages.fetch = fetch;
        Vulkan::PreparedDraw record{};
        preparer->Fill(2, record, arena);
        // The record stays usable whether or not its vertex section was built.
        ASSERT_EQ(record.Status(), Vulkan::kPreparedReady);
        ASSERT_EQ(record.vertex_input_ready, row.ready ? 1 : 0);
        if (!row.ready) {
            continue;
        }
        ASSERT_EQ(record.attribute_count, row.attributes.size());
        for (size_t i = 0; i < row.attributes.size(); ++i) {
            SCOPED_TRACE(i);
            const VkVertexInputAttributeDescription2EXT& a = record.vertex_attributes[i];
            EXPECT_EQ(a.sType, VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT);
            EXPECT_EQ(a.location, row.attributes[i].location);
            EXPECT_EQ(a.binding, row.attributes[i].location);
            EXPECT_EQ(a.format, row.formats[i]);
            EXPECT_EQ(a.offset, 0u);
            const VkVertexInputBindingDescription2EXT& b = record.vertex_bindings[i];
            EXPECT_EQ(b.sType, VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT);
            EXPECT_EQ(b.binding, row.attributes[i].location);
            EXPECT_EQ(b.stride, row.bindings[i].stride);
            EXPECT_EQ(b.inputRate, row.bindings[i].rate);
            EXPECT_EQ(b.divisor, row.bindings[i].divisor);
            EXPECT_EQ(record.vertex_sharps[i], expected_sharps[i]);
        }
        ASSERT_EQ(record.merged_range_count, row.merged.size());
        for (size_t m = 0; m < row.merged.size(); ++m) {
            EXPECT_EQ(record.merged_ranges[m], row.merged[m]) << m;
        }
        for (size_t i = 0; i < row.range_indices.size(); ++i) {
            EXPECT_EQ(record.range_indices[i], row.range_indices[i]) << i;
        }
        EXPECT_EQ(record.vertex_buffer_hash,
                  XXH3_64bits(expected_sharps.data(), expected_sharps.size() * sizeof(Sharp4)));
    }
}


// The recording thread keeps one vertex block and fills it from each draw's record: what a
// draw reads of it (the attributes, bindings and V#s, the merged ranges and one range index per
// attribute) is what a block filled from that record alone holds, whatever an earlier record
// left there.
TEST(PreparedVertexInputs, RefilledBlockReadsAsAFreshOne) {
    struct Section {
        std::vector<VkVertexInputAttributeDescription2EXT> attributes;
        std::vector<VkVertexInputBindingDescription2EXT> bindings;
        std::vector<Sharp4> sharps;
        std::vector<uint8_t> range_indices;
        std::vector<std::array<uint64_t, 2>> ranges;
    };
    const auto sharp = [](uint64_t base, uint32_t stride, uint32_t records) {
        return Sharp4{static_cast<uint32_t>(base),
                      static_cast<uint32_t>(base >> 32) | stride << 16, records, 0};
    };
    const auto section = [](std::vector<Sharp4> sharps, std::vector<uint8_t> indices,
                            std::vector<std::array<uint64_t, 2>> ranges) {
        Section out;
        for (uint32_t i = 0; i < sharps.size(); ++i) {
            out.attributes.push_back({VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT,
                                      nullptr, i, i, VK_FORMAT_R32G32_SFLOAT, 0});
            out.bindings.push_back({VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT,
                                    nullptr, i, 8 + i, VK_VERTEX_INPUT_RATE_VERTEX, 1});
        }
        out.sharps = std::move(sharps);
        out.range_indices = std::move(indices);
        out.ranges = std::move(ranges);
        return out;
    };
    const auto record_of = [](const Section& s) {
        auto record = std::make_unique<Vulkan::PreparedDraw>();
        record->vertex_attributes = s.attributes.data();
        record->vertex_bindings = s.bindings.data();
        record->vertex_sharps = s.sharps.data();
        record->range_indices = s.range_indices.data();
        record->merged_ranges = s.ranges.data();
        record->attribute_count = static_cast<uint32_t>(s.sharps.size());
        record->merged_range_count = static_cast<uint32_t>(s.ranges.size());
        record->vertex_input_ready = 1;
        record->Publish(Vulkan::kPreparedReady);
        return record;
    };
    // Three live streams in three ranges, then two: one live, and one whose size wraps to 0 in
    // 32 bits (the worker gave it no range index).
    const Section first =
        section({sharp(0x1000, 8, 4), sharp(0x2000, 8, 4), sharp(0x3000, 8, 4)}, {2, 2, 2},
                {{0x1000, 0x1020}, {0x2000, 0x2020}, {0x3000, 0x3020}});
    const Section second =
        section({sharp(0x4000, 16, 4), sharp(0x5000, 16, 0x10000000)}, {0}, {{0x4000, 0x4040}});
    const auto first_record = record_of(first);
    const auto second_record = record_of(second);

    Vulkan::PreparedVertexInputs kept;
    ASSERT_TRUE(Vulkan::PreparedVertexInputsOf(*first_record, kept));
    ASSERT_TRUE(Vulkan::PreparedVertexInputsOf(*second_record, kept));
    Vulkan::PreparedVertexInputs fresh;
    ASSERT_TRUE(Vulkan::PreparedVertexInputsOf(*second_record, fresh));

    ASSERT_EQ(kept.count, fresh.count);
    ASSERT_EQ(kept.range_count, fresh.range_count);
    for (uint32_t i = 0; i < fresh.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept.attributes[i], fresh.attributes[i]);
        EXPECT_EQ(kept.bindings[i], fresh.bindings[i]);
        EXPECT_EQ(kept.sharps[i], fresh.sharps[i]);
        EXPECT_EQ(kept.range_index[i], fresh.range_index[i]);
    }
    for (uint32_t r = 0; r < fresh.range_count; ++r) {
        EXPECT_EQ(kept.ranges[r], fresh.ranges[r]) << r;
    }
}

} // namespace
} // namespace DrawPreparationTest
