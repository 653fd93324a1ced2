// The pipeline cache's overlay hooks: reports reach the installed setters, counts too large for
// the overlay's 32-bit fields saturate instead of wrapping, and with no setters nothing is called.
#include <cstdint>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pipeline_cache/overlay_recorder.h"

namespace PipelineCacheTest {
namespace {

using OverlayRecorder::Call;
using OverlayRecorder::Setter;

TEST(PipelineOverlayHooks, ReportsReachTheInstalledSettersOnly) {
    constexpr uint64_t kHuge = (uint64_t{1} << 32) + 5;
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    OverlayRecorder::Start();
    Vulkan::ReportPrefetchProgress(2, 9);
    Vulkan::ReportWarmUpProgress(1, 3);
    Vulkan::ReportShaderCompiles(4, kHuge, 7);
    EXPECT_THAT(OverlayRecorder::TakeNotices(),
                testing::ElementsAre(Call{Setter::Compiles, 4, kMax, 7}));
    EXPECT_THAT(OverlayRecorder::TakeCalls(),
                testing::ElementsAre(Call{Setter::Prefetch, 2, 9}, Call{Setter::WarmUp, 1, 3}));
    // Disconnected (as headless): the reports go nowhere.
    Vulkan::ReportPrefetchProgress(5, 5);
    Vulkan::ReportShaderCompiles(1, 1, 1);
    EXPECT_TRUE(OverlayRecorder::TakeCalls().empty());
    EXPECT_TRUE(OverlayRecorder::TakeNotices().empty());
}

} // namespace
} // namespace PipelineCacheTest
