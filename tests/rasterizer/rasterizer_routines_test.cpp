// The rasterizer's shared routines and construction switches, without a device.
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace {

using Vulkan::DepthStencilUsage;

// Exercises the rasterizer's free routines with hand-built registers, keys and records, so no
// Vulkan device is needed. Most tests walk a table of named cases and call one routine per row,
// with SCOPED_TRACE or a streamed value naming the row that failed. Routines that stop the process
// on bad input are run under EXPECT_EXIT, which checks exit code 23 and the text printed. The last
// test follows a viewport list through a store, a commit and a second store, because the dirty
// flag depends on that order.
constexpr uint32_t kDepthControl = 0xA200;
constexpr uint32_t kRenderControl = 0xA000;
constexpr uint32_t kStencilControl = 0xA10B;
constexpr uint32_t kStencilRefMask = 0xA10C;
constexpr uint32_t kStencilRefMaskBf = 0xA10D;

// One register setup and the usage it must give. The flags in expected are positional: in the
// table the first is set whenever another one is, the second follows a depth compare, the third
// depth writes, the fourth depth bounds and the fifth stencil work.
struct DepthCase {
    const char* name;
    bool depth;   // a depth surface is bound
    bool stencil; // a stencil surface is bound
    uint32_t depth_control;
    uint32_t render_override;
    uint32_t render_control;
    uint32_t stencil_control;
    uint32_t refmask_bf;
    DepthStencilUsage expected;
};

// Field helpers of DB_DEPTH_CONTROL.
constexpr uint32_t ZEnable = 1u << 1, ZWrite = 1u << 2, Bounds = 1u << 3, StencilOn = 1u << 0,
                   BackFace = 1u << 7;
// Places the compare function in bits 4 to 6, so ZFunc(7) is 0x70. The value is not masked: 8
// would spill into bit 7, which is BackFace.
constexpr uint32_t ZFunc(uint32_t f) {
    return f << 4;
}
// Bits 8 to 10 hold the front-face stencil function; FrontFunc(3) is 0x300.
constexpr uint32_t FrontFunc(uint32_t f) {
    return f << 8;
}
// Bits 20 to 22 hold the back-face stencil function; BackFunc(3) is 0x300000. It matters only in
// rows that also set BackFace.
constexpr uint32_t BackFunc(uint32_t f) {
    return f << 20;
}

// Decides from registers alone whether a draw needs the depth-stencil attachment and for what. A
// test that passes everything and writes nothing must count as no use, while the override bits can
// demand the attachment without any test.
TEST(RasterizerRoutines, DepthStencilUsage) {
    // Neighbouring rows differ by few bits, so a failure points at one condition. For example 0x72
    // (enable, function 7) needs nothing, and adding ZWrite gives 0x76, which needs the attachment
    // with compare and writes. Likewise the back-face operations in 0x3000 count with mask
    // 0xFF0000 and stop counting with mask 0.
    const DepthCase cases[] = {
        {"nothing bound", false, false, ZEnable | ZWrite | ZFunc(1), 0, 0, 0, 0, {}},
        {"always without writes", true, false, ZEnable | ZFunc(7), 0, 0, 0, 0, {}},
        {"less with writes", true, false, ZEnable | ZWrite | ZFunc(1), 0, 0, 0, 0,
         {true, true, true, false, false}},
        {"writes under always", true, false, ZEnable | ZWrite | ZFunc(7), 0, 0, 0, 0,
         {true, true, true, false, false}},
        {"compare off by bit 30", true, false, ZEnable | ZFunc(1) | (1u << 30), 0, 0, 0, 0, {}},
        {"bit 31 with a compare", true, false, ZEnable | ZFunc(1) | (1u << 30) | (1u << 31), 0, 0,
         0, 0, {true, true, false, false, false}},
        {"bit 31 with never", true, false, ZEnable | ZFunc(0) | (1u << 30) | (1u << 31), 0, 0, 0,
         0, {}},
        {"depth bounds only", true, false, Bounds, 0, 0, 0, 0, {true, false, false, true, false}},
        {"override 29+27 forces the attachment", true, false, ZFunc(7), (1u << 29) | (1u << 27),
         0, 0, 0, {true, false, false, false, false}},
        {"override 29 with render control bit 4", true, false, 0, 1u << 29, 1u << 4, 0, 0,
         {true, false, false, false, false}},
        {"override 29 with bits 19-20", true, false, 0, (1u << 29) | (1u << 19), 0, 0, 0,
         {true, false, false, false, false}},
        {"override 29 alone", true, false, 0, 1u << 29, 0, 0, 0, {}},
        {"override 27 without 29", true, false, 0, 1u << 27, 0, 0, 0, {}},
        {"stencil front compare", false, true, StencilOn | FrontFunc(3) | BackFunc(7), 0, 0, 0, 0,
         {true, false, false, false, true}},
        {"back-face work with back faces off", false, true,
         StencilOn | FrontFunc(7) | BackFunc(3), 0, 0, 0, 0, {}},
        {"back-face compare with back faces on", false, true,
         StencilOn | FrontFunc(7) | BackFunc(3) | BackFace, 0, 0, 0, 0,
         {true, false, false, false, true}},
        {"back-face writes with back faces on", false, true,
         StencilOn | FrontFunc(7) | BackFunc(7) | BackFace, 0, 0, 0x3000, 0xFF0000,
         {true, false, false, false, true}},
        {"back-face ops without a write mask", false, true,
         StencilOn | FrontFunc(7) | BackFunc(7) | BackFace, 0, 0, 0x3000, 0, {}},
        {"override 30+28 keeps stencil without a test", false, true, 0, (1u << 30) | (1u << 28), 0,
         0, 0, {true, false, false, false, false}},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh register file for each row keeps the bits of one case out of the next.
        AmdGpu::Liverpool::Regs regs{};
        using namespace Vulkan::PipelineRegs;
        // A bound surface is modelled by a non-zero read base together with a non-zero info word;
        // an unbound one leaves both as they were initialised.
        if (c.depth) {
            regs[DB_Z_READ_BASE] = 0x1000;
            regs[DB_Z_INFO] = 1;
        }
        if (c.stencil) {
            regs[DB_STENCIL_READ_BASE] = 0x2000;
            regs[DB_STENCIL_INFO] = 1;
        }
        regs[kDepthControl] = c.depth_control;
        regs[DB_RENDER_OVERRIDE] = c.render_override;
        regs[kRenderControl] = c.render_control;
        regs[kStencilControl] = c.stencil_control;
        regs[kStencilRefMaskBf] = c.refmask_bf;
        // Held at zero in each row, so the row that expects stencil writes can owe them only to
        // the back-face mask in refmask_bf.
        regs[kStencilRefMask] = 0;
        EXPECT_EQ(Vulkan::GetDepthStencilUsage(regs), c.expected);
    }
}

// The mask picks registers 1, 4 and 15. With the cursor at 2 their values land in slots 2, 3 and
// 4, packed without gaps, and the cursor ends at 2 + 3 = 5.
TEST(RasterizerRoutines, PushUdTakesSetBitsLowestFirst) {
    Shader::Info info{};
    // Entry i holds 10 + i, so a pushed value tells which register it was read from: 14 can only
    // be register 4.
    const std::vector<uint32_t> user_data = {10, 11, 12, 13, 14, 15, 16, 17,
                                             18, 19, 20, 21, 22, 23, 24, 25};
    info.user_data = user_data;
    info.ud_mask = (1u << 1) | (1u << 4) | (1u << 15);
    Shader::Backend::Bindings bindings{};
    // A non-zero start shows that slots are filled from the shared cursor and not from slot 0.
    bindings.user_data = 2;
    Shader::PushData push{};
    Vulkan::PushUd(info, bindings, push);
    EXPECT_EQ(bindings.user_data, 5u);
    EXPECT_EQ(push.ud_regs[2], 11u);
    EXPECT_EQ(push.ud_regs[3], 14u);
    EXPECT_EQ(push.ud_regs[4], 25u);
    // Slots below the cursor belong to whoever advanced it, so they must be left alone.
    EXPECT_EQ(push.ud_regs[0], 0u);
}

// Bit 3 is a legal register and bit 16 is one past the last legal one, so the message must name
// 16. EXPECT_EXIT runs the call in a child process, which keeps the exit from ending the whole
// test run.
TEST(RasterizerRoutinesDeathTest, PushUdStopsAtARegisterAbove15) {
    Shader::Info info{};
    info.ud_mask = (1u << 3) | (1u << 16);
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    EXPECT_EXIT(Vulkan::PushUd(info, bindings, push), testing::ExitedWithCode(23),
                "PushUd: user-data register 16");
}

// With 16 slots already used even a single further register has no room, and the call must stop
// rather than write past the slots.
TEST(RasterizerRoutinesDeathTest, PushUdStopsWhenTheSlotsAreFull) {
    Shader::Info info{};
    info.ud_mask = 1;
    Shader::Backend::Bindings bindings{};
    bindings.user_data = 16;
    Shader::PushData push{};
    EXPECT_EXIT(Vulkan::PushUd(info, bindings, push), testing::ExitedWithCode(23), "16 used");
}

// Tests both limits from each side: binding 39 and offset 255 are the largest accepted values, 40
// and 256 the first refused.
TEST(RasterizerRoutines, AddOffsetLimits) {
    Shader::PushData push{};
    Vulkan::AddOffset(push, 39, 255);
    Vulkan::AddOffset(push, 0, 0);
    EXPECT_EQ(push.buf_offsets[39], 255);
    struct Case {
        uint32_t binding, offset;
    };
    // Each pair breaks one limit and keeps the other value at 0, so a stop can be put down to that
    // limit.
    for (const Case c : {Case{40, 0}, Case{0, 256}}) {
        SCOPED_TRACE(testing::Message() << c.binding << " " << c.offset);
        EXPECT_EXIT(Vulkan::AddOffset(push, c.binding, c.offset), testing::ExitedWithCode(23),
                    "AddOffset");
    }
}

// Changes one field at a time on a copy of a default key and expects inequality. A field added to
// the key needs a row here, or a comparison that skips it goes unnoticed.
TEST(RasterizerRoutines, RenderTargetKeyEqualLooksAtEveryField) {
    const Vulkan::RenderTargetKey base{};
    using Change = void (*)(Vulkan::RenderTargetKey&);
    // The lambdas capture nothing, so they convert to plain function pointers. Array fields are
    // changed at differing indices (8, 2, 0, 7), which catches a comparison that looks at the
    // first element alone.
    const std::pair<const char*, Change> changes[] = {
        {"image id", [](Vulkan::RenderTargetKey& k) { k.image_ids[8] = 3; }},
        {"view", [](Vulkan::RenderTargetKey& k) { k.view_descriptions[2] = 1; }},
        {"written", [](Vulkan::RenderTargetKey& k) { k.written[0] = 1; }},
        {"colour mask", [](Vulkan::RenderTargetKey& k) { k.color_mask = 0xF; }},
        {"pipeline flags", [](Vulkan::RenderTargetKey& k) { k.pipeline_flags = 1; }},
        {"samples", [](Vulkan::RenderTargetKey& k) { k.sample_counts[7] = 4; }},
        {"generation", [](Vulkan::RenderTargetKey& k) { k.registration_generation = 9; }},
        {"depth control", [](Vulkan::RenderTargetKey& k) { k.db_depth_control = 2; }},
        {"depth present", [](Vulkan::RenderTargetKey& k) { k.depth_present = 1; }},
        {"stencil present", [](Vulkan::RenderTargetKey& k) { k.stencil_present = 1; }},
    };
    // Without this check a comparison that returned false for everything would pass the loop
    // below.
    EXPECT_TRUE(Vulkan::RenderTargetKeyEqual(base, base));
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Copying base again for each row keeps earlier changes from hiding a field that is not
        // compared.
        Vulkan::RenderTargetKey other = base;
        change(other);
        EXPECT_FALSE(Vulkan::RenderTargetKeyEqual(base, other));
    }
}

// Covers the text for an empty record, a filled one and one with out-of-range codes. The depth
// size is printed in brackets when it differs from the render area: 2048x1080 against 1920x1080
// shows it, equal sizes drop it.
TEST(RasterizerRoutines, DescribePassStateTexts) {
    Vulkan::PassRecord none{};
    Vulkan::PassRecord full{};
    full.color_samples = {4, 4, 1};
    full.depth_samples = 4;
    full.pipeline_samples = 4;
    full.sample_verdict = 1;
    full.per_sample_shading = 1;
    full.stencil_test = 1;
    full.stencil_clear = 1;
    full.depth_clear_source = 2;
    full.depth_layout = "DepthAttachmentOptimal";
    full.feedback_loop = 1;
    full.render_width = 1920;
    full.render_height = 1080;
    full.depth_width = 2048;
    full.depth_height = 1080;
    Vulkan::PassRecord same_extent = full;
    // Now equal to render_width, which removes the bracketed depth size from the text.
    same_extent.depth_width = 1920;
    // Codes without a name must still print: verdict 9 becomes "?" and clear source 7 falls back
    // to "none".
    same_extent.sample_verdict = 9;
    same_extent.depth_clear_source = 7;
    const std::pair<Vulkan::PassRecord, const char*> cases[] = {
        {none, "state samples c0 d0 r0 equal shading 0 | stencil t0 w0 c0 | zclear none | ds - "
               "| fb 0 | area 0x0"},
        {full, "state samples c4,4,1 d4 r4 mixed-amd shading 1 | stencil t1 w0 c1 | zclear htile "
               "| ds DepthAttachmentOptimal | fb 1 | area 1920x1080 (depth 2048x1080)"},
        {same_extent, "state samples c4,4,1 d4 r4 ? shading 1 | stencil t1 w0 c1 | zclear none "
                      "| ds DepthAttachmentOptimal | fb 1 | area 1920x1080"},
    };
    for (const auto& [pass, text] : cases) {
        EXPECT_EQ(Vulkan::DescribePassState(pass), text);
    }
}

// An explicit setting wins over the processor counts, and an empty or unset one falls back to
// them. Both decisions accept text that begins with 1, as "10" and "1x" show, and refuse "yes" or
// "true".
TEST(RasterizerRoutines, DrawPipeAndHelperDecisions) {
    struct Case {
        const char* value; // null: unset
        Vulkan::ProcessorCounts counts;
        bool pipe;
    };
    // The fallback turns on at 12 processors and stays off at 11. The affinity count is used when
    // it is not zero, so {11, 16} is off despite 16 hardware threads; {0, 16} uses the hardware
    // count and is on.
    const Case cases[] = {
        {"1", {2, 2}, true},         {"0", {32, 32}, false},    {"yes", {32, 32}, false},
        {"true", {32, 32}, false},   {"", {12, 12}, true},      {"", {8, 8}, false},
        {"", {11, 16}, false},       {nullptr, {11, 16}, false}, {nullptr, {0, 16}, true},
        {nullptr, {0, 11}, false},   {nullptr, {0, 0}, false},  {"10", {1, 1}, true},
        {nullptr, {12, 2}, true},    {nullptr, {8, 2}, false},
    };
    for (const Case& c : cases) {
        // A null value is replaced by a word here, since a null pointer must not be streamed as a
        // C string.
        SCOPED_TRACE(testing::Message() << (c.value ? c.value : "(unset)") << " affinity "
                                        << c.counts.affinity << " hardware " << c.counts.hardware);
        EXPECT_EQ(Vulkan::DecideDrawPipe(c.value, c.counts), c.pipe);
    }
    // No processor counts take part here, so an unset or empty value simply means off.
    const std::pair<const char*, bool> helper[] = {
        {nullptr, false}, {"", false}, {"y", false}, {"0", false}, {"1", true}, {"1x", true}};
    for (const auto& [value, on] : helper) {
        EXPECT_EQ(Vulkan::DecideTextureHelper(value), on) << (value ? value : "(unset)");
    }
}

TEST(RasterizerRoutines, ProcessorCountsAreRead) {
    const Vulkan::ProcessorCounts counts = Vulkan::ReadProcessorCounts();
    // The counts come from the machine running the test, so a lower bound is checked instead of an
    // exact number.
    EXPECT_GT(counts.affinity, 0u);
    EXPECT_LE(counts.affinity, std::max(counts.hardware, counts.affinity));
}

// An unchanged list leaves the viewports flag alone; a NaN never compares equal, so a list
// holding one is stored again every time.
TEST(RasterizerRoutines, SetViewportsStoresOnlyChangedLists) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two viewports differ only in maximum depth, 1 against 0.5, so the comparison has to
    // reach the last field to tell them apart.
    const vk::Viewport a{0, 0, 64, 32, 0, 1};
    const vk::Viewport b{0, 0, 64, 32, 0, 0.5f};
    const vk::Viewport with_nan{0, nan, 64, 32, 0, 1};
    struct Case {
        const char* name;
        std::vector<vk::Viewport> first, second;
        bool dirty_after_second;
    };
    const Case cases[] = {
        {"same list", {a, b}, {a, b}, false},
        {"one field differs", {a, b}, {a, a}, true},
        {"fewer viewports", {a, b}, {a}, true},
        {"a NaN is stored again", {with_nan}, {with_nan}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::DynamicState state;
        state.SetViewports(c.first);
        EXPECT_TRUE(state.IsDirty(Vulkan::DynamicState::Viewports));
        // Committing is what lowers the flag. Without it the check after the second store would
        // still see the flag raised by the first.
        state.Commit(vk::CommandBuffer{}, Vulkan::DynamicStateSupport{true, true, true});
        // Stops the test if the flag is still up, because the result of the second store would
        // then mean nothing.
        ASSERT_FALSE(state.IsDirty(Vulkan::DynamicState::Viewports));
        state.SetViewports(c.second);
        EXPECT_EQ(state.IsDirty(Vulkan::DynamicState::Viewports), c.dirty_after_second);
    }
}

} // namespace
