// BindTextures and BindSamplers over a double of the texture cache: the memo, found-again,
// remembered, alias and needs-rebind paths, per-mip views, samplers and full lists.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_texture_image.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::StageTextures;
using Vulkan::TextureBinder;
using Vulkan::TextureBindLists;
using Vulkan::TextureResource;
using Vulkan::Tsharp;
using L = vk::ImageLayout;

Tsharp Texture(uint64_t address, uint32_t base_level = 0, uint32_t last_level = 0) {
    return TestSupport::PlainTexture(address, 16, 16, base_level, last_level);
}

struct BindFakeImage : TestSupport::FakeTextureImage {
    uint32_t backing = 0; // which Vulkan image holds its texels
    bool dirty = false;   // guest memory rewritten: an upload is due
    bool alive = true;
    uint64_t touched = ~uint64_t{0}; // the cache tick it was last touched in
};

class FakeTextureOps final : public Vulkan::TextureBindOps {
public:
    std::map<uint32_t, BindFakeImage> images;
    // Address -> image id the cache answers with.
    std::map<uint64_t, uint32_t> by_address;
    std::vector<std::string> finds;
    std::vector<VideoCore::SubresourceRange> find_ranges;
    std::vector<std::string> samplers;
    std::vector<uint32_t> sampler_touches;
    std::vector<uint32_t> image_touches; // the batches of remembered images
    uint64_t sampler_epoch = 3;
    uint64_t cache_tick = 9;
    uint64_t generation = 1;
    uint64_t mask = 0;
    uint64_t tick = 40;
    uint32_t next_id = 1;
    // Addresses the cache refuses (memory that is not mapped).
    std::set<uint64_t> refused;

    Vulkan::TextureImageState Image(uint32_t id) override {
        return images.at(id).State();
    }
    uint64_t Generation() override { return generation; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        const uint64_t address = request.info.guest_address;
        if (refused.contains(address)) {
            finds.push_back(fmt::format("refused {:#x}", address));
            return Vulkan::kNoImageId;
        }
        auto it = by_address.find(address);
        if (it == by_address.end()) {
            it = by_address.emplace(address, next_id++).first;
            images[it->second].info = request.info;
            ++generation; // registering changes the generation
        }
        finds.push_back(fmt::format("{:#x}", address));
        find_ranges.push_back(request.view.range);
        return it->second;
    }
    bool AliasUsable(uint32_t id, uint64_t gen) override {
        const auto it = images.find(id);
        return it != images.end() && it->second.alive && gen == 7;
    }
    void Touch(uint32_t id) override {
        if (const auto it = images.find(id); it != images.end()) {
            it->second.touched = cache_tick;
        }
    }
    void TouchAll(std::span<const uint32_t> ids) override {
        image_touches.insert(image_touches.end(), ids.begin(), ids.end());
        for (const uint32_t id : ids) {
            images.at(id).touched = cache_tick;
        }
    }
    vk::ImageView FindTexture(uint32_t id, VideoCore::ImageRequest& request,
                              VideoCore::BindingViewCache*, bool may_work) override {
        if (may_work) {
            images.at(id).dirty = false; // uploaded
        }
        return vk::ImageView{reinterpret_cast<VkImageView>(
            uint64_t{0x10000} + id * 0x100 + request.view.range.base_level)};
    }
    bool Transition(uint32_t id, L layout, uint64_t, uint64_t,
                    std::optional<VideoCore::SubresourceRange>) override {
        ++transitions;
        const bool changed = images.at(id).layout != layout;
        images.at(id).layout = layout;
        layout_serial += changed ? 1 : 0;
        return changed;
    }
    L CurrentLayout(uint32_t id) override { return images.at(id).layout; }
    uint64_t LayoutSerial() override {
        return serial_known ? layout_serial : Vulkan::kNoLayoutSerial;
    }
    uint32_t transitions = 0;
    uint64_t layout_serial = 0;
    bool serial_known = true;
    const void* Backing(uint32_t id) override {
        return reinterpret_cast<const void*>(uintptr_t{0x7000} + images.at(id).backing * 8);
    }
    // Ready once touched in this cache tick, with no upload due.
    bool IsImagePrepared(uint32_t id) override {
        return images.at(id).touched == cache_tick && !images.at(id).dirty;
    }
    uint64_t Tick() override { return tick; }
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& s, bool compare, float bias) override {
        samplers.push_back(fmt::format("{} {} {}", s[0], compare, bias));
        return vk::Sampler{reinterpret_cast<VkSampler>(uint64_t{0x900} + s[0])};
    }
    uint64_t SamplerEpoch() override { return sampler_epoch; }
    uint64_t CacheTick() override { return cache_tick; }
    void TouchSamplers(std::span<const Vulkan::SamplerUse> uses) override {
        for (const Vulkan::SamplerUse& use : uses) {
            sampler_touches.push_back(use.ssharp[0]);
        }
    }
    bool CaptureActive() override { return false; }
    void RecordTexture(const VideoCore::ImageInfo&, bool) override {}
    uint64_t DisabledMask() override { return mask; }
    bool FeedbackLoopSupported() override { return true; }
    const void* ImageLines(uint32_t id) override { return &images.at(id); }
    void LoadAhead(const void* image_lines, const void* backing) override {
        loaded_ahead.emplace_back(image_lines, backing);
    }
    std::vector<std::pair<const void*, const void*>> loaded_ahead;
};

class TextureBindTest : public ::testing::Test {
protected:
    TextureBinder binder;
    FakeTextureOps ops;
    int stage_identity = 0;
    std::vector<TextureResource> resources;
    std::vector<Tsharp> tsharps;
    std::vector<uint64_t> keys;
    std::vector<uint8_t> compare;
    std::vector<std::array<uint32_t, 4>> ssharps;

    void Add(const Tsharp& t, TextureResource r = {}) {
        resources.push_back(r);
        tsharps.push_back(t);
        keys.push_back(Vulkan::TsharpImageKey(t, r.flags));
    }
    StageTextures Stage(bool prepared) const {
        return {&stage_identity,
                resources,
                tsharps,
                prepared ? std::span<const uint64_t>(keys) : std::span<const uint64_t>{},
                compare,
                ssharps};
    }
    TextureBindLists Bind(bool prepared, uint32_t first_binding = 3) {
        TextureBindLists lists;
        uint32_t binding = first_binding;
        // Every draw starts with no image bound.
        for (auto& [id, image] : ops.images) {
            image.bind_state &= ~(VideoCore::Bound | VideoCore::ForceGeneral);
        }
        EXPECT_TRUE(binder.BindTextures(Stage(prepared), ops, binding, lists, false));
        return lists;
    }
};

TEST_F(TextureBindTest, FoundAgainThenRememberedThenMemo) {
    Add(Texture(0x10000));
    Add(Texture(0x20000));
    // First draw: both looked up; each lookup registers an image, so neither is remembered
    // (the generation moved during the call), nor is the set stored.
    TextureBindLists first = Bind(true);
    EXPECT_EQ(ops.finds, (std::vector<std::string>{"0x10000", "0x20000"}));
    ASSERT_EQ(first.writes.size(), 2u);
    EXPECT_EQ(first.writes[0].binding, 3u);
    EXPECT_EQ(first.writes[1].binding, 4u);
    EXPECT_EQ(first.infos[1].imageLayout, L::eShaderReadOnlyOptimal);
    EXPECT_TRUE(first.barrier);
    EXPECT_EQ(first.bound_images.size(), 2u);
    EXPECT_EQ(binder.SetMemo().Stats().other_key, 1u);
    // Not prepared (keys from the T#s): found again, now remembered, and the set stored.
    ops.finds.clear();
    TextureBindLists second = Bind(false);
    EXPECT_EQ(ops.finds, (std::vector<std::string>{"0x10000", "0x20000"}));
    ops.finds.clear();
    ops.tick = 41;
    Bind(false);
    EXPECT_TRUE(ops.finds.empty()) << "the stored set";
    EXPECT_EQ(binder.SetMemo().Stats().hits, 1u);
    EXPECT_EQ(ops.images[2].tick, 41u) << "a memoised image gets the current tick";
    // With the set memo off, both are remembered.
    ops.mask = Vulkan::TextureSetMemo::kDisableBit;
    ops.finds.clear();
    Bind(false);
    EXPECT_TRUE(ops.finds.empty()) << "both remembered";
    ops.mask = 0;
    // Prepared: the same stored stage hits.
    TextureBindLists memo = Bind(true);
    EXPECT_EQ(binder.SetMemo().Stats().hits, 2u);
    EXPECT_TRUE(ops.finds.empty());
    ASSERT_EQ(memo.writes.size(), 2u);
    EXPECT_EQ(memo.writes[1].binding, 4u);
    EXPECT_EQ(memo.writes[1].count, 1u);
    EXPECT_EQ(memo.writes[1].type, vk::DescriptorType::eSampledImage);
    EXPECT_EQ(memo.infos[0].imageView, second.infos[0].imageView);
    EXPECT_EQ(memo.bound_images, (decltype(memo.bound_images){1, 2}));
    EXPECT_EQ(ops.images[1].bind_state & VideoCore::Bound, VideoCore::Bound);
    // A registration anywhere: every remembered image is looked up again once, and the set
    // memo misses on its generation.
    ++ops.generation;
    Bind(true);
    EXPECT_EQ(binder.SetMemo().Stats().generation, 1u);
    EXPECT_EQ(ops.finds, (std::vector<std::string>{"0x10000", "0x20000"}));
    ops.finds.clear();
    Bind(false);
    EXPECT_TRUE(ops.finds.empty());
}

TEST_F(TextureBindTest, NoRememberBitLooksUpEveryTime) {
    Add(Texture(0x10000));
    Bind(false);
    Bind(false);
    // With the set memo off too: it would bind the stored set without a lookup.
    ops.mask = TextureBinder::kNoRememberBit | Vulkan::TextureSetMemo::kDisableBit;
    ops.finds.clear();
    Bind(false);
    Bind(false);
    EXPECT_EQ(ops.finds.size(), 2u);
}

TEST_F(TextureBindTest, AliasIsUsedWhileItLives) {
    // The lookup path: the stand-in links and kills images without the generation change a
    // real registration makes, which the set memo would rely on.
    ops.mask = Vulkan::TextureSetMemo::kDisableBit;
    Add(Texture(0x10000));
    Bind(false);
    ops.images[9].info.width = 5;
    ops.images[1].linked = 9;
    ops.images[1].linked_generation = 7;
    TextureBindLists lists = Bind(false);
    EXPECT_EQ(lists.bound_images[0], 9u);
    EXPECT_EQ(ops.images[9].bind_state & VideoCore::Bound, VideoCore::Bound);
    ops.images[9].alive = false;
    lists = Bind(false);
    EXPECT_EQ(lists.bound_images[0], 1u);
    EXPECT_EQ(ops.images[1].linked, Vulkan::kNoImageId) << "a dead link is cleared";
}

TEST_F(TextureBindTest, NeedsRebindIsFoundAgainAndKeepsTheSetOutOfTheMemo) {
    Add(Texture(0x10000));
    Bind(true); // a miss that registers the image: not stored
    Bind(true); // a miss that stores the stage
    Bind(true); // a hit
    ASSERT_EQ(binder.SetMemo().Stats().hits, 1u);
    ops.images[1].bind_state |= VideoCore::NeedsRebind;
    // The memo's image check fails on the flag; the full path takes the remembered image and,
    // seeing the flag, finds it once more for the rebind.
    ops.finds.clear();
    TextureBindLists lists = Bind(true);
    EXPECT_EQ(binder.SetMemo().Stats().image_check, 1u);
    EXPECT_EQ(ops.finds, (std::vector<std::string>{"0x10000"}));
    EXPECT_EQ(ops.images[1].bind_state & VideoCore::NeedsRebind, 0u);
    EXPECT_EQ(lists.bound_images[0], 1u);
    // The slot is incomplete: the next prepared bind misses on its generation.
    const uint64_t misses = binder.SetMemo().Stats().misses;
    Bind(true);
    EXPECT_EQ(binder.SetMemo().Stats().misses, misses + 1);
}

// A stored set whose image fails the memo's check binds in full, which prepares the image (its
// upload, its new backing) and stores the set again: the next bind hits with what the full bind
// found. A rebind keeps the set out of the memo, so the next bind misses.
TEST_F(TextureBindTest, FailedImageCheckStoresTheSetAgainUnlessRebound) {
    struct Case {
        const char* name;
        void (*change)(BindFakeImage& image);
        bool next_hits;
    };
    const Case cases[] = {
        {"guest memory rewritten", [](BindFakeImage& i) { i.dirty = true; }, true},
        {"a new backing", [](BindFakeImage& i) { ++i.backing; }, true},
        {"needs rebind", [](BindFakeImage& i) { i.bind_state |= VideoCore::NeedsRebind; }, false},
    };
    Add(Texture(0x10000));
    Add(Texture(0x20000));
    Bind(true); // registers both: not stored
    Bind(true); // stores the set
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vulkan::TextureSetMemo::Counters before = binder.SetMemo().Stats();
        TextureBindLists hit = Bind(true);
        ASSERT_EQ(binder.SetMemo().Stats().hits, before.hits + 1);
        c.change(ops.images.at(2));
        TextureBindLists full = Bind(true);
        EXPECT_EQ(binder.SetMemo().Stats().image_check, before.image_check + 1);
        EXPECT_FALSE(ops.images.at(2).dirty) << "prepared by the full bind";
        TextureBindLists next = Bind(true);
        EXPECT_EQ(binder.SetMemo().Stats().hits, before.hits + (c.next_hits ? 2 : 1));
        EXPECT_EQ(next.bound_images, full.bound_images);
        ASSERT_EQ(next.infos.size(), hit.infos.size());
        for (size_t i = 0; i < next.infos.size(); ++i) {
            EXPECT_EQ(next.infos[i].imageView, full.infos[i].imageView) << i;
        }
        if (!c.next_hits) {
            Bind(true); // stores the set again for the next case
        }
    }
}

TEST_F(TextureBindTest, PerMipLevels2To5AreOneWriteOfCount4) {
    Add(Texture(0x10000), {.flags = {}, .bind_kind = 0});
    Add(Texture(0x40000, 2, 5), {.flags = {}, .bind_kind = 1});
    Add(Texture(0x80000, 1, 6), {.flags = {}, .bind_kind = 2, .mip_offset = 2});
    TextureBindLists lists = Bind(false, 0);
    ASSERT_EQ(lists.writes.size(), 3u);
    EXPECT_EQ(lists.writes[1].binding, 1u);
    EXPECT_EQ(lists.writes[1].count, 4u);
    EXPECT_EQ(lists.writes[1].first_info, 1u);
    EXPECT_EQ(lists.writes[2].binding, 5u);
    EXPECT_EQ(lists.writes[2].first_info, 5u);
    EXPECT_EQ(lists.infos.size(), 6u);
    ASSERT_EQ(ops.find_ranges.size(), 6u);
    for (uint32_t j = 0; j < 4; ++j) {
        EXPECT_EQ(ops.find_ranges[1 + j].base_level, 2 + j);
        EXPECT_EQ(ops.find_ranges[1 + j].level_count, 1u);
    }
    EXPECT_EQ(ops.find_ranges[5].base_level, 3u) << "fixed mip: base 1 + offset 2";
    EXPECT_EQ(ops.find_ranges[5].level_count, 1u);
}

TEST_F(TextureBindTest, NullInvalidAndReversedTsharpsBindTheNullImage) {
    Add(Texture(0));                                     // null
    Add(Texture(1ull << 40));                            // invalid address
    Add(Texture(0x10000, 5, 2), {.bind_kind = 1});       // reversed per-mip
    Add(Texture(0x20000), {.flags = {.written = true}}); // a real storage image
    TextureBindLists lists = Bind(false, 0);
    ASSERT_EQ(lists.infos.size(), 4u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(lists.infos[i].imageView) << i;
        EXPECT_EQ(lists.infos[i].imageLayout, L::eGeneral) << i;
        EXPECT_EQ(lists.writes[i].count, 1u) << i;
    }
    EXPECT_EQ(lists.writes[3].type, vk::DescriptorType::eStorageImage);
    EXPECT_EQ(lists.infos[3].imageLayout, L::eGeneral);
    EXPECT_EQ(ops.finds, std::vector<std::string>{"0x20000"});
    EXPECT_EQ(lists.bound_images.size(), 1u);
}

// Images the cache refuses (their memory is not mapped) bind as no image, sampled, written or
// per mip, found again or rebound; they are never remembered, so the next draw asks again and
// gets the image once the memory is there.
TEST_F(TextureBindTest, ImagesTheCacheRefusesBindAsNoneAndAreAskedAgain) {
    Add(Texture(0x10000));
    Add(Texture(0x20000), {.flags = {.written = true}});
    Add(Texture(0x30000, 0, 1), {.bind_kind = 1});
    Add(Texture(0x40000));
    ops.refused = {0x10000, 0x20000, 0x30000};
    ops.mask = Vulkan::TextureSetMemo::kDisableBit;
    for (int draw = 0; draw < 2; ++draw) {
        SCOPED_TRACE(draw);
        ops.finds.clear();
        const TextureBindLists lists = Bind(false, 0);
        EXPECT_EQ(ops.finds, (std::vector<std::string>{"refused 0x10000", "refused 0x20000",
                                                       "refused 0x30000", "refused 0x30000",
                                                       "0x40000"}))
            << "asked again in every draw";
        ASSERT_EQ(lists.infos.size(), 5u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_FALSE(lists.infos[i].imageView) << i;
            EXPECT_EQ(lists.infos[i].imageLayout, L::eGeneral) << i;
        }
        EXPECT_TRUE(lists.infos[4].imageView);
        ASSERT_EQ(lists.writes.size(), 4u);
        EXPECT_EQ(lists.writes[1].type, vk::DescriptorType::eStorageImage);
        EXPECT_EQ(lists.writes[2].count, 2u);
        EXPECT_EQ(lists.bound_images.size(), 1u) << "only the image that exists";
    }

    // A remembered image that must be found again, and is refused now.
    ops.finds.clear();
    Bind(false, 0);
    EXPECT_EQ(std::count(ops.finds.begin(), ops.finds.end(), "0x40000"), 0) << "remembered";
    ops.images[1].bind_state |= VideoCore::NeedsRebind;
    ops.refused.insert(0x40000);
    TextureBindLists rebound = Bind(false, 0);
    EXPECT_FALSE(rebound.infos[4].imageView);
    EXPECT_TRUE(rebound.bound_images.empty());

    // The memory is mapped (the generation moves): every image is made and bound.
    ops.refused.clear();
    ++ops.generation;
    const TextureBindLists mapped = Bind(false, 0);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(mapped.infos[i].imageView) << i;
    }
    EXPECT_EQ(mapped.bound_images.size(), 5u);
}

TEST_F(TextureBindTest, SameImageSampledThenWrittenIsForcedGeneral) {
    Add(Texture(0x10000));
    Add(Texture(0x10000), {.flags = {.written = true}});
    TextureBindLists lists = Bind(false);
    const uint32_t bits = ops.images[1].bind_state;
    EXPECT_EQ(bits & VideoCore::ForceGeneral, VideoCore::ForceGeneral);
    EXPECT_EQ(lists.infos[0].imageLayout, L::eGeneral) << "forced general covers both uses";
}

TEST_F(TextureBindTest, SamplersAfterImagesWithDepthCompareBiasZero) {
    Add(Texture(0x10000));
    ssharps = {{1, 0, 0, 0}, {2, 0, 0, 0}};
    compare = {0, 1};
    binder.extra_lod_bias = 1.5f;
    TextureBindLists lists = Bind(false, 0);
    EXPECT_EQ(ops.samplers, (std::vector<std::string>{"1 false 1.5", "2 true 0"}));
    ASSERT_EQ(lists.writes.size(), 3u);
    EXPECT_EQ(lists.writes[2].type, vk::DescriptorType::eSampler);
    EXPECT_EQ(lists.writes[2].binding, 2u);
    EXPECT_EQ(lists.infos[2].imageLayout, L::eGeneral);
    EXPECT_TRUE(lists.infos[2].sampler);
    // The memo path binds samplers too, the ones it found before.
    Bind(true, 0);
    Bind(true, 0);
    ops.samplers.clear();
    const TextureBindLists memo = Bind(true, 0);
    EXPECT_TRUE(ops.samplers.empty());
    ASSERT_EQ(memo.writes.size(), 3u);
    EXPECT_EQ(memo.writes[2].type, vk::DescriptorType::eSampler);
    EXPECT_EQ(memo.writes[2].binding, 2u);
    EXPECT_EQ(memo.infos[1].sampler, lists.infos[1].sampler);
    EXPECT_EQ(memo.infos[2].sampler, lists.infos[2].sampler);
}

// A stage's remembered samplers are bound while their S#s, depth compare and bias, the set memo
// and the sampler cache's epoch hold; anything else finds them again.
TEST_F(TextureBindTest, RememberedSamplersAreFoundAgainOnEveryChange) {
    Add(Texture(0x10000));
    const std::vector<std::array<uint32_t, 4>> words = {{1, 0, 0, 0}, {2, 0, 0, 0}};
    const std::vector<uint8_t> compares = {0, 1};
    const auto steady = [&] {
        ssharps = words;
        compare = compares;
        binder.extra_lod_bias = 0.0f;
        ops.mask = 0;
        Bind(true);
        Bind(true);
        ops.samplers.clear();
        Bind(true);
        ASSERT_TRUE(ops.samplers.empty());
        ops.samplers.clear();
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> lookups;
        uint64_t first_sampler;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}, 0x901},
        {"S# word", [&] { ssharps[0] = {5, 0, 0, 0}; }, {"5 false 0", "2 true 0"}, 0x905},
        {"S# high word", [&] { ssharps[1][3] = 8; }, {"1 false 0", "2 true 0"}, 0x901},
        {"depth compare", [&] { compare[0] = 1; }, {"1 true 0", "2 true 0"}, 0x901},
        {"lod bias", [&] { binder.extra_lod_bias = 0.5f; }, {"1 false 0.5", "2 true 0"}, 0x901},
        {"sampler dropped", [&] { ++ops.sampler_epoch; }, {"1 false 0", "2 true 0"}, 0x901},
        {"image registered", [&] { ++ops.generation; }, {"1 false 0", "2 true 0"}, 0x901},
        {"set memo off",
         [&] { ops.mask = Vulkan::TextureSetMemo::kDisableBit; },
         {"1 false 0", "2 true 0"},
         0x901},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steady();
        c.change();
        const TextureBindLists lists = Bind(true);
        EXPECT_EQ(ops.samplers, c.lookups);
        ASSERT_EQ(lists.infos.size(), 3u);
        EXPECT_EQ(lists.infos[1].sampler,
                  vk::Sampler{reinterpret_cast<VkSampler>(c.first_sampler)});
        // Found again, they are remembered once more.
        ops.samplers.clear();
        Bind(true);
        EXPECT_EQ(ops.samplers.empty(), c.name != std::string("set memo off"));
    }
}

TEST_F(TextureBindTest, RememberedSetIsMarkedUsedOncePerCacheTick) {
    Add(Texture(0x10000));
    Add(Texture(0x20000));
    ssharps = {{1, 0, 0, 0}, {2, 0, 0, 0}};
    compare = {0, 0};
    Bind(true);
    Bind(true);
    ops.samplers.clear();
    Bind(true);
    Bind(true);
    EXPECT_TRUE(ops.image_touches.empty()) << "the binds that stored the set touched them";
    EXPECT_TRUE(ops.sampler_touches.empty()) << "found in this tick";
    ++ops.cache_tick;
    ops.image_touches.clear();
    Bind(true);
    Bind(true);
    EXPECT_EQ(ops.image_touches, (std::vector<uint32_t>{1, 2})) << "the first hit of the tick";
    EXPECT_EQ(ops.sampler_touches, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(ops.samplers.empty());
    // A set stored again is checked on its next hit, and its images touched when nothing
    // touched them in this tick yet.
    ++ops.generation;
    Bind(true);
    ops.image_touches.clear();
    Bind(true);
    EXPECT_TRUE(ops.image_touches.empty()) << "touched by the bind that stored it";
    ++ops.cache_tick;
    ++ops.generation;
    Bind(true);
    ops.images.at(2).touched = ops.cache_tick - 1;
    ops.image_touches.clear();
    Bind(true);
    EXPECT_EQ(ops.image_touches, (std::vector<uint32_t>{2})) << "only the image not yet touched";
}

TEST_F(TextureBindTest, AHitLoadsAheadTheSetBoundAfterItLastTime) {
    // Sets of one texture: a, b, c, and n (the null T#). Each case stores them in that order
    // (so a was followed by b, b by c), binds its order and looks at what the last hit loads.
    // B is b moved to another backing: its hit fails and it is stored again.
    constexpr uint64_t kNull = 0;
    struct Case {
        const char* name;
        std::vector<char> order;
        char expected; // the set whose image and backing are loaded ahead
    };
    const Case cases[] = {
        {"the set that followed", {'a', 'b', 'a'}, 'b'},
        {"the latest successor", {'a', 'b', 'a', 'c', 'a'}, 'c'},
        {"a repeat is not its own successor", {'c', 'a', 'a'}, 'b'},
        {"a null image loads nothing", {'a', 'n', 'a'}, 'n'},
        {"sets taken backwards", {'c', 'b', 'a', 'c'}, 'b'},
        {"a set stored again renews its hints", {'a', 'b', 'c', 'B', 'a', 'b', 'a'}, 'b'},
    };
    uint64_t base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 0x1000000;
        const auto address = [&](char set) { return set == 'n' ? kNull : base + set * 0x10000; };
        const auto use = [&](char set) {
            resources.clear();
            tsharps.clear();
            keys.clear();
            Add(Texture(address(set)));
        };
        // Registering an image moves the generation: all are registered before any is stored.
        for (const char set : {'a', 'b', 'c', 'n', 'a', 'b', 'c', 'n'}) {
            use(set);
            Bind(true);
        }
        const uint64_t hits = binder.SetMemo().Stats().hits;
        for (const char set : c.order) {
            if (set == 'B') {
                ++ops.images.at(ops.by_address.at(address('b'))).backing;
            }
            use(set == 'B' ? 'b' : set);
            ops.loaded_ahead.clear();
            Bind(true);
        }
        ASSERT_EQ(binder.SetMemo().Stats().hits,
                  hits + c.order.size() - std::ranges::count(c.order, 'B'));
        ASSERT_EQ(ops.loaded_ahead.size(), 1u);
        if (c.expected == 'n') {
            EXPECT_EQ(ops.loaded_ahead[0].first, nullptr);
            EXPECT_EQ(ops.loaded_ahead[0].second, nullptr);
            continue;
        }
        const uint32_t id = ops.by_address.at(address(c.expected));
        EXPECT_EQ(ops.loaded_ahead[0].first, &ops.images.at(id));
        EXPECT_EQ(ops.loaded_ahead[0].second, ops.Backing(id));
    }
}

// A hit repeats no transition while no image changed state since the set's last hit.
struct LayoutCase {
    const char* name;
    bool serial_known;
    bool other_image_moved; // some other image's transition, ours untouched
    bool ours_moved;        // ours moved to general by another user
    bool transitions;
    bool barrier;
};
class TextureBindLayoutTest : public TextureBindTest,
                              public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TextureBindLayoutTest, AHitTransitionsOnlyWhenSomeImageChangedStateSinceTheLast) {
    const LayoutCase& c = GetParam();
    ops.serial_known = c.serial_known;
    Add(Texture(0x30000));
    Bind(false);
    Bind(false); // stored
    Bind(false); // the first hit transitions
    ASSERT_EQ(binder.SetMemo().Stats().hits, 1u);
    const uint32_t id = ops.by_address.at(0x30000);
    if (c.other_image_moved) {
        ++ops.layout_serial;
    }
    if (c.ours_moved) {
        ops.images.at(id).layout = L::eGeneral;
        ++ops.layout_serial;
    }
    const uint32_t before = ops.transitions;
    const TextureBindLists hit = Bind(false);
    EXPECT_EQ(binder.SetMemo().Stats().hits, 2u);
    EXPECT_EQ(ops.transitions != before, c.transitions);
    EXPECT_EQ(hit.barrier, c.barrier);
    ASSERT_EQ(hit.infos.size(), 1u);
    EXPECT_EQ(hit.infos[0].imageLayout, L::eShaderReadOnlyOptimal);
    EXPECT_EQ(ops.images.at(id).layout, L::eShaderReadOnlyOptimal);
    // Once transitioned, the next hit repeats nothing while nothing moves.
    const uint32_t settled = ops.transitions;
    const TextureBindLists again = Bind(false);
    EXPECT_EQ(ops.transitions != settled, !c.serial_known);
    EXPECT_FALSE(again.barrier);
    ASSERT_EQ(again.infos.size(), 1u);
    EXPECT_EQ(again.infos[0].imageLayout, L::eShaderReadOnlyOptimal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextureBindLayoutTest,
    ::testing::Values(LayoutCase{"NothingMoved", true, false, false, false, false},
                      LayoutCase{"AnotherImageMoved", true, true, false, true, false},
                      LayoutCase{"OursMovedToGeneral", true, false, true, true, true},
                      LayoutCase{"NoSerial", false, false, false, true, false}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

TEST_F(TextureBindTest, MoreThan64ImageInfosDropTheDraw) {
    for (uint32_t i = 0; i < 17; ++i) {
        Add(Texture(0x100000 + i * 0x10000, 0, 3), {.bind_kind = 1}); // 4 views each
    }
    TextureBindLists lists;
    uint32_t binding = 0;
    EXPECT_FALSE(binder.BindTextures(Stage(false), ops, binding, lists, false));
    EXPECT_LE(lists.infos.size(), 64u);
}

TEST_F(TextureBindTest, SeventeenImagesNeverUseTheSetMemo) {
    for (uint32_t i = 0; i < 17; ++i) {
        Add(Texture(0x100000 + i * 0x10000));
    }
    for (int draw = 0; draw < 3; ++draw) {
        Bind(true);
    }
    EXPECT_EQ(binder.SetMemo().Stats().hits, 0u);
    EXPECT_EQ(binder.SetMemo().Stats().misses, 0u);
}

TEST_F(TextureBindTest, HelperTakesOnlyStagesOfReadyRememberedImages) {
    Add(Texture(0x10000));
    Add(Texture(0)); // a null T# passes
    EXPECT_FALSE(binder.CanBindOnHelper(Stage(false), ops)) << "nothing remembered yet";
    Bind(false);
    Bind(false);
    EXPECT_TRUE(binder.CanBindOnHelper(Stage(false), ops));
    ops.images[1].bind_state |= VideoCore::NeedsRebind;
    EXPECT_FALSE(binder.CanBindOnHelper(Stage(false), ops));
    ops.images[1].bind_state = 0;
    ++ops.generation;
    EXPECT_FALSE(binder.CanBindOnHelper(Stage(false), ops)) << "a registration since";
    Bind(false);
    EXPECT_TRUE(binder.CanBindOnHelper(Stage(false), ops));
    Add(Texture(0x20000), {.flags = {.written = true}});
    EXPECT_FALSE(binder.CanBindOnHelper(Stage(false), ops)) << "a written image";
}

TEST(TextureBindParallel, ParallelBindingConditionsTable) {
    const Vulkan::ParallelBindFacts ok{.graphics = true, .helper_exists = true};
    EXPECT_TRUE(Vulkan::CanBindTexturesInParallel(ok));
    struct Case {
        const char* name;
        void (*change)(Vulkan::ParallelBindFacts&);
    };
    const Case cases[] = {
        {"compute", [](auto& f) { f.graphics = false; }},
        {"no helper", [](auto& f) { f.helper_exists = false; }},
        {"capture", [](auto& f) { f.capture_active = true; }},
        {"mask bit 10", [](auto& f) { f.disabled_mask = 1ull << 10; }},
        {"mask bit 30", [](auto& f) { f.disabled_mask = 1ull << 30; }},
        {"mask bit 34", [](auto& f) { f.disabled_mask = 1ull << 34; }},
        {"per-mip image", [](auto& f) { f.per_mip_or_fixed_mip_image = true; }},
        {"written buffer", [](auto& f) { f.written_plain_buffer = true; }},
    };
    for (const Case& c : cases) {
        Vulkan::ParallelBindFacts facts = ok;
        c.change(facts);
        EXPECT_FALSE(Vulkan::CanBindTexturesInParallel(facts)) << c.name;
    }
    Vulkan::ParallelBindFacts other_bit = ok;
    other_bit.disabled_mask = 1ull << 5;
    EXPECT_TRUE(Vulkan::CanBindTexturesInParallel(other_bit));
}

} // namespace
