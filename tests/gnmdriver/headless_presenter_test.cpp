// The presenter seam's choice: a headless start goes through the installed headless factory, says
// so when none is installed, and a windowed start still reports the presenter as not built.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/pending_presenter.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;

AmdGpu::Liverpool* g_given = nullptr;

class RecordedOwner final : public G::PresenterOwner {};

std::unique_ptr<G::PresenterOwner> RecordingFactory(AmdGpu::Liverpool& liverpool) {
    g_given = &liverpool;
    return std::make_unique<RecordedOwner>();
}

TEST(HeadlessPresenter, TheSeamChoosesByTheSwitchAndTheFactory) {
    struct Case {
        const char* name;
        const char* headless; // null: unset
        G::HeadlessGpuFactory factory;
        bool owner;
        const char* line; // a log line that must appear; null: none
    };
    const Case cases[] = {
        {"headless with a factory", "1", RecordingFactory, true, "Headless start: device"},
        {"headless without a factory", "1", nullptr, false, "has no headless GPU side"},
        {"headless off with a factory", "0", RecordingFactory, true, "Windowed start: the "
                                                                     "rasterizer draws"},
        {"windowed with a factory", nullptr, RecordingFactory, true, "Windowed start: the "
                                                                     "rasterizer draws"},
        {"windowed without a factory", nullptr, nullptr, false, "Presenter is not built yet"},
    };
    AmdGpu::Liverpool liverpool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.headless ? setenv("DUSKREND_GPU_HEADLESS", c.headless, 1)
                   : unsetenv("DUSKREND_GPU_HEADLESS");
        G::SetHeadlessGpuFactory(c.factory);
        g_given = nullptr;
        TestSupport::GpuLogCapture capture("Lib.GnmDriver:info");
        const std::unique_ptr<G::PresenterOwner> owner = G::CreatePresenter(liverpool);
        EXPECT_EQ(owner != nullptr, c.owner);
        EXPECT_EQ(g_given, c.owner ? &liverpool : nullptr);
        std::string log;
        for (const auto& line : TestSupport::GpuLogCapture::Take()) {
            log += line.message + "\n";
        }
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
    G::SetHeadlessGpuFactory(nullptr);
    unsetenv("DUSKREND_GPU_HEADLESS");
}

} // namespace
