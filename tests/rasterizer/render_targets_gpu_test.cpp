// A pass begun on lavapipe (validation on) on a target image of the real texture cache: a
// pending fast clear is loaded as the pass's clear colour, which the image holds afterwards.
#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_targets.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

// Runs rendering passes on lavapipe through the real texture cache, with guest memory replaced by
// zeros. The fixture builds page tracking, a stream buffer and the cache over one guest range, and
// the tests find images in it, set up colour registers and call BeginRenderingFull. That call
// leaves layout barriers queued, so they are flushed before the scheduler begins rendering; the
// image is then downloaded and read after Finish. The last test takes another path and binds
// sampled textures repeatedly to watch the set memo store, hit and refuse.
constexpr uint64_t kTargetBase = 1ull << 32;
// 4 MiB, which covers the offsets used here up to 0x40000. Page tracking and MappedBytes use the
// same range, so an address outside it is neither tracked nor mapped.
constexpr uint64_t kTargetRange = 4 * 1024 * 1024;

// Guest memory of zeros; the test's pass writes every texel, so no upload is needed.
class ZeroGuestCache : public VideoCore::TextureCache {
public:
    using TextureCache::TextureCache;

protected:
    // Stands in for the upload by clearing the dirty bits without copying. If they stayed set, the
    // image would still count as waiting for guest data.
    void UploadImageBytes(VideoCore::Image& image, std::span<vk::BufferImageCopy>) override {
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // A constant hash means guest contents never look changed; a test that wants a stale image
    // sets its flag directly.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 0; }
    // Reports success and drops the bytes, since there is no guest memory behind the addresses.
    bool WriteGuestMemory(uint64_t, std::span<const uint8_t>) override { return true; }
    void ReadGuestMemory(uint64_t, std::span<uint8_t> bytes) const override {
        std::memset(bytes.data(), 0, bytes.size());
    }
    uint64_t MappedBytes(uint64_t address, uint64_t size) const override {
        return VulkanTest::MappedBytesIn(kTargetBase, kTargetBase + kTargetRange, address, size);
    }
};

// Owns the objects the cache is built on. Setup goes from the base fixture's instance, scheduler
// and runtime to pages, stream and cache, and teardown runs the other way.
class RenderTargetsGpuTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        RuntimeTest::SetUpOnLavapipe();
        pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kTargetBase, kTargetRange});
        // The stream buffer is 1 MiB (1 << 20), and the cache below is constructed on it, so it
        // has to exist first.
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        cache = std::make_unique<ZeroGuestCache>(*instance, *scheduler, *runtime, *stream,
                                                 pages->manager);
    }
    void TearDownOnLavapipe() override {
        // Waits for submitted work before anything is destroyed, as the GPU may still be using the
        // cache's images and the stream buffer.
        scheduler->Finish();
        // The cache goes first because it was built on the stream and on the page manager; the
        // base fixture is torn down last.
        cache.reset();
        stream.reset();
        pages.reset();
        RuntimeTest::TearDownOnLavapipe();
    }

    // A fast-cleared 8x8 RGBA8 target at `offset`, begun, rendered and read back.
    struct Pass {
        Vulkan::RenderState state;
        Vulkan::RenderingBeginResult result;
        std::vector<uint32_t> texels;
    };
    // Runs one pass without draws, so the texels can come only from the attachment's clear. The
    // bind state given here tells the pass whether the image is also sampled, which decides the
    // layout.
    Pass ClearPass(uint64_t offset, uint32_t bind_state, bool feedback_loop) {
        constexpr uint32_t kSide = 8;
        VideoCore::ImageRequest request;
        request.info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                 AmdGpu::ImageType::Color2D, kSide, kSide);
        request.info.guest_address = kTargetBase + offset;
        request.kind = VideoCore::ImageBindKind::RenderTarget;
        request.view.format = vk::Format::eR8G8B8A8Unorm;
        const VideoCore::ImageId id = cache->FindImage(request);
        // Set after the lookup and before the pass begins, since BeginRenderingFull reads the
        // state to choose the layout.
        cache->ImageAt(id).bind_state = bind_state;
        auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        regs->color_hints.fill(0);
        regs->depth_hint = 0;
        regs->color_buffer(0).cmask = 0x100;
        regs->color_buffer(0).info = 10u << 2;
        // The low byte is red, so this is R 0x44, G 0x33, B 0x22, A 0x11, and a texel read back as
        // a little-endian word is 0x11223344 again.
        regs->color_buffer(0).clear_word0 = 0x11223344;
        Vulkan::RenderingTargets targets;
        targets.color[0].image_id = id.index;
        targets.color[0].request = request;
        Vulkan::TargetPipelineFacts pipeline;
        pipeline.color_mask = 1;
        const Vulkan::TargetDeviceFacts device{
            .max_width = 4096, .max_height = 4096, .feedback_loop = feedback_loop};
        // The callback reports a pending clear for any address and layer, so the pass always
        // clears and the cmask value does not matter.
        Vulkan::CacheTargetOps ops(*cache, *runtime,
                                   {.consume_fast_clear = [](uint64_t, uint32_t) { return true; }});
        Pass pass;
        pass.result = Vulkan::BeginRenderingFull(pass.state, targets, pipeline, device, *regs, ops);
        // The transition is only queued so far. It has to be recorded before rendering begins, as
        // a layout change does not belong inside the pass.
        runtime->FlushBarriers();
        scheduler->BeginRendering(pass.state);
        scheduler->EndRendering();
        // Four bytes per texel: 8 x 8 x 4 = 256 bytes, read back as 64 words.
        auto out = MakeBuffer(kSide * kSide * 4);
        runtime->DownloadImage(&cache->ImageAt(id), out.get(), MipRegions(kSide, kSide, 1));
        // The download is only recorded until this point; reading the buffer earlier could return
        // old contents.
        scheduler->Finish();
        pass.texels = Words(*out);
        return pass;
    }

    // Declared in construction order, so implicit destruction also releases the cache before the
    // stream and the pages.
    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<ZeroGuestCache> cache;
};

// Follows one fast clear from its pending bit to the pixels, then begins a second pass to show
// that the clear happens once.
TEST_F(RenderTargetsGpuTest, PendingFastClearIsTheClearColourOfThePass) {
    constexpr uint32_t kSide = 8;
    // The pending clear is keyed by this register value shifted left by 8: 0x12340 becomes
    // 0x1234000.
    constexpr uint32_t kCmask = 0x12340;
    VideoCore::ImageRequest request;
    request.info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                             AmdGpu::ImageType::Color2D, kSide, kSide);
    request.info.guest_address = kTargetBase;
    request.kind = VideoCore::ImageBindKind::RenderTarget;
    request.view.format = vk::Format::eR8G8B8A8Unorm;
    const VideoCore::ImageId id = cache->FindImage(request);

    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    regs->color_hints.fill(0);
    regs->depth_hint = 0;
    AmdGpu::ColorBuffer& block = regs->color_buffer(0);
    block.cmask = kCmask;
    block.info = 10u << 2; // 8_8_8_8, unorm, standard component order
    block.clear_word0 = 0x80FF4020;

    Vulkan::RenderingTargets targets;
    targets.color[0].image_id = id.index;
    targets.color[0].request = request;
    Vulkan::TargetPipelineFacts pipeline;
    pipeline.color_mask = 1;
    const Vulkan::TargetDeviceFacts device{.max_width = 4096, .max_height = 4096};

    // The value is a mask of layers with a pending clear; 1 means layer 0.
    std::map<uint64_t, uint32_t> fast_clears{{uint64_t{kCmask} << 8, 1}};
    Vulkan::CacheTargetOps ops(*cache, *runtime,
                               {.consume_fast_clear = [&](uint64_t address, uint32_t layer) {
                                   // Answers true once per pending layer. The shift binds tighter
                                   // than the &, so the test reads (mask >> layer) & 1, and the
                                   // bit is cleared before returning.
                                   const auto it = fast_clears.find(address);
                                   if (it == fast_clears.end() || !(it->second >> layer & 1)) {
                                       return false;
                                   }
                                   it->second &= ~(1u << layer);
                                   return true;
                               }});
    Vulkan::RenderState state;
    const Vulkan::RenderingBeginResult result =
        Vulkan::BeginRenderingFull(state, targets, pipeline, device, *regs, ops);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(state.color_attachments[0].clear, 1u);
    EXPECT_EQ(state.color_attachments[0].image_layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(state.width, kSide);
    EXPECT_EQ(state.height, kSide);
    // The entry stays in the map with an empty mask, so zero here means that the layer was
    // consumed.
    EXPECT_EQ(fast_clears[uint64_t{kCmask} << 8], 0u);
    // Tells the caller that a transition is queued, which is why the flush must come before
    // BeginRendering.
    EXPECT_TRUE(result.barrier_pending);
    runtime->FlushBarriers();
    scheduler->BeginRendering(state);
    scheduler->EndRendering();

    auto out = MakeBuffer(kSide * kSide * 4);
    runtime->DownloadImage(&cache->ImageAt(id), out.get(), MipRegions(kSide, kSide, 1));
    scheduler->Finish();
    const std::vector<uint32_t> words = Words(*out);
    for (size_t i = 0; i < words.size(); ++i) {
        // R 0x20, G 0x40, B 0xFF, A 0x80 from the clear word's bytes, low byte first.
        ASSERT_EQ(words[i], 0x80FF4020u) << "texel " << i;
    }

    // The clear was consumed: the next pass loads what the first left.
    const Vulkan::RenderingBeginResult again =
        Vulkan::BeginRenderingFull(state, targets, pipeline, device, *regs, ops);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(state.color_attachments[0].clear, 0u);
}

// An image that is both target and texture reports a feedback loop in either case; the device
// capability only chooses between the dedicated layout and the general one. The clear must reach
// the pixels under both.
TEST_F(RenderTargetsGpuTest, SampledTargetRendersInTheFeedbackLoopLayoutOrGeneral) {
    const bool has_loop = instance->GetCapabilities().attachment_feedback_loop;
    EXPECT_TRUE(has_loop) << "lavapipe offers attachment feedback loops";
    struct Case {
        const char* name;
        bool loop;
        vk::ImageLayout layout;
    };
    const Case cases[] = {
        {"device capability", has_loop,
         has_loop ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT : vk::ImageLayout::eGeneral},
        {"capability switched off", false, vk::ImageLayout::eGeneral},
    };
    // Each case moves on by 0x10000, so it gets an image of its own and inherits no layout or bind
    // state from the one before.
    uint64_t offset = 0x10000;
    for (const Case& c : cases) {
        // The Bound state makes the target look like a texture already bound by the same draw.
        const Pass pass = ClearPass(offset, VideoCore::Bound, c.loop);
        offset += 0x10000;
        EXPECT_TRUE(pass.result.feedback_loop) << c.name;
        EXPECT_EQ(pass.state.color_attachments[0].image_layout, c.layout) << c.name;
        ASSERT_EQ(pass.texels.size(), 64u);
        for (const uint32_t texel : pass.texels) {
            ASSERT_EQ(texel, 0x11223344u) << c.name;
        }
    }
}

// Binds the same stage three times and reads the memo's counters, then makes one image stale to
// check that a stored set is not reused blindly.
TEST_F(RenderTargetsGpuTest, StageTexturesBindThroughTheRealCacheAndTheSetMemo) {
    Vulkan::TextureBinder binder;
    Vulkan::CacheTextureOps ops(*cache, *runtime, *scheduler, 0, false, {});
    // Four three-bit fields holding 4, 5, 6 and 7, which pack to 0xFAC.
    constexpr uint32_t kSelects = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    // Word 0 holds the address shifted right by 8, so offsets must be multiples of 256:
    // 0x100020000 becomes 0x1000200. The bits from 40 up go into word 1 and are zero for this
    // range.
    const auto texture = [&](uint64_t offset) -> Vulkan::Tsharp {
        const uint64_t address = kTargetBase + offset;
        return {static_cast<uint32_t>(address >> 8),
                static_cast<uint32_t>(address >> 40) | 10u << 20,
                15 | 15u << 14,
                kSelects | 8u << 20 | 9u << 28,
                0,
                0,
                0,
                0};
    };
    const std::vector<Vulkan::TextureResource> resources(2);
    const std::vector<Vulkan::Tsharp> tsharps{texture(0x20000), texture(0x40000)};
    // One key per descriptor in the same order, since the stage passes both lists side by side.
    std::vector<uint64_t> keys;
    for (const Vulkan::Tsharp& t : tsharps) {
        keys.push_back(Vulkan::TsharpImageKey(t, {}));
    }
    const std::vector<uint8_t> compare{1};
    // Point filtering, clamped; a depth-compare sampler.
    const std::vector<std::array<uint32_t, 4>> ssharps{{0x1000 | 2 | 2 << 3 | 2 << 6, 0, 0, 0}};
    // Only the address is passed on. It stays the same for every bind below, so the memo sees one
    // and the same stage.
    int identity = 0;
    const Vulkan::StageTextures stage{&identity, resources, tsharps, keys, compare, ssharps};
    std::vector<Vulkan::TextureBindLists> draws(3);
    for (Vulkan::TextureBindLists& lists : draws) {
        // Numbering restarts for each draw; two textures and one sampler bring it to 3.
        uint32_t binding = 0;
        ASSERT_TRUE(binder.BindTextures(stage, ops, binding, lists, false));
        runtime->FlushBarriers();
        EXPECT_EQ(binding, 3u);
        ASSERT_EQ(lists.infos.size(), 3u);
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(lists.infos[i].imageView) << i;
            EXPECT_EQ(lists.infos[i].imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
            // Undoes the mark the bind left, so the next draw starts with the image unbound.
            cache->ImageAt(VideoCore::ImageId{lists.bound_images[i]}).bind_state = 0;
        }
        EXPECT_TRUE(lists.infos[2].sampler);
    }
    // The first draw registers its images, so its set is not stored; the second stores it and
    // the third hits.
    EXPECT_EQ(binder.SetMemo().Stats().hits, 1u) << binder.SetMemo().StatsText();
    EXPECT_EQ(binder.SetMemo().Stats().misses, 2u) << binder.SetMemo().StatsText();
    // A set served by the memo must name the same view and images as the one built from scratch.
    EXPECT_EQ(draws[2].infos[0].imageView, draws[0].infos[0].imageView);
    EXPECT_EQ(draws[2].bound_images, draws[0].bound_images);
    // A CPU write since: the image is not ready, so the memo's image check refuses the stage.
    const VideoCore::ImageId first{draws[0].bound_images[0]};
    EXPECT_TRUE(cache->IsImagePrepared(first));
    // Sets the flag directly instead of going through page tracking, which is enough to make the
    // prepared check fail.
    cache->ImageAt(first).flags |= VideoCore::CpuModified;
    EXPECT_FALSE(cache->IsImagePrepared(first));
    Vulkan::TextureBindLists lists;
    uint32_t binding = 0;
    ASSERT_TRUE(binder.BindTextures(stage, ops, binding, lists, false));
    // Counts the refusal separately from hits and misses, which shows that the stored set was
    // found and then turned down because of its image.
    EXPECT_EQ(binder.SetMemo().Stats().image_check, 1u);
    EXPECT_FALSE(cache->ImageAt(first).flags & VideoCore::CpuModified) << "prepared again";
    // Lets the recorded work complete before the test's objects go away.
    scheduler->Finish();
}

} // namespace
