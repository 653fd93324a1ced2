// The start of a rendering pass and the render-target key, over a double of the texture cache.
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_targets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::RenderingTargets;
using Vulkan::RenderState;
using Vulkan::TargetPipelineFacts;
using L = vk::ImageLayout;

// Checks how a pass is begun and how the render-target key is built, with the texture cache
// replaced by a fake. A test registers fake images, describes slots through Colour and Depth, sets
// registers and calls Begin, which runs BeginRenderingFull against the fake. The results are read
// from three places: the filled render state, the returned result and the fake's ordered call log.
// The fixture's state is shared by the rows of a table, so loops reset it by hand before each row.
// Key tests skip the pass and compare keys built from slightly changed inputs.
constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_HTILE_DATA_BASE = 0xA005;
constexpr uint32_t DB_STENCIL_CLEAR = 0xA00A;
constexpr uint32_t DB_DEPTH_CLEAR = 0xA00B;
constexpr uint32_t DB_Z_INFO = 0xA010;
constexpr uint32_t DB_STENCIL_INFO = 0xA011;
constexpr uint32_t DB_Z_READ_BASE = 0xA012;
constexpr uint32_t DB_STENCIL_READ_BASE = 0xA013;
constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;

// What the fake remembers of one image. The pass reaches these fields through pointers, so what it
// writes can be inspected afterwards.
struct TargetFakeImage {
    uint32_t bind_state = 0;
    uint32_t usage = 0;
    VideoCore::ImageInfo info;
    L layout = L::eUndefined;
};

// Records what the pass begin asks of the caches, in order.
class FakeOps final : public Vulkan::RenderTargetOps {
public:
    // A map keeps its elements in place when others are inserted, so the pointers handed out by
    // Image stay valid while FindImage adds entries.
    std::map<uint32_t, TargetFakeImage> images;
    // Metadata address to a mask of layers with a pending clear, one bit per layer.
    std::map<uint64_t, uint32_t> fast_clears;
    std::vector<std::string> calls;
    // Lowering this lets a test reach the full-list path of AppendBoundImage without binding 64
    // images.
    uint32_t bound_capacity = 64;
    std::vector<uint32_t> bound;
    bool capture = false;
    std::string capture_text;
    // Ids handed out by FindImage start well above the small ones tests pass to Add, so a replaced
    // image is easy to tell from the original.
    uint32_t next_found = 100;

    // Returns the id it was given so the call can be nested inside Colour or Depth. The depth flag
    // is not set here; Depth adds it.
    uint32_t Add(uint32_t id, uint32_t width, uint32_t height, bool stencil = false) {
        TargetFakeImage& image = images[id];
        image.info.width = width;
        image.info.height = height;
        if (stencil) {
            image.info.flags |= VideoCore::Stencil;
        }
        return id;
    }

    // Returns pointers into the stored image, so usage bits set by the pass land in the fake. An
    // id that was never added throws from at() instead of creating an empty image.
    Vulkan::TargetImageState Image(uint32_t id) override {
        TargetFakeImage& image = images.at(id);
        return {&image.bind_state, &image.usage, &image.info};
    }
    void Touch(uint32_t id) override { calls.push_back("touch " + std::to_string(id)); }
    // Hands out a new id on each call and forces the size to 64x64 whatever the request says. The
    // caller's request is left unchanged.
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        const uint32_t id = next_found++;
        images[id].info = request.info;
        images[id].info.width = 64;
        images[id].info.height = 64;
        calls.push_back("find " + std::to_string(id));
        return id;
    }
    void PrepareImage(uint32_t id) override { calls.push_back("prepare " + std::to_string(id)); }
    void SetBackingSamples(uint32_t id, uint32_t samples) override {
        calls.push_back("samples " + std::to_string(id) + " " + std::to_string(samples));
    }
    vk::ImageView FindRenderTarget(uint32_t id, VideoCore::ImageRequest&) override {
        return ViewOf(id);
    }
    vk::ImageView FindDepthTarget(uint32_t id, VideoCore::ImageRequest&) override {
        return ViewOf(id);
    }
    // Clears the bit it finds, so asking twice for the same layer gives true and then false. The
    // layer is a bit number and must be below 32.
    bool ConsumeFastClear(uint64_t address, uint32_t layer) override {
        const auto it = fast_clears.find(address);
        if (it == fast_clears.end() || !(it->second & (1u << layer))) {
            return false;
        }
        it->second &= ~(1u << layer);
        return true;
    }
    void FlushBarriers() override { calls.push_back("flush"); }
    // Applies the layout at once, so CurrentLayout already sees it. The log ends in "range" or
    // "whole" depending on whether a subresource range was given, which lets tests tell the two
    // forms apart.
    bool Transition(uint32_t id, L layout, uint64_t stage, uint64_t access,
                    std::optional<VideoCore::SubresourceRange> range) override {
        images.at(id).layout = layout;
        calls.push_back(fmt::format("transition {} {} {:#x} {:#x} {}", id, vk::to_string(layout),
                                    stage, access, range ? "range" : "whole"));
        return true;
    }
    L CurrentLayout(uint32_t id) override { return images.at(id).layout; }
    // Refuses at capacity without storing the id, which the pass has to turn into a failed begin.
    bool AppendBoundImage(uint32_t id) override {
        if (bound.size() == bound_capacity) {
            return false;
        }
        bound.push_back(id);
        return true;
    }
    void ResetTargetMemo(uint32_t slot) override {
        calls.push_back("reset memo " + std::to_string(slot));
    }
    bool CaptureActive() override { return capture; }
    void BeginCapturePass(const RenderingTargets&, uint32_t, std::string text) override {
        capture_text = std::move(text);
    }

    // Makes a distinct non-null handle from the id, so a test can predict which image a view
    // belongs to: id 100 gives 0x1064. The handle is only compared here.
    static vk::ImageView ViewOf(uint32_t id) {
        return vk::ImageView{reinterpret_cast<VkImageView>(uint64_t{0x1000} + id)};
    }
};

// Holds the inputs and the output of one pass. Begin always writes to state, and it may replace
// the image id in a slot of targets when that image has to be found again.
class RenderTargetsTest : public ::testing::Test {
protected:
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    FakeOps ops;
    RenderingTargets targets;
    TargetPipelineFacts pipeline;
    // These limits double as the render extent of a pass without attachments.
    Vulkan::TargetDeviceFacts device{.max_width = 16384, .max_height = 8192};
    RenderState state;

    // Clears the registers alone. Tables call it again for each row and reset ops, targets and,
    // where they change it, pipeline themselves.
    void SetUp() override {
        regs->reg_array.fill(0);
        regs->color_hints.fill(0);
        regs->depth_hint = 0;
    }

    // Fills a slot and adds its bit to the colour mask, so repeated calls accumulate. The range is
    // first mip, first layer, one level, then the layer count. The image need not exist in ops
    // until a pass is begun.
    void Colour(uint32_t k, uint32_t id, uint32_t base_mip = 0, uint32_t base_layer = 0,
                uint32_t layers = 1) {
        targets.color[k].image_id = id;
        targets.color[k].request.view.range = {base_mip, base_layer, 1, layers};
        pipeline.color_mask |= 1u << k;
    }
    // The image must have been added before, as at() throws otherwise. A depth surface counts as
    // present when both its read base and its info register are non-zero, so both are set here.
    void Depth(uint32_t id, uint32_t levels = 1) {
        ops.images.at(id).info.flags |= VideoCore::Depth; // as the cache's depth images
        targets.depth.image_id = id;
        targets.depth.request.view.range = {0, 0, levels, 1};
        (*regs)[DB_Z_READ_BASE] = 0x100;
        (*regs)[DB_Z_INFO] = 3;
    }
    Vulkan::RenderingBeginResult Begin() {
        // Garbage first: every byte the pass does not use must come out zero.
        std::memset(static_cast<void*>(&state), 0xAB, sizeof(state));
        return Vulkan::BeginRenderingFull(state, targets, pipeline, device, *regs, ops);
    }
};

// The attachment count is the highest mask bit plus one, so 0b101 gives 3 and 0b1000 gives 4, with
// empty slots zeroed. The area is the smallest width and the smallest height taken separately:
// 64x32 with 48x40 gives 48x32. Mip sizes shift down and stop at 1, so 1000x600 at mip 2 is
// 250x150 and 1x1 at mip 3 stays 1x1.
TEST_F(RenderTargetsTest, AttachmentCountAndExtentTable) {
    struct Case {
        const char* name;
        uint32_t mask;
        std::vector<std::pair<uint32_t, uint32_t>> sizes; // per slot; {0,0}: no image
        uint32_t base_mip;
        uint32_t count;
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {
        {"mask 0b101, middle slot empty", 0b101, {{64, 32}, {0, 0}, {48, 40}}, 0, 3, 48, 32},
        {"mask 0: the framebuffer maximum", 0, {}, 0, 0, 16384, 8192},
        {"mip 2 of 1000x600", 1, {{1000, 600}}, 2, 1, 250, 150},
        {"mip 3 of 1x1", 1, {{1, 1}}, 3, 1, 1, 1},
        {"mask 0b1000 with one target at 3", 0b1000, {{0, 0}, {0, 0}, {0, 0}, {8, 8}}, 0, 4, 8,
         8},
    };
    for (const Case& c : cases) {
        // One fixture object serves the whole table, so leftovers from the previous row have to be
        // cleared by hand.
        SetUp();
        ops = FakeOps{};
        targets = RenderingTargets{};
        pipeline = TargetPipelineFacts{};
        for (uint32_t k = 0; k < c.sizes.size(); ++k) {
            if (c.sizes[k].first != 0) {
                // Ids are slot + 1, which is what the view check below relies on.
                Colour(k, ops.Add(k + 1, c.sizes[k].first, c.sizes[k].second), c.base_mip);
            }
        }
        // Assigned after the slots so that the row's own mask stands, not the one Colour built up.
        pipeline.color_mask = c.mask;
        const auto result = Begin();
        ASSERT_TRUE(result.ok) << c.name;
        EXPECT_EQ(state.num_color_attachments, c.count) << c.name;
        EXPECT_EQ(state.width, c.width) << c.name;
        EXPECT_EQ(state.height, c.height) << c.name;
        EXPECT_EQ(state.layers, 1u) << c.name;
        for (uint32_t k = 0; k < 8; ++k) {
            // The bounds test has to come first, since sizes lists fewer slots than the eight that
            // are checked.
            const bool has_image = k < c.sizes.size() && c.sizes[k].first != 0 && k < c.count;
            const RenderState::ColorAttachment& a = state.color_attachments[k];
            if (has_image) {
                EXPECT_EQ(a.image_view, FakeOps::ViewOf(k + 1)) << c.name << " slot " << k;
                EXPECT_EQ(a.image_layout, L::eColorAttachmentOptimal) << c.name;
                EXPECT_EQ(ops.images[k + 1].usage & VideoCore::RenderTargetUsage,
                          VideoCore::RenderTargetUsage);
            } else {
                // Compares raw bytes and not fields, because Begin filled the state with garbage
                // and an unused slot must be cleared whole.
                const RenderState::ColorAttachment zero{};
                EXPECT_EQ(std::memcmp(&a, &zero, sizeof(a)), 0) << c.name << " slot " << k;
            }
        }
        EXPECT_FALSE(state.depth_image_view) << c.name;
        EXPECT_FALSE(result.feedback_loop) << c.name;
    }
}

// An image is touched and prepared before its sample count is set, and the transition comes last.
// In Vulkan's bits, stage 0x400 is colour attachment output and access 0x180 is colour attachment
// read (0x80) plus write (0x100).
TEST_F(RenderTargetsTest, StepsAndSampleCountsInOrder) {
    Colour(0, ops.Add(7, 32, 32));
    pipeline.sample_counts[0] = 4;
    Begin();
    const std::vector<std::string> expected{
        "touch 7", "prepare 7", "samples 7 4",
        "transition 7 ColorAttachmentOptimal 0x400 0x180 range"};
    EXPECT_EQ(ops.calls, expected);
}

// Builds the same pass into memory filled with two different patterns. Bytes the pass forgot to
// write would keep 0xAB in one and 0x55 in the other, and the states would differ.
TEST_F(RenderTargetsTest, RenderStateBytesAreZeroWhereUnused) {
    Colour(0, ops.Add(1, 32, 32));
    Depth(ops.Add(2, 32, 32));
    Begin();
    RenderState again;
    std::memset(static_cast<void*>(&again), 0x55, sizeof(again));
    // Called directly because Begin would write to the fixture's state, which is the other side of
    // the comparison.
    Vulkan::BeginRenderingFull(again, targets, pipeline, device, *regs, ops);
    EXPECT_TRUE(again == state) << "two builds from different garbage compare equal";
    // The depth clear value's unused bytes and attachments 1-7.
    EXPECT_EQ(state.depth_clear_value, 0.0f);
    EXPECT_EQ(state.stencil_clear_value, 0u);
    // Attachments 1 to 7 lie next to each other in the array, so one run of 7 x sizeof bytes
    // covers them.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&state.color_attachments[1]);
    for (size_t i = 0; i < 7 * sizeof(RenderState::ColorAttachment); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// A depth slot that found no depth image (a refused description finds the colour null image)
// fails the pass with one line.
TEST_F(RenderTargetsTest, ADepthSlotWithoutADepthImageFailsThePass) {
    Colour(0, ops.Add(1, 32, 32));
    Depth(ops.Add(2, 32, 32));
    // Takes back the flag Depth has just set, which leaves a filled depth slot whose image is not
    // a depth image.
    ops.images.at(2).info.flags &= ~VideoCore::Depth;
    // Created before the pass begins, so that the line it prints is caught.
    TestSupport::GpuLogCapture log{"warning"};
    EXPECT_FALSE(Begin().ok);
    EXPECT_EQ(log.Take().size(), 1u);
}

// Pending clears keep 32 layer bits per address, so layer 33 shares bit 33 % 32 = 1 with layer 1,
// and a pass whose view starts at layer 1 picks it up.
TEST_F(RenderTargetsTest, FastClearOfLayer33IsConsumedByAPassAtLayer1) {
    const uint32_t cmask_register = 0x4000;
    regs->color_buffer(0).cmask = cmask_register;
    regs->color_buffer(0).info = 10 << 2; // 8_8_8_8 unorm
    regs->color_buffer(0).clear_word0 = 0xFF00FF00;
    // Mip 0, first layer 1, two layers: the first layer selects the pending bit and the count
    // becomes the pass's layer count.
    Colour(0, ops.Add(1, 16, 16), 0, 1, 2);
    // The metadata map is keyed by the register value x 256; layer 33 is bit 1.
    ops.fast_clears[uint64_t{cmask_register} << 8] = 1u << (33 % 32);
    Begin();
    EXPECT_EQ(state.color_attachments[0].clear, 1u);
    EXPECT_EQ(state.layers, 2u);
    EXPECT_EQ(ops.fast_clears[uint64_t{cmask_register} << 8], 0u) << "the bit is consumed";
    const vk::ClearColorValue& colour = state.color_attachments[0].clear_value.color;
    // A cleared attachment must carry a colour; zeros in all 16 bytes would mean that the clear
    // word was not decoded.
    EXPECT_NE(std::memcmp(&colour, std::array<uint32_t, 4>{}.data(), 16), 0);
    // The next pass loads.
    Begin();
    EXPECT_EQ(state.color_attachments[0].clear, 0u);
    const RenderState::ColorAttachment zero{};
    // A loading attachment must have zero clear bytes even though the clear word is still in the
    // registers, or two equal passes could compare as different.
    EXPECT_EQ(std::memcmp(&state.color_attachments[0].clear_value, &zero.clear_value,
                          sizeof(vk::ClearValue)),
              0);
}

// A register clear needs bit 0 of the render control plus both Z test and Z write (6 is bits 1 and
// 2). A pending HTILE bit clears depth without any of these. Stencil follows bit 1 of the render
// control alone.
TEST_F(RenderTargetsTest, DepthClearsTable) {
    struct Case {
        const char* name;
        uint32_t render_control;
        uint32_t depth_control;
        bool htile_bit;
        bool clear_depth;
        bool clear_stencil;
        // 0 for no depth clear, 1 for the register, 2 for HTILE, which wins when both apply.
        uint8_t source; // capture's depth-clear source
    };
    const Case cases[] = {
        {"register clear with Z test and write, no HTILE entry", 1, 6, false, true, false, 1},
        {"register clear without Z write", 1, 2, false, false, false, 0},
        {"HTILE bit alone", 0, 0, true, true, false, 2},
        {"both: HTILE named", 1, 6, true, true, false, 2},
        {"stencil clear", 2, 0, false, false, true, 0},
        {"nothing", 0, 6, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        ops = FakeOps{};
        // The pass record checked below is filled when a capture is active, so without this the
        // assertion on result.pass would fail.
        ops.capture = true;
        targets = RenderingTargets{};
        Depth(ops.Add(5, 128, 64, true));
        (*regs)[DB_STENCIL_READ_BASE] = 0x200;
        (*regs)[DB_STENCIL_INFO] = 1;
        (*regs)[DB_RENDER_CONTROL] = c.render_control;
        (*regs)[DB_DEPTH_CONTROL] = c.depth_control;
        (*regs)[DB_DEPTH_CLEAR] = std::bit_cast<uint32_t>(0.25f);
        (*regs)[DB_STENCIL_CLEAR] = 0x7F;
        (*regs)[DB_HTILE_DATA_BASE] = 0x900;
        if (c.htile_bit) {
            // Keyed like the colour metadata, register value times 256: 0x900 becomes 0x90000. Bit
            // 0 is the first layer.
            ops.fast_clears[0x900ull << 8] = 1;
        }
        const auto result = Begin();
        EXPECT_TRUE(state.has_depth) << c.name;
        EXPECT_TRUE(state.has_stencil) << c.name;
        EXPECT_EQ(state.depth_clear, c.clear_depth) << c.name;
        // The register holds 0.25 in each row, so a zero shows that the value is copied only when
        // depth is cleared. 0.25 is exact in binary, which makes the equality check sound.
        EXPECT_EQ(state.depth_clear_value, c.clear_depth ? 0.25f : 0.0f) << c.name;
        EXPECT_EQ(state.stencil_clear, c.clear_stencil) << c.name;
        EXPECT_EQ(state.stencil_clear_value, c.clear_stencil ? 0x7Fu : 0u) << c.name;
        EXPECT_EQ(state.width, 128u) << c.name;
        EXPECT_EQ(state.height, 64u) << c.name;
        ASSERT_TRUE(result.pass) << c.name;
        EXPECT_EQ(result.pass->depth_clear_source, c.source) << c.name;
        if (c.htile_bit) {
            // Also covers the row where the register asks for a clear too: the pending bit must
            // go, or the next pass would clear again.
            EXPECT_EQ(ops.fast_clears[0x900ull << 8], 0u) << c.name;
        }
        EXPECT_EQ(ops.images[5].usage & VideoCore::DepthTargetUsage, VideoCore::DepthTargetUsage);
    }
}

// A draw that writes no depth keeps the attachment layout (and so the open pass); only one that
// also samples the bound depth image moves it to a read-only layout.
TEST_F(RenderTargetsTest, DepthLayoutFromAspectStencilWritesAndSampling) {
    struct Case {
        bool stencil_aspect;
        uint32_t depth_control;
        bool written;
        bool sampled;
        L layout;
        const char* name;
    };
    // Depth turns read-only only when it is sampled and not written. Bit 0 of the depth control
    // then decides for stencil: with it set the stencil part stays an attachment, without it both
    // aspects are read-only. Images without stencil ignore that bit.
    const Case cases[] = {
        {true, 1, true, false, L::eDepthStencilAttachmentOptimal, "DepthStencilAttachmentOptimal"},
        {true, 1, false, false, L::eDepthStencilAttachmentOptimal,
         "DepthStencilAttachmentOptimal"},
        {true, 0, false, false, L::eDepthStencilAttachmentOptimal,
         "DepthStencilAttachmentOptimal"},
        {true, 1, false, true, L::eDepthReadOnlyStencilAttachmentOptimal,
         "DepthReadOnlyStencilAttachmentOptimal"},
        {true, 0, false, true, L::eDepthStencilReadOnlyOptimal, "DepthStencilReadOnlyOptimal"},
        {true, 1, true, true, L::eDepthStencilAttachmentOptimal, "DepthStencilAttachmentOptimal"},
        {false, 1, true, false, L::eDepthAttachmentOptimal, "DepthAttachmentOptimal"},
        {false, 0, false, false, L::eDepthAttachmentOptimal, "DepthAttachmentOptimal"},
        {false, 0, false, true, L::eDepthReadOnlyOptimal, "DepthReadOnlyOptimal"},
        {false, 1, true, true, L::eDepthAttachmentOptimal, "DepthAttachmentOptimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("stencil {} control {} written {} sampled {}", c.stencil_aspect,
                                 c.depth_control, c.written, c.sampled));
        SetUp();
        ops = FakeOps{};
        ops.capture = true;
        targets = RenderingTargets{};
        Depth(ops.Add(5, 16, 16, c.stencil_aspect));
        // Set after Depth, which leaves these two flags alone.
        targets.depth.written = c.written;
        targets.depth.sampled = c.sampled;
        (*regs)[DB_DEPTH_CONTROL] = c.depth_control;
        const auto result = Begin();
        EXPECT_EQ(state.depth_image_layout, c.layout) << c.name;
        ASSERT_TRUE(result.pass);
        EXPECT_EQ(result.pass->depth_layout, c.name);
        // The record flags stencil writes just for the layout that splits the aspects, not for the
        // combined attachment layout, even when stencil is enabled.
        EXPECT_EQ(result.pass->stencil_write,
                  c.layout == L::eDepthReadOnlyStencilAttachmentOptimal ? 1 : 0)
            << c.name;
        // Stage and access do not depend on the layout. In Vulkan's bits, 0x300 is early (0x100)
        // plus late (0x200) fragment tests, and 0x600 is depth-stencil read (0x200) plus write
        // (0x400).
        EXPECT_EQ(ops.calls.back(), fmt::format("transition 5 {} 0x300 0x600 range",
                                                vk::to_string(c.layout)));
    }
}

// The feedback loop is reported with or without device support; support only picks the layout.
TEST_F(RenderTargetsTest, SampledColourTargetUsesTheFeedbackLoopLayout) {
    for (const bool supported : {true, false}) {
        SetUp();
        ops = FakeOps{};
        targets = RenderingTargets{};
        device.feedback_loop = supported;
        Colour(0, ops.Add(1, 16, 16));
        // Marks the image as bound for reading, as a texture of the same draw would, before the
        // pass looks at its state.
        Vulkan::MarkTextureBound(ops.images[1].bind_state, false);
        const auto result = Begin();
        EXPECT_TRUE(result.feedback_loop);
        const L layout = supported ? L::eAttachmentFeedbackLoopOptimalEXT : L::eGeneral;
        EXPECT_EQ(state.color_attachments[0].image_layout, layout);
        // A sampled target moves as a whole image and flushes the queued barriers first. A target
        // that is not sampled is moved by its view's range, without a flush.
        const std::vector<std::string> tail{
            "flush", fmt::format("transition 1 {} 0x400 0x180 whole", vk::to_string(layout))};
        EXPECT_EQ(std::vector<std::string>(ops.calls.end() - 2, ops.calls.end()), tail);
    }
}

// An image marked for rebinding is looked up again before use. The new id goes into the slot, onto
// the bound list and into the view, and the memo of that slot is reset so the old image is not
// served again.
TEST_F(RenderTargetsTest, NeedsRebindTargetIsFoundAgain) {
    Colour(2, ops.Add(1, 16, 16));
    ops.images[1].bind_state = VideoCore::NeedsRebind;
    Begin();
    EXPECT_EQ(targets.color[2].image_id, 100u);
    EXPECT_EQ(ops.bound, std::vector<uint32_t>{100});
    EXPECT_EQ(state.color_attachments[2].image_view, FakeOps::ViewOf(100));
    EXPECT_NE(std::find(ops.calls.begin(), ops.calls.end(), "reset memo 2"), ops.calls.end());
    // A full bound-image list drops the draw.
    ops.images[100].bind_state = VideoCore::NeedsRebind;
    // The list already holds id 100, so a capacity of 1 is full. The second begin finds another
    // image, cannot append it and reports failure.
    ops.bound_capacity = 1;
    EXPECT_FALSE(Begin().ok);
}

// Samples come from different sources: colour from attrib, where 2 means 1 << 2 = 4, depth from
// Z_INFO, where 1 means 2, and the rasterizer count from the pipeline.
TEST_F(RenderTargetsTest, CaptureTextOfAPass) {
    ops.capture = true;
    regs->color_buffer(0).attrib = 2u << 15;
    regs->color_buffer(2).attrib = 2u << 15;
    Colour(0, ops.Add(1, 64, 32));
    Colour(2, ops.Add(3, 64, 32));
    Depth(ops.Add(4, 128, 32));
    (*regs)[DB_Z_INFO] = 3 | 1u << 2; // two samples
    pipeline.samples = 4;
    device.mixed_nv = true;
    const auto result = Begin();
    // Slot 1 is empty and is left out, giving "c4,4". The area is 64x32, and since depth is 128
    // wide its own size is added in brackets.
    EXPECT_EQ(ops.capture_text,
              "state samples c4,4 d2 r4 mixed-nv shading 0 | stencil t0 w0 c0 | zclear none | "
              "ds DepthAttachmentOptimal | fb 0 | area 64x32 (depth 128x32)");
    // Only the colour images are listed for the capture; depth image 4 is not among them.
    EXPECT_EQ(result.capture_ids, (std::vector<uint32_t>{1, 3}));
}

// Layouts the routine has no name for print their value in hexadecimal. That includes the general
// layout, whose value is 1, and 1000001002, which is 3b9acdea.
TEST(RenderTargets, LayoutNames) {
    EXPECT_EQ(Vulkan::LayoutName(L::eRenderingLocalRead), "RenderingLocalRead");
    EXPECT_EQ(Vulkan::LayoutName(L::eTransferSrcOptimal), "TransferSrcOptimal");
    EXPECT_EQ(Vulkan::LayoutName(L::eDepthAttachmentStencilReadOnlyOptimal),
              "DepthAttachmentStencilReadOnlyOptimal");
    EXPECT_EQ(Vulkan::LayoutName(L::eGeneral), "invalid ( 1 )");
    EXPECT_EQ(Vulkan::LayoutName(static_cast<L>(1000001002)), "invalid ( 3b9acdea )");
}

// The log remembers each combination of width, height, colour count and depth, and returns a line
// the first time alone. After the repeated call each further call changes one element, which is
// enough for a new line.
TEST(RenderTargets, TargetsLineOncePerTuple) {
    Vulkan::TargetSizeLog log;
    EXPECT_EQ(log.Note(640, 360, 2, true),
              "Targets: pass 640x360, 2 colour attachment(s), depth\n");
    EXPECT_EQ(log.Note(640, 360, 2, true), std::nullopt);
    EXPECT_EQ(log.Note(640, 360, 2, false), "Targets: pass 640x360, 2 colour attachment(s)\n");
    EXPECT_EQ(log.Note(640, 360, 1, false), "Targets: pass 640x360, 1 colour attachment(s)\n");
    EXPECT_EQ(log.Note(320, 360, 1, false), "Targets: pass 320x360, 1 colour attachment(s)\n");
}

// Two draws share a pass when their keys are equal, so the table lists changes that must split a
// pass and changes that must not.
TEST_F(RenderTargetsTest, RenderTargetKeyTable) {
    // No fake image is added: the key is built from ids and descriptions and does not look at the
    // images.
    Colour(0, 1);
    targets.color[0].request.view.range = {1, 0, 1, 1};
    targets.depth.image_id = 9;
    targets.depth.written = true;
    // The 2s sit in slots outside the colour mask and must not reach the key.
    pipeline.sample_counts = {4, 2, 2, 2, 2, 2, 2, 2};
    (*regs)[DB_DEPTH_CONTROL] = 0x76;
    (*regs)[DB_Z_READ_BASE] = 1;
    (*regs)[DB_Z_INFO] = 1;
    Vulkan::RenderTargetKey base;
    Vulkan::MakeRenderTargetKey(base, targets, pipeline, 3, *regs);
    EXPECT_EQ(base.image_ids[0], 1u);
    EXPECT_EQ(base.image_ids[1], Vulkan::kNoImageId);
    // Index 8 is the depth entry, after the eight colour slots.
    EXPECT_EQ(base.image_ids[8], 9u);
    EXPECT_EQ(base.sample_counts[0], 4);
    EXPECT_EQ(base.sample_counts[1], 0) << "slots above the mask keep their defaults";
    EXPECT_EQ(base.written[8], 1);
    EXPECT_EQ(base.depth_present, 1);
    // No stencil registers are set for the base key; the last row sets both and must then differ.
    EXPECT_EQ(base.stencil_present, 0);
    EXPECT_EQ(base.view_descriptions[1], Vulkan::PackViewDescription({}));
    // A key that held another draw's values is written whole.
    Vulkan::RenderTargetKey reused;
    // A non-zero pattern shows whether building the key leaves any compared field untouched, as a
    // reused key would still hold the previous draw's data.
    std::memset(static_cast<void*>(&reused), 0xA5, sizeof(reused));
    Vulkan::MakeRenderTargetKey(reused, targets, pipeline, 3, *regs);
    EXPECT_TRUE(Vulkan::RenderTargetKeyEqual(reused, base));

    struct Case {
        const char* name;
        // Inputs are passed by reference so a row can change any of them; the last is the
        // registration generation, which starts at 3.
        void (*change)(RenderingTargets&, TargetPipelineFacts&, AmdGpu::Liverpool::Regs&,
                       uint64_t&);
        bool equal;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&, auto&, uint64_t&) {}, true},
        {"unmasked slot image", [](auto& t, auto&, auto&, uint64_t&) { t.color[5].image_id = 4; },
         true},
        {"unmasked sample count", [](auto&, auto& p, auto&, uint64_t&) { p.sample_counts[6] = 8; },
         true},
        {"colour image", [](auto& t, auto&, auto&, uint64_t&) { t.color[0].image_id = 2; }, false},
        {"colour view mip",
         [](auto& t, auto&, auto&, uint64_t&) { t.color[0].request.view.range.base_level = 2; },
         false},
        // Writes off keep the attachment layout: the key, as the pass, stays the same...
        {"depth written", [](auto& t, auto&, auto&, uint64_t&) { t.depth.written = false; },
         true},
        {"depth sampled while written",
         [](auto& t, auto&, auto&, uint64_t&) { t.depth.sampled = true; }, true},
        // ...unless the draw samples the depth image, which then takes a read-only layout.
        {"depth sampled, not written",
         [](auto& t, auto&, auto&, uint64_t&) {
             // Both flags are needed to change the key. Either one alone keeps the attachment
             // layout, as the rows above show.
             t.depth.written = false;
             t.depth.sampled = true;
         },
         false},
        {"mask", [](auto&, auto& p, auto&, uint64_t&) { p.color_mask = 3; }, false},
        {"pipeline flags", [](auto&, auto& p, auto&, uint64_t&) { p.flags = 1; }, false},
        {"sample count", [](auto&, auto& p, auto&, uint64_t&) { p.sample_counts[0] = 1; }, false},
        {"generation", [](auto&, auto&, auto&, uint64_t& g) { g = 4; }, false},
        {"depth control", [](auto&, auto&, auto& r, uint64_t&) { r[DB_DEPTH_CONTROL] = 0; },
         false},
        {"stencil present",
         [](auto&, auto&, auto& r, uint64_t&) {
             r[DB_STENCIL_READ_BASE] = 1;
             r[DB_STENCIL_INFO] = 1;
         },
         false},
    };
    for (const Case& c : cases) {
        // Each row changes its own copies, so base and the remaining rows keep the original
        // inputs.
        RenderingTargets t = targets;
        TargetPipelineFacts p = pipeline;
        auto r = std::make_unique<AmdGpu::Liverpool::Regs>(*regs);
        uint64_t generation = 3;
        c.change(t, p, *r, generation);
        Vulkan::RenderTargetKey key;
        Vulkan::MakeRenderTargetKey(key, t, p, generation, *r);
        // Equality is checked in both senses, because a key that is too strict would split passes
        // and one that is too loose would merge different ones.
        EXPECT_EQ(Vulkan::RenderTargetKeyEqual(key, base), c.equal) << c.name;
    }
}

using RenderTargetsDeathTest = RenderTargetsTest;

// Reading a texture that is also a target is allowed, but a written binding of the same image is
// not, so the pass stops. GoogleTest runs suites whose name ends in DeathTest before the others.
TEST_F(RenderTargetsDeathTest, ImageBoundTwiceSecondWrittenThenTargetStops) {
    // This style starts the test binary again for the child instead of only forking, which avoids
    // trouble with threads already running. The lines above the check therefore run again in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Colour(0, ops.Add(1, 16, 16));
    // Bound as a sampled texture, then again by a written resource of the same draw.
    Vulkan::MarkTextureBound(ops.images[1].bind_state, false);
    // The second mark must keep the written use even though the image was already bound as
    // read-only.
    Vulkan::MarkTextureBound(ops.images[1].bind_state, true);
    EXPECT_EXIT(Begin(), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nHaving image both as storage and render target is "
                "unsupported");
}

// A depth attachment must cover a single mip level. Depth is given two, and the pass must stop
// instead of beginning with such a view.
TEST_F(RenderTargetsDeathTest, TwoMipDepthViewStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Depth(ops.Add(5, 16, 16), 2);
    EXPECT_EXIT(Begin(), ::testing::ExitedWithCode(23), "BeginRenderingFull.*Assertion Failed!");
}

} // namespace
