// Kept descriptor sets: a draw finds a set built earlier in the same tick only when every
// descriptor reads the same (image view, sampler, image layout, buffer, offset, range, binding)
// under an identically defined layout; a new tick forgets them all, and a forgotten set is filled
// again only after the GPU passed its tick. The bound state binds a kept set once while it stays
// bound.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_bound_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

namespace {

using Vulkan::KeptDescriptorSets;

template <typename Handle>
Handle FakeHandle(uint64_t value) {
    return Handle{reinterpret_cast<typename Handle::CType>(value)};
}

// A textured draw's descriptors: a wide buffer, an image and a sampler; then an array of two
// combined image samplers and a texel buffer, each kind of info the key reads.
struct Writes {
    std::array<vk::DescriptorBufferInfo, 1> buffers{};
    std::array<vk::DescriptorImageInfo, 1> images{};
    std::array<vk::DescriptorImageInfo, 1> samplers{};
    std::array<vk::DescriptorImageInfo, 2> combined{};
    std::array<vk::BufferView, 1> texel_views{};
    std::array<vk::WriteDescriptorSet, 5> writes{};
    // The first `count` writes are the draw's.
    size_t count = 5;

    std::span<const vk::WriteDescriptorSet> List() const { return {writes.data(), count}; }

    Writes() {
        buffers[0] = vk::DescriptorBufferInfo{
            .buffer = FakeHandle<vk::Buffer>(0x20), .offset = 0, .range = 1 << 20};
        images[0] = vk::DescriptorImageInfo{
            .imageView = FakeHandle<vk::ImageView>(0x10),
            .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        samplers[0] = vk::DescriptorImageInfo{.sampler = FakeHandle<vk::Sampler>(0x30)};
        writes[0] = vk::WriteDescriptorSet{.dstBinding = 0,
                                           .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                                           .pBufferInfo = buffers.data()};
        writes[1] = vk::WriteDescriptorSet{.dstBinding = 1,
                                           .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eSampledImage,
                                           .pImageInfo = images.data()};
        writes[2] = vk::WriteDescriptorSet{.dstBinding = 2,
                                           .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eSampler,
                                           .pImageInfo = samplers.data()};
        for (size_t i = 0; i < combined.size(); ++i) {
            combined[i] = vk::DescriptorImageInfo{
                .sampler = FakeHandle<vk::Sampler>(0x60 + i),
                .imageView = FakeHandle<vk::ImageView>(0x70 + i),
                .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        }
        texel_views[0] = FakeHandle<vk::BufferView>(0x80);
        writes[3] = vk::WriteDescriptorSet{.dstBinding = 3,
                                           .descriptorCount = 2,
                                           .descriptorType =
                                               vk::DescriptorType::eCombinedImageSampler,
                                           .pImageInfo = combined.data()};
        writes[4] = vk::WriteDescriptorSet{
            .dstBinding = 4,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eUniformTexelBuffer,
            .pTexelBufferView = texel_views.data()};
    }
};

TEST(KeptDescriptorSets, ASetIsFoundAgainOnlyForTheSameDescriptorsLayoutAndTick) {
    struct Row {
        const char* name;
        std::function<void(Writes&, uint32_t& layout_id, uint64_t& tick)> change;
        bool found;
    };
    const Row rows[] = {
        {"nothing changed", [](Writes&, uint32_t&, uint64_t&) {}, true},
        {"the image view (a texture evicted and made again)",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.images[0].imageView = FakeHandle<vk::ImageView>(0x11);
         },
         false},
        {"the image layout",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.images[0].imageLayout = vk::ImageLayout::eGeneral;
         },
         false},
        {"the sampler",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.samplers[0].sampler = FakeHandle<vk::Sampler>(0x31);
         },
         false},
        {"the buffer",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.buffers[0].buffer = FakeHandle<vk::Buffer>(0x21);
         },
         false},
        {"the buffer's offset", [](Writes& w, uint32_t&, uint64_t&) { w.buffers[0].offset = 256; },
         false},
        {"the buffer's range", [](Writes& w, uint32_t&, uint64_t&) { w.buffers[0].range = 64; },
         false},
        {"a binding number", [](Writes& w, uint32_t&, uint64_t&) { w.writes[2].dstBinding = 3; },
         false},
        {"a binding number past what one key word packs",
         [](Writes& w, uint32_t&, uint64_t&) { w.writes[2].dstBinding = 1u << 24; }, false},
        {"the first array element",
         [](Writes& w, uint32_t&, uint64_t&) { w.writes[1].dstArrayElement = 1; }, false},
        {"a sampled image's sampler field, which the device ignores",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.images[0].sampler = FakeHandle<vk::Sampler>(0x44);
         },
         true},
        {"a sampler's view field, which the device ignores",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.samplers[0].imageView = FakeHandle<vk::ImageView>(0x45);
         },
         true},
        {"a combined image sampler's sampler",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.combined[0].sampler = FakeHandle<vk::Sampler>(0x46);
         },
         false},
        {"a combined image sampler's layout",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.combined[0].imageLayout = vk::ImageLayout::eGeneral;
         },
         false},
        {"the second image of an array",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.combined[1].imageView = FakeHandle<vk::ImageView>(0x47);
         },
         false},
        {"the texel buffer view",
         [](Writes& w, uint32_t&, uint64_t&) {
             w.texel_views[0] = FakeHandle<vk::BufferView>(0x48);
         },
         false},
        {"the last write dropped (the key a prefix of the kept one's)",
         [](Writes& w, uint32_t&, uint64_t&) { w.count = 4; }, false},
        {"the layout", [](Writes&, uint32_t& id, uint64_t&) { ++id; }, false},
        {"the tick (a new command buffer)", [](Writes&, uint32_t&, uint64_t& t) { ++t; }, false},
    };
    // Also with every key under one hash: the key itself tells the sets apart. The change comes
    // right after the set was kept, after it was found again, or after another set was kept in
    // between (the set of the Find before is answered without a lookup: each change must still
    // be seen), or after the order "set, other set" was asked for again (the set that followed
    // the other one before is tried first: each change must still be seen).
    enum class Before { Kept, Found, OtherKept, Followed };
    for (const bool one_hash : {false, true}) {
        for (const Before before :
             {Before::Kept, Before::Found, Before::OtherKept, Before::Followed}) {
            // Under one hash the other set takes the first one's place: no order to follow.
            if (one_hash && before == Before::Followed) {
                continue;
            }
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                SCOPED_TRACE(one_hash ? "one hash for every key" : "real hash");
                SCOPED_TRACE(static_cast<int>(before));
                KeptDescriptorSets kept;
                if (one_hash) {
                    kept.SetHashFunctionForTest(
                        [](std::span<const uint64_t>) -> uint64_t { return 5; });
                }
                Writes writes;
                const vk::DescriptorSet set = FakeHandle<vk::DescriptorSet>(0x500);
                ASSERT_FALSE(kept.Find(7, 1, writes.writes));
                kept.Keep(set);
                uint64_t found_before = 0;
                if (before == Before::Found) {
                    ASSERT_EQ(kept.Find(7, 1, writes.writes), set);
                    found_before = 1;
                } else if (before == Before::OtherKept || before == Before::Followed) {
                    Writes other;
                    other.images[0].imageView = FakeHandle<vk::ImageView>(0x99);
                    ASSERT_FALSE(kept.Find(7, 1, other.writes));
                    kept.Keep(FakeHandle<vk::DescriptorSet>(0x501));
                    if (before == Before::Followed) {
                        ASSERT_EQ(kept.Find(7, 1, writes.writes), set);
                        ASSERT_EQ(kept.Find(7, 1, other.writes),
                                  FakeHandle<vk::DescriptorSet>(0x501));
                        ASSERT_EQ(kept.Counts().followed, 1u);
                        found_before = 2;
                    }
                }
                uint32_t layout_id = 1;
                uint64_t tick = 7;
                row.change(writes, layout_id, tick);
                const vk::DescriptorSet found = kept.Find(tick, layout_id, writes.List());
                // Under one hash the other set took the hash's place: the first is built again.
                const bool expect_found =
                    row.found && !(one_hash && before == Before::OtherKept);
                EXPECT_EQ(found, expect_found ? set : vk::DescriptorSet{});
                EXPECT_EQ(kept.Counts().found, found_before + (expect_found ? 1u : 0u));
                if (before == Before::Followed) {
                    // Same layout and tick: found along the order, not through the table.
                    const bool along = expect_found && layout_id == 1 && tick == 7;
                    EXPECT_EQ(kept.Counts().followed, along ? 2u : 1u);
                }
            }
        }
    }
}

// Sets whose keys share a hash: the later one is found, the earlier one no longer (it is built
// again), and neither is ever answered for the other's descriptors.
TEST(KeptDescriptorSets, SetsUnderOneHashAreNeverMixedUp) {
    KeptDescriptorSets kept;
    kept.SetHashFunctionForTest([](std::span<const uint64_t>) -> uint64_t { return 9; });
    Writes writes;
    const vk::DescriptorSet a = FakeHandle<vk::DescriptorSet>(0x700);
    const vk::DescriptorSet b = FakeHandle<vk::DescriptorSet>(0x701);
    ASSERT_FALSE(kept.Find(3, 1, writes.writes));
    kept.Keep(a);
    writes.images[0].imageView = FakeHandle<vk::ImageView>(0x12);
    ASSERT_FALSE(kept.Find(3, 1, writes.writes));
    kept.Keep(b);
    EXPECT_EQ(kept.Find(3, 1, writes.writes), b);
    writes.images[0].imageView = FakeHandle<vk::ImageView>(0x10);
    EXPECT_FALSE(kept.Find(3, 1, writes.writes));
    // Both are spent with their tick.
    ASSERT_FALSE(kept.Find(4, 1, writes.writes));
    EXPECT_EQ(kept.Counts().forgotten, 2u);
}

// A frame asks for its sets in the order of the frame before: each is found along that order,
// and a draw that leaves it (another texture, a set in between, a set asked twice) gets its own
// set, after which the new order is followed.
TEST(KeptDescriptorSets, SetsAreFollowedInTheOrderAskedAndNeverTakenForAnother) {
    KeptDescriptorSets kept;
    Writes writes;
    const auto view_set = [&](uint64_t k) {
        writes.images[0].imageView = FakeHandle<vk::ImageView>(k);
        return FakeHandle<vk::DescriptorSet>(0x800 + k);
    };
    for (uint64_t k = 1; k <= 4; ++k) {
        const vk::DescriptorSet set = view_set(k);
        ASSERT_FALSE(kept.Find(2, 1, writes.writes));
        kept.Keep(set);
    }
    struct Step {
        uint64_t view;
        bool followed; // found along the order last asked
    };
    const Step steps[] = {
        {1, false}, {2, true}, {3, true}, {4, true}, // the order built, asked again
        {1, true}, {3, false}, {4, true},            // 2 left out: 3 is not taken for it
        {1, true}, {3, true}, {2, false}, {4, false}, // the new order 1, 3; then 2 in between
        {3, false}, {2, true}, {2, false},           // 3 -> 2 learnt; the same set twice
        {4, true},                                   // 2 -> 4 learnt before
    };
    uint64_t followed = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const vk::DescriptorSet set = view_set(steps[i].view);
        EXPECT_EQ(kept.Find(2, 1, writes.writes), set);
        followed += steps[i].followed ? 1 : 0;
        EXPECT_EQ(kept.Counts().followed, followed);
    }
    // A new tick forgets the order with the sets. The last set asked in the old tick has its
    // follower ready for the first key asked in the new one: an order kept across the tick
    // would hand out the old tick's set.
    for (const uint64_t view : {1, 2, 1}) {
        const vk::DescriptorSet set = view_set(view);
        EXPECT_EQ(kept.Find(2, 1, writes.writes), set);
    }
    followed = kept.Counts().followed;
    view_set(2);
    EXPECT_FALSE(kept.Find(3, 1, writes.writes));
    kept.Keep(FakeHandle<vk::DescriptorSet>(0x900));
    view_set(1);
    EXPECT_FALSE(kept.Find(3, 1, writes.writes));
    EXPECT_EQ(kept.Counts().followed, followed);
}

// A shorter key after a longer one leaves the longer one's words behind its end: asking for
// the longer one again reads as the words in place, but is the set kept for it, not the
// shorter one's.
TEST(KeptDescriptorSets, AKeyIsNeverTakenForTheShorterOneBeforeIt) {
    KeptDescriptorSets kept;
    Writes writes;
    const vk::DescriptorSet whole = FakeHandle<vk::DescriptorSet>(0x900);
    const vk::DescriptorSet shorter = FakeHandle<vk::DescriptorSet>(0x901);
    ASSERT_FALSE(kept.Find(2, 1, writes.List()));
    kept.Keep(whole);
    writes.count = 2;
    ASSERT_FALSE(kept.Find(2, 1, writes.List()));
    kept.Keep(shorter);
    writes.count = 5;
    EXPECT_EQ(kept.Find(2, 1, writes.List()), whole);
    writes.count = 2;
    EXPECT_EQ(kept.Find(2, 1, writes.List()), shorter);
    EXPECT_EQ(kept.Find(2, 1, writes.List()), shorter);
}

// Pointers a write's type does not read may still be set: each adds its words to the key,
// which must still fit them all.
TEST(KeptDescriptorSets, AWriteCarryingEveryInfoPointerIsKeyedWithinItsKey) {
    constexpr uint32_t kElements = 256;
    std::vector<vk::DescriptorImageInfo> images(kElements);
    std::vector<vk::DescriptorBufferInfo> buffers(kElements);
    std::vector<vk::BufferView> views(kElements);
    for (uint32_t i = 0; i < kElements; ++i) {
        images[i].imageView = FakeHandle<vk::ImageView>(0x1000 + i);
        buffers[i] = vk::DescriptorBufferInfo{
            .buffer = FakeHandle<vk::Buffer>(0x2000 + i), .offset = 0, .range = 64};
        views[i] = FakeHandle<vk::BufferView>(0x3000 + i);
    }
    const vk::WriteDescriptorSet write{.dstBinding = 0,
                                       .descriptorCount = kElements,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .pImageInfo = images.data(),
                                       .pBufferInfo = buffers.data(),
                                       .pTexelBufferView = views.data()};
    KeptDescriptorSets kept;
    const vk::DescriptorSet set = FakeHandle<vk::DescriptorSet>(0x950);
    ASSERT_FALSE(kept.Find(2, 1, std::span(&write, 1)));
    kept.Keep(set);
    EXPECT_EQ(kept.Find(2, 1, std::span(&write, 1)), set);
    buffers[kElements - 1].range = 128;
    EXPECT_FALSE(kept.Find(2, 1, std::span(&write, 1)));
}

TEST(KeptDescriptorSets, SeveralSetsAreKeptSideBySideUntilTheCap) {
    KeptDescriptorSets kept;
    Writes writes;
    for (uint64_t k = 1; k <= 3; ++k) {
        writes.images[0].imageView = FakeHandle<vk::ImageView>(k);
        ASSERT_FALSE(kept.Find(1, 1, writes.writes));
        kept.Keep(FakeHandle<vk::DescriptorSet>(0x100 + k));
    }
    for (uint64_t k = 3; k >= 1; --k) {
        writes.images[0].imageView = FakeHandle<vk::ImageView>(k);
        EXPECT_EQ(kept.Find(1, 1, writes.writes), FakeHandle<vk::DescriptorSet>(0x100 + k));
    }
    // Past the cap the kept sets are forgotten before the next is kept.
    for (uint64_t k = 4; k <= KeptDescriptorSets::kMaxKept; ++k) {
        writes.images[0].imageView = FakeHandle<vk::ImageView>(k);
        ASSERT_FALSE(kept.Find(1, 1, writes.writes));
        kept.Keep(FakeHandle<vk::DescriptorSet>(0x100 + k));
    }
    EXPECT_EQ(kept.Size(), KeptDescriptorSets::kMaxKept);
    writes.images[0].imageView = FakeHandle<vk::ImageView>(0x10000);
    ASSERT_FALSE(kept.Find(1, 1, writes.writes));
    kept.Keep(FakeHandle<vk::DescriptorSet>(0x9999));
    EXPECT_EQ(kept.Size(), 1u);
    EXPECT_EQ(kept.Counts().forgotten, KeptDescriptorSets::kMaxKept);
}

TEST(KeptDescriptorSets, ForgottenSetsAreFilledAgainOnlyOnceTheGpuPassedTheirTick) {
    KeptDescriptorSets kept;
    Writes writes;
    const vk::DescriptorSet a = FakeHandle<vk::DescriptorSet>(0x600);
    const vk::DescriptorSet b = FakeHandle<vk::DescriptorSet>(0x601);
    ASSERT_FALSE(kept.Find(5, 1, writes.writes));
    kept.Keep(a);
    EXPECT_FALSE(kept.Reuse(1, 5)) << "a set of the open tick is not spent";
    writes.images[0].imageView = FakeHandle<vk::ImageView>(0x11);
    ASSERT_FALSE(kept.Find(5, 2, writes.writes));
    kept.Keep(b);
    // Tick 6 forgets both; they are spent until the GPU passes tick 5.
    ASSERT_FALSE(kept.Find(6, 1, writes.writes));
    EXPECT_FALSE(kept.Reuse(1, 4));
    EXPECT_EQ(kept.Reuse(1, 5), a);
    EXPECT_FALSE(kept.Reuse(1, 5)) << "each spent set is handed out once";
    EXPECT_FALSE(kept.Reuse(3, 5)) << "only for its own layout";
    EXPECT_EQ(kept.Reuse(2, 5), b);
    EXPECT_EQ(kept.Counts().reused, 2u);
    // A retired pool takes every set along.
    kept.Keep(a);
    ASSERT_FALSE(kept.Find(7, 1, writes.writes));
    kept.DropAll();
    EXPECT_FALSE(kept.Reuse(1, 100));
    EXPECT_EQ(kept.Size(), 0u);
}

TEST(KeptDescriptorSets, IdenticallyDefinedLayoutsShareTheirNumber) {
    const std::array<vk::DescriptorSetLayoutBinding, 2> textured{{
        {.binding = 0,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eVertex},
        {.binding = 1,
         .descriptorType = vk::DescriptorType::eSampledImage,
         .descriptorCount = 1,
         .stageFlags = vk::ShaderStageFlagBits::eFragment},
    }};
    auto other_stage = textured;
    other_stage[1].stageFlags = vk::ShaderStageFlagBits::eVertex;
    auto other_count = textured;
    other_count[1].descriptorCount = 2;
    const uint32_t id = Vulkan::DescriptorLayoutId(textured);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(Vulkan::DescriptorLayoutId(textured), id);
    EXPECT_NE(Vulkan::DescriptorLayoutId(other_stage), id);
    EXPECT_NE(Vulkan::DescriptorLayoutId(other_count), id);
    EXPECT_NE(Vulkan::DescriptorLayoutId(std::span(textured.data(), 1)), id);
}

TEST(BoundDrawState, AKeptSetIsBoundOnceWhileItStaysBound) {
    Vulkan::BoundDrawState bound;
    const vk::PipelineLayout layout = FakeHandle<vk::PipelineLayout>(0x100);
    const vk::DescriptorSet a = FakeHandle<vk::DescriptorSet>(0x200);
    const vk::DescriptorSet b = FakeHandle<vk::DescriptorSet>(0x201);
    Writes writes;
    EXPECT_TRUE(bound.BindDescriptorSet(layout, a));
    EXPECT_FALSE(bound.BindDescriptorSet(layout, a));
    EXPECT_TRUE(bound.BindDescriptorSet(layout, b));
    EXPECT_TRUE(bound.BindDescriptorSet(layout, a));
    EXPECT_TRUE(bound.BindDescriptorSet(FakeHandle<vk::PipelineLayout>(0x101), a));
    bound.Forget();
    EXPECT_TRUE(bound.BindDescriptorSet(layout, a));
    // A push over the set, then the set again; and the set over a push.
    EXPECT_TRUE(bound.PushDescriptors(layout, writes.writes));
    EXPECT_TRUE(bound.BindDescriptorSet(layout, a));
    EXPECT_TRUE(bound.PushDescriptors(layout, writes.writes));
    EXPECT_EQ(bound.RecordedDescriptors().pushes, 2u);
    EXPECT_EQ(bound.RecordedDescriptors().set_binds, 6u);
    EXPECT_EQ(bound.SkippedCalls().descriptor_sets, 1u);
}

} // namespace
