// The GPU side's choice: a headless start goes through the headless factory, any other through the
// windowed one (the presenter with its rasterizer); a missing factory is said, and nothing built.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver_gpu_side.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;

// Set by whichever factory runs and cleared before each case, so a null after CreatePresenter
// shows that no factory was called.
AmdGpu::Liverpool* g_given = nullptr;

// Adds nothing to its base: the cases need a non-null owner to look at, not a working presenter.
class RecordedOwner final : public G::PresenterOwner {};

std::string g_called;

// Notes the instance it was given and its own tag, so that a case can tell this call from one to
// WindowedFactory.
std::unique_ptr<G::PresenterOwner> HeadlessFactory(AmdGpu::Liverpool& liverpool) {
    g_given = &liverpool;
    g_called = "headless";
    return std::make_unique<RecordedOwner>();
}

std::unique_ptr<G::PresenterOwner> WindowedFactory(AmdGpu::Liverpool& liverpool) {
    g_given = &liverpool;
    g_called = "windowed";
    return std::make_unique<RecordedOwner>();
}

TEST(HeadlessPresenter, TheStartChoosesByTheSwitchAndTheFactories) {
    struct Case {
        const char* name;
        const char* headless; // null: unset
        G::GpuSideFactory headless_factory;
        G::GpuSideFactory windowed_factory;
        const char* called; // which factory built the owner; "" for none
        const char* line; // a log line that must appear; null: none
    };
    // The second and last rows register just the factory of the other kind and expect no owner, so
    // one kind must not stand in for the other. The "0" row expects the same as an unset variable:
    // its value counts, not its mere presence.
    const Case cases[] = {
        {"headless with both factories", "1", HeadlessFactory, WindowedFactory, "headless",
         "Headless start: device"},
        {"headless with only the windowed factory", "1", nullptr, WindowedFactory, "",
         "has no headless GPU side"},
        {"headless off", "0", HeadlessFactory, WindowedFactory, "windowed",
         "Windowed start: the presenter and its rasterizer"},
        {"windowed with both factories", nullptr, HeadlessFactory, WindowedFactory, "windowed",
         "Windowed start: the presenter and its rasterizer"},
        {"windowed with only the headless factory", nullptr, HeadlessFactory, nullptr, "",
         "has no windowed GPU side"},
    };
    AmdGpu::Liverpool liverpool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null row removes the variable, because the value set by the row before would otherwise
        // still be in the environment.
        c.headless ? setenv("DUSKREND_GPU_HEADLESS", c.headless, 1)
                   : unsetenv("DUSKREND_GPU_HEADLESS");
        G::SetHeadlessGpuFactory(c.headless_factory);
        G::SetWindowedGpuFactory(c.windowed_factory);
        g_given = nullptr;
        g_called.clear();
        TestSupport::GpuLogCapture capture("Lib.GnmDriver:info");
        const std::unique_ptr<G::PresenterOwner> owner = G::CreatePresenter(liverpool);
        // An empty name stands for a start that builds nothing: the owner, the recorded pointer
        // and the tag must then all be empty.
        const bool built = c.called[0] != '\0';
        EXPECT_EQ(owner != nullptr, built);
        EXPECT_EQ(g_given, built ? &liverpool : nullptr);
        EXPECT_EQ(g_called, c.called);
        std::string log;
        for (const auto& line : TestSupport::GpuLogCapture::Take()) {
            log += line.message + "\n";
        }
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
    // The factories and the variable outlive this test, so they are cleared for whatever runs
    // later in the same process.
    G::SetHeadlessGpuFactory(nullptr);
    G::SetWindowedGpuFactory(nullptr);
    unsetenv("DUSKREND_GPU_HEADLESS");
}

} // namespace
