// The draw entry on lavapipe: draw packets reaching Rasterizer::Draw on the command-processor
// thread, special passes consuming them, draws without a pipeline dropped, and the frame counter.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu_services/memory_manager.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace {

// Index into the register array. DrawWith stores a row's primitive type here just before the draw.
constexpr uint32_t kEntryPrimType = 0xC242;

// Owns a command processor and a rasterizer attached to it, so that draws run on the thread they
// run on in the emulator. The base fixture supplies the instance, scheduler and runtime, which
// both setup and teardown have to respect in their order.
class DrawEntryTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        // Created first because the rasterizer is handed a plain pointer to it and does not share
        // ownership.
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool.get(), std::move(options));
    }
    void TearDownOnLavapipe() override {
        // The rasterizer refers to the command processor, the scheduler and the runtime, so it is
        // destroyed before any of them.
        rasterizer.reset();
        liverpool->AttachRasterizer(nullptr);
        liverpool.reset();
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
    }
    // One draw packet's registers, then Draw on the command-processor thread.
    void DrawWith(uint32_t mode, uint32_t prim) {
        // The lambda captures mode and prim by reference and the test reads the counters right
        // after DrawWith returns, so the command has to be finished by then.
        liverpool->SendCommand(
            [&] {
                // The mode sits from bit 4 upwards and the assignment zeroes the other bits: mode
                // 5 is written as 0x50.
                liverpool->regs[AmdGpu::Reg::CB_COLOR_CONTROL] = mode << 4;
                liverpool->regs[kEntryPrimType] = prim;
                rasterizer->Draw(false, 0, nullptr);
            },
            true);
    }

    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

TEST_F(DrawEntryTest, SpecialPassesConsumeAndPipelinelessDrawsDrop) {
    // mode and prim are what the packet sets; filtered and dropped are the totals expected once it
    // has run. The first four rows raise filtered from 1 to 4, the last two raise dropped to 1 and
    // 2, so each packet ends up in exactly one of the two.
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t prim;
        uint64_t filtered;
        uint64_t dropped;
    };
    // Cumulative counts after each packet.
    const Case cases[] = {
        {"FMask decompress", 5, 4, 1, 0}, {"primitive none", 1, 0, 2, 0},
        {"resolve", 3, 4, 3, 0},          {"eliminate fast clear", 2, 4, 4, 0},
        {"no shaders bound", 1, 4, 4, 1}, {"MODE 4 draws", 4, 4, 4, 2},
    };
    // The draw count is static and not tied to this rasterizer, so only the difference is
    // compared.
    const uint64_t draws_before = Vulkan::Rasterizer::DrawCount();
    for (const Case& c : cases) {
        DrawWith(c.mode, c.prim);
        const Vulkan::DrawEntryState& state = rasterizer->GetDrawEntryState();
        EXPECT_EQ(state.filtered, c.filtered) << c.name;
        EXPECT_EQ(state.dropped, c.dropped) << c.name;
        EXPECT_EQ(state.recorded, 0u) << c.name;
    }
    // Draw counts at entry, whatever becomes of the packet: six packets give six, although none of
    // them was recorded.
    EXPECT_EQ(Vulkan::Rasterizer::DrawCount() - draws_before, std::size(cases));
}

TEST_F(DrawEntryTest, FrameStartAdvancesTheCounterTheRecencyTestReads) {
    AmdGpu::Liverpool::Regs& regs = liverpool->regs;
    regs[AmdGpu::Reg::CB_COLOR0_BASE] = 0x1000;
    regs[AmdGpu::Reg::CB_COLOR0_BASE + 4] = 10 << 2;
    const uint64_t frame = Vulkan::Rasterizer::CurrentFrame();
    EXPECT_TRUE(rasterizer->TargetsNewThisFrame());
    // Asked twice on purpose: the question itself must not turn the target into an old one within
    // the same frame.
    EXPECT_TRUE(rasterizer->TargetsNewThisFrame());
    rasterizer->OnFrameStart();
    EXPECT_EQ(Vulkan::Rasterizer::CurrentFrame(), frame + 1);
    // The registers have not changed, only the frame has, so the same target now counts as seen
    // before.
    EXPECT_FALSE(rasterizer->TargetsNewThisFrame());
}

// The buffer report's reuse histogram measures distances in the frames the rasterizer starts; the
// process's report reads the same counter.
TEST_F(DrawEntryTest, FrameStartAdvancesTheCounterTheBufferReportReads) {
    EXPECT_EQ(VideoCore::ProcessBufferStats().Hooks().frame, &Vulkan::CurrentFrameCounter);
    // Static variables can be used by lambdas that capture nothing, and such lambdas convert to
    // the plain function pointers the hooks take.
    static int64_t now = 0;
    static std::string out;
    VideoCore::BufferStats stats(VideoCore::BufferStatsHooks{
        [] { return now; }, Vulkan::CurrentFrameCounter, [] { return uint64_t{0}; },
        [] { return uint64_t{0}; }, [](const std::string& line) { out += line; }});
    constexpr uint64_t kHotPage = 0x1040300000ull;
    // The first use of the page. Three frame starts follow before its second use, so the reuse
    // distance is 3 and falls into the third bin, the single 1 in "0 0 1 0 0 0 0".
    stats.OnObtain(kHotPage, 16);
    rasterizer->OnFrameStart();
    rasterizer->OnFrameStart();
    rasterizer->OnFrameStart();
    EXPECT_EQ(Vulkan::CurrentFrameCounter(), Vulkan::Rasterizer::CurrentFrame());
    stats.OnObtain(kHotPage, 16);
    now = 10'000'000'000;
    // Two calls have been made above and the loop adds 4094, so its last one is call number 4096,
    // by which the report must have been written. These calls pass size 0 and leave no trace in
    // the histogram.
    for (int call = 2; call < 4096; ++call) {
        stats.OnObtain(0x20000000, 0);
    }
    EXPECT_NE(out.find("(1,2,3,4,5-8,9-16,17+): 0 0 1 0 0 0 0\n"), std::string::npos) << out;
}

} // namespace
