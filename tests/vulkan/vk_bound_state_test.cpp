// The open command buffer's bound draw state: a call is left out only when what it would bind
// reads the same as what the last one bound, by content (the rasterizer reuses its arrays from
// draw to draw), for the same layout, and since the state was last forgotten.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_bound_state.h"

namespace {

using Vulkan::BoundDrawState;

template <typename Handle>
Handle FakeHandle(uint64_t value) {
    return Handle{reinterpret_cast<typename Handle::CType>(value)};
}

// One draw's pushed descriptors, in arrays a test changes in place between draws.
struct Writes {
    std::array<vk::DescriptorImageInfo, 2> images{};
    std::array<vk::DescriptorBufferInfo, 1> buffers{};
    std::array<vk::WriteDescriptorSet, 2> writes{};
    size_t count = 2;

    Writes() {
        images[0] = vk::DescriptorImageInfo{.imageView = FakeHandle<vk::ImageView>(0x10),
                     .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        images[1] = vk::DescriptorImageInfo{.imageView = FakeHandle<vk::ImageView>(0x11),
                     .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        buffers[0] = vk::DescriptorBufferInfo{.buffer = FakeHandle<vk::Buffer>(0x20), .offset = 256, .range = 64};
        writes[0] = vk::WriteDescriptorSet{.dstBinding = 0,
                     .descriptorCount = 2,
                     .descriptorType = vk::DescriptorType::eSampledImage,
                     .pImageInfo = images.data()};
        writes[1] = vk::WriteDescriptorSet{.dstBinding = 2,
                     .descriptorCount = 1,
                     .descriptorType = vk::DescriptorType::eStorageBuffer,
                     .pBufferInfo = buffers.data()};
    }
    std::span<const vk::WriteDescriptorSet> List() const { return {writes.data(), count}; }
};

TEST(BoundDrawState, PushedDescriptorsAreComparedByContentAndLayout) {
    const vk::PipelineLayout layout = FakeHandle<vk::PipelineLayout>(0x100);
    struct Row {
        const char* name;
        std::function<void(Writes&, vk::PipelineLayout&, BoundDrawState&)> change;
        bool recorded;
    };
    const Row rows[] = {
        {"nothing changed", [](Writes&, vk::PipelineLayout&, BoundDrawState&) {}, false},
        {"an image view in the reused array",
         [](Writes& w, vk::PipelineLayout&, BoundDrawState&) {
             w.images[1].imageView = FakeHandle<vk::ImageView>(0x12);
         },
         true},
        {"an image layout",
         [](Writes& w, vk::PipelineLayout&, BoundDrawState&) {
             w.images[0].imageLayout = vk::ImageLayout::eGeneral;
         },
         true},
        {"a buffer offset",
         [](Writes& w, vk::PipelineLayout&, BoundDrawState&) { w.buffers[0].offset = 512; },
         true},
        {"a binding number",
         [](Writes& w, vk::PipelineLayout&, BoundDrawState&) { w.writes[1].dstBinding = 3; },
         true},
        {"the last write left out",
         [](Writes& w, vk::PipelineLayout&, BoundDrawState&) { w.count = 1; }, true},
        {"another pipeline layout",
         [](Writes&, vk::PipelineLayout& l, BoundDrawState&) {
             l = FakeHandle<vk::PipelineLayout>(0x101);
         },
         true},
        {"descriptor sets bound over them",
         [](Writes&, vk::PipelineLayout&, BoundDrawState& s) { s.ForgetDescriptors(); }, true},
        {"the state forgotten", [](Writes&, vk::PipelineLayout&, BoundDrawState& s) { s.Forget(); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BoundDrawState state;
        Writes w;
        vk::PipelineLayout next = layout;
        ASSERT_TRUE(state.PushDescriptors(layout, w.List()));
        row.change(w, next, state);
        EXPECT_EQ(state.PushDescriptors(next, w.List()), row.recorded);
        // Whatever was recorded is now bound.
        EXPECT_FALSE(state.PushDescriptors(next, w.List()));
    }
}

// A push covers the words from the first to the last that changed since the last push on the
// same layout; everything after another layout, a forgotten state or a push of another size.
TEST(BoundDrawState, PushCoversTheChangedWordsSinceTheLastPushOfTheLayout) {
    using Range = BoundDrawState::PushRange;
    const auto layout = FakeHandle<vk::PipelineLayout>(0x100);
    const auto other = FakeHandle<vk::PipelineLayout>(0x101);
    using Block = std::array<uint8_t, 256>;
    Block base{};
    for (size_t i = 0; i < base.size(); ++i) {
        base[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    struct Row {
        const char* name;
        // Between the first push (of base, with layout) and the second.
        std::function<void(Block&, vk::PipelineLayout&, BoundDrawState&)> change;
        Range expected;
    };
    const auto Set = [](std::initializer_list<size_t> at) {
        return [at](Block& b, vk::PipelineLayout&, BoundDrawState&) {
            for (const size_t i : at) {
                b[i] ^= 0x80;
            }
        };
    };
    const Row rows[] = {
        {"nothing changed", Set({}), {}},
        {"one byte inside a word", Set({130}), {128, 4}},
        {"the first byte", Set({0}), {0, 4}},
        {"the last byte", Set({255}), {252, 4}},
        {"two bytes far apart: one span", Set({5, 201}), {4, 200}},
        {"the last byte of one word and the first of the next", Set({131, 132}), {128, 8}},
        {"every byte", Set({0, 100, 255}), {0, 256}},
        {"the second word of a pair only", Set({4}), {4, 4}},
        {"the first word of the last pair only", Set({248}), {248, 4}},
        {"the second word of one pair to the first of a later one", Set({12, 16}), {12, 8}},
        {"another layout, same bytes",
         [&](Block&, vk::PipelineLayout& l, BoundDrawState&) { l = other; },
         {0, 256}},
        {"the state forgotten (a new command buffer, a pass ended)",
         [](Block&, vk::PipelineLayout&, BoundDrawState& s) { s.Forget(); },
         {0, 256}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BoundDrawState state;
        Block bytes = base;
        vk::PipelineLayout next = layout;
        EXPECT_EQ(state.PushConstants(layout, bytes), (Range{0, 256})) << "first push";
        row.change(bytes, next, state);
        EXPECT_EQ(state.PushConstants(next, bytes), row.expected);
        // What was pushed is now held: the same bytes push nothing.
        EXPECT_FALSE(state.PushConstants(next, bytes));
    }

    // Compared with the latest values, not the first: a word changed back pushes again.
    BoundDrawState state;
    Block bytes = base;
    ASSERT_TRUE(state.PushConstants(layout, bytes));
    bytes[40] ^= 1;
    EXPECT_EQ(state.PushConstants(layout, bytes), (Range{40, 4}));
    bytes[40] ^= 1;
    bytes[200] ^= 1;
    EXPECT_EQ(state.PushConstants(layout, bytes), (Range{40, 164}));
    // A shorter block for the same layout (another profile) pushes all of it.
    EXPECT_EQ(state.PushConstants(layout, std::span(bytes.data(), 128)), (Range{0, 128}));
    // No layout: never taken as held.
    EXPECT_EQ(state.PushConstants(vk::PipelineLayout{}, bytes), (Range{0, 256}));
    EXPECT_EQ(state.PushConstants(vk::PipelineLayout{}, bytes), (Range{0, 256}));
    EXPECT_EQ(state.PushedConstants().calls, 6u);
    EXPECT_EQ(state.PushedConstants().bytes, 256u + 4 + 164 + 128 + 256 + 256);

    // A block of an odd number of words: its last word is compared on its own.
    struct OddRow {
        std::initializer_list<size_t> changed;
        Range expected;
    };
    const OddRow odd_rows[] = {
        {{8}, {8, 4}}, {{11}, {8, 4}}, {{0, 8}, {0, 12}}, {{4}, {4, 4}}, {{}, {}}};
    for (const OddRow& row : odd_rows) {
        BoundDrawState odd;
        std::array<uint8_t, 12> block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ASSERT_EQ(odd.PushConstants(layout, block), (Range{0, 12}));
        for (const size_t i : row.changed) {
            block[i] ^= 0x40;
        }
        EXPECT_EQ(odd.PushConstants(layout, block), row.expected) << row.changed.size();
    }

    // Blocks past one 64-word mask, of whole 16-byte runs plus a word, and of 64-byte runs with
    // shorter ones behind: the span still runs from the first changed word to the last, across
    // stretches and into the tail.
    struct SizeRow {
        size_t size;
        std::initializer_list<size_t> changed;
        Range expected;
    };
    const SizeRow size_rows[] = {
        {20, {16}, {16, 4}},
        {20, {3, 19}, {0, 20}},
        {20, {15}, {12, 4}},
        // The narrow block: sixteen-word runs, then four-word runs, then single words.
        {120, {63, 64}, {60, 8}},
        {120, {20}, {20, 4}},
        {120, {47, 80}, {44, 40}},
        {120, {119}, {116, 4}},
        {120, {}, {}},
        {260, {256}, {256, 4}},
        {260, {255, 259}, {252, 8}},
        {512, {300}, {300, 4}},
        {512, {4, 511}, {4, 508}},
        {512, {255, 256}, {252, 8}},
        {512, {}, {}},
    };
    for (const SizeRow& row : size_rows) {
        SCOPED_TRACE(row.size);
        BoundDrawState sized;
        std::vector<uint8_t> block(row.size);
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<uint8_t>(i * 5 + 3);
        }
        ASSERT_EQ(sized.PushConstants(layout, block), (Range{0, static_cast<uint32_t>(row.size)}));
        for (const size_t i : row.changed) {
            block[i] ^= 0x10;
        }
        EXPECT_EQ(sized.PushConstants(layout, block), row.expected) << row.changed.size();
        EXPECT_FALSE(sized.PushConstants(layout, block));
    }
}

TEST(BoundDrawState, EachKindOfStateIsKeptApartAndForgottenTogether) {
    BoundDrawState state;
    const auto pipeline = FakeHandle<vk::Pipeline>(0x1);
    const auto other = FakeHandle<vk::Pipeline>(0x2);
    const auto layout = FakeHandle<vk::PipelineLayout>(0x100);
    std::array<uint8_t, 8> constants{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<vk::VertexInputBindingDescription2EXT, 1> bindings{};
    bindings[0].stride = 12;
    std::array<vk::VertexInputAttributeDescription2EXT, 1> attributes{};
    attributes[0].format = vk::Format::eR32G32B32Sfloat;
    const std::array<vk::Buffer, 1> buffers{FakeHandle<vk::Buffer>(0x20)};
    std::array<vk::DeviceSize, 1> offsets{64};
    const auto index = FakeHandle<vk::Buffer>(0x30);

    EXPECT_TRUE(state.BindPipeline(pipeline));
    EXPECT_TRUE(state.PushConstants(layout, constants));
    EXPECT_TRUE(state.VertexInput(bindings, attributes));
    EXPECT_TRUE(state.VertexBuffers(buffers, offsets, {}, {}));
    EXPECT_TRUE(state.IndexBuffer(index, 0, vk::IndexType::eUint16));

    EXPECT_FALSE(state.BindPipeline(pipeline));
    EXPECT_FALSE(state.PushConstants(layout, constants));
    EXPECT_FALSE(state.VertexInput(bindings, attributes));
    EXPECT_FALSE(state.VertexBuffers(buffers, offsets, {}, {}));
    EXPECT_FALSE(state.IndexBuffer(index, 0, vk::IndexType::eUint16));

    // A companion pipeline bound behind the draw's: the next draw binds its own again.
    state.PipelineBoundBehind(other);
    EXPECT_TRUE(state.BindPipeline(pipeline));
    // Changed in place.
    constants[7] = 9;
    EXPECT_TRUE(state.PushConstants(layout, constants));
    attributes[0].offset = 4;
    EXPECT_TRUE(state.VertexInput(bindings, attributes));
    offsets[0] = 128;
    EXPECT_TRUE(state.VertexBuffers(buffers, offsets, {}, {}));
    EXPECT_TRUE(state.IndexBuffer(index, 2, vk::IndexType::eUint16));
    EXPECT_TRUE(state.IndexBuffer(index, 2, vk::IndexType::eUint32));

    state.Forget();
    EXPECT_TRUE(state.BindPipeline(pipeline));
    EXPECT_TRUE(state.PushConstants(layout, constants));
    EXPECT_TRUE(state.VertexInput(bindings, attributes));
    EXPECT_TRUE(state.VertexBuffers(buffers, offsets, {}, {}));
    EXPECT_TRUE(state.IndexBuffer(index, 2, vk::IndexType::eUint32));
}

// The index buffer is bound again after each change of buffer, offset or type and in each new
// command buffer (or after direct recording), and only then: not after a pass ends.
TEST(BoundDrawState, IndexBufferIsBoundAgainOnlyWhenItOrTheCommandBufferChanges) {
    const auto first = FakeHandle<vk::Buffer>(0x30);
    const auto second = FakeHandle<vk::Buffer>(0x31);
    struct Row {
        const char* name;
        std::function<void(BoundDrawState&)> between;
        vk::Buffer buffer;
        uint64_t offset;
        vk::IndexType type;
        bool bound_again;
    };
    const Row rows[] = {
        {"the same", [](BoundDrawState&) {}, first, 64, vk::IndexType::eUint16, false},
        {"another buffer", [](BoundDrawState&) {}, second, 64, vk::IndexType::eUint16, true},
        {"another offset", [](BoundDrawState&) {}, first, 66, vk::IndexType::eUint16, true},
        {"another type", [](BoundDrawState&) {}, first, 64, vk::IndexType::eUint32, true},
        {"a new command buffer", [](BoundDrawState& s) { s.Forget(); }, first, 64,
         vk::IndexType::eUint16, true},
        {"the pass ended", [](BoundDrawState& s) { s.ForgetAfterPass(); }, first, 64,
         vk::IndexType::eUint16, false},
        {"the pass ended, then a new command buffer",
         [](BoundDrawState& s) {
             s.ForgetAfterPass();
             s.Forget();
         },
         first, 64, vk::IndexType::eUint16, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BoundDrawState state;
        ASSERT_TRUE(state.IndexBuffer(first, 64, vk::IndexType::eUint16));
        row.between(state);
        EXPECT_EQ(state.IndexBuffer(row.buffer, row.offset, row.type), row.bound_again);
        // Whatever was bound is bound now: the same call again is left out.
        EXPECT_FALSE(state.IndexBuffer(row.buffer, row.offset, row.type));
    }
}

} // namespace
