// RegisterLib in this process with a fake presenter: its steps in their order, the SDK version,
// the copy space, the GpuIdle handler and the order in which the GPU objects go at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/platform/interrupt_table.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;
using Platform::InterruptId;
using TestSupport::GpuLogCapture;

// What the module held when the presenter was made, and when it went.
struct PresenterSeen {
    bool made = false;
    bool given_the_module_processor = false;
    uint32_t sdk_version_then = 0;
    uint32_t records_then = 0;
    size_t log_lines_then = 0;
    bool gone = false;
    bool processor_emptied_when_gone = false;
    bool processor_stopped_when_gone = false;
};
PresenterSeen g_seen;

class FakePresenter : public G::PresenterOwner {
public:
    explicit FakePresenter(std::stop_token stop_) : stop{std::move(stop_)} {}
    ~FakePresenter() override {
        g_seen.gone = true;
        g_seen.processor_emptied_when_gone = G::command_processor == nullptr;
        g_seen.processor_stopped_when_gone = stop.stop_requested();
        if (g_seen.processor_emptied_when_gone && g_seen.processor_stopped_when_gone) {
            std::fputs("presenter gone after the command-processor thread\n", stderr);
        }
    }

private:
    std::stop_token stop;
};

std::unique_ptr<G::PresenterOwner> MakeFakePresenter(AmdGpu::Liverpool& liverpool) {
    g_seen.made = true;
    g_seen.given_the_module_processor = G::command_processor.get() == &liverpool;
    g_seen.sdk_version_then = G::game_sdk_version;
    g_seen.records_then = duskrend_gpu_hle_symbol_count();
    g_seen.log_lines_then = GpuLogCapture::Take().size();
    return std::make_unique<FakePresenter>(liverpool.StopToken());
}

int32_t g_query_result = 0;
uint32_t g_query_version = 0;

int32_t FakeSdkQuery(uint32_t* out) {
    *out = g_query_version; // written also when failing: a failure must not use it
    return g_query_result;
}

class GnmRegisterLib : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        hle_registry_reset_for_testing();
        unsetenv("DUSKREND_COPY_GPU_BUFFERS");
        g_seen = {};
        g_query_result = 0;
        g_query_version = 0x04508001;
        G::SetPresenterFactoryForTesting(MakeFakePresenter);
        G::SetSdkVersionQueryForTesting(FakeSdkQuery);
        G::SetGameSdkVersionForTesting(0x77);
    }
    void TearDown() override {
        Release();
        G::SetPresenterFactoryForTesting(nullptr);
        G::SetSdkVersionQueryForTesting(nullptr);
        G::SetGameSdkVersionForTesting(0);
        G::retire_pending = false;
        unsetenv("DUSKREND_COPY_GPU_BUFFERS");
    }

    // What the process's exit does, and what a second registration in this process needs.
    static void Release() {
        G::ReleaseGpuObjects();
        Platform::InterruptTable::Instance().Unregister(InterruptId::GpuIdle, nullptr);
        hle_registry_reset_for_testing();
    }

    // Whether a handler without owner holds GpuIdle: the table refuses a second one.
    static bool GpuIdleHandlerRegistered() {
        auto& table = Platform::InterruptTable::Instance();
        if (table.TryRegister(InterruptId::GpuIdle, [](InterruptId) {}, nullptr)) {
            table.Unregister(InterruptId::GpuIdle, nullptr);
            return false;
        }
        return true;
    }
};

TEST_F(GnmRegisterLib, StepsRunInOrder) {
    const struct {
        const char* filter;
        bool initializing_line;
    } rows[] = {{"Lib.GnmDriver:info", true}, {"Lib.GnmDriver:warning", false}, {nullptr, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filter ? row.filter : "default threshold");
        GpuLogCapture capture(row.filter);
        g_seen = {};
        G::SetGameSdkVersionForTesting(0x77);
        ASSERT_FALSE(GpuIdleHandlerRegistered());
        G::RegisterLib(nullptr);

        // 1: the log line, before anything is made.
        EXPECT_EQ(g_seen.log_lines_then, row.initializing_line ? 1u : 0u);
        // 2, 3: the command processor, then the presenter made for it.
        ASSERT_NE(G::command_processor, nullptr);
        EXPECT_TRUE(g_seen.made);
        EXPECT_TRUE(g_seen.given_the_module_processor);
        EXPECT_NE(G::frame_presenter, nullptr);
        // 4: the SDK version after the presenter.
        EXPECT_EQ(g_seen.sdk_version_then, 0x77u);
        EXPECT_EQ(G::game_sdk_version, 0x04508001u);
        // 6, 7: GpuIdle and the export records after it.
        EXPECT_EQ(g_seen.records_then, 0u);
        EXPECT_TRUE(GpuIdleHandlerRegistered());
        EXPECT_EQ(duskrend_gpu_hle_symbol_count(), 254u);
        Release();
    }
}

TEST_F(GnmRegisterLib, InitializingLineAsWritten) {
    GpuLogCapture capture("Lib.GnmDriver:info");
    G::SetPresenterFactoryForTesting([](AmdGpu::Liverpool& liverpool) {
        return std::unique_ptr<G::PresenterOwner>(new FakePresenter(liverpool.StopToken()));
    });
    G::RegisterLib(nullptr);
    const auto lines = GpuLogCapture::Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].log_class, "Lib.GnmDriver");
    EXPECT_EQ(lines[0].level, GpuLogLevel::Info);
    EXPECT_EQ(lines[0].function, "RegisterLib");
    EXPECT_EQ(lines[0].message, "Initializing presenter");
}

TEST_F(GnmRegisterLib, SdkVersionFromTheQueryOrZero) {
    g_query_result = static_cast<int32_t>(0x80020016);
    G::RegisterLib(nullptr);
    EXPECT_EQ(G::game_sdk_version, 0u);
    Release();

    // The runtime's own query answers what the GPU start stored.
    G::SetSdkVersionQueryForTesting(nullptr);
    duskrend_gpu_start_params params{};
    params.sdk_version = 0x05008001;
    duskrend_gpu_store_game_info(&params);
    G::RegisterLib(nullptr);
    EXPECT_EQ(G::game_sdk_version, 0x05008001u);
}

TEST_F(GnmRegisterLib, CopySpaceOnlyWhenTheSwitchIsOn) {
    const struct {
        const char* value; // null: unset
        bool reserved;
    } rows[] = {{nullptr, false}, {"1", true}, {"t", true}, {"y", true}, {"yes", true},
                {"0", false},     {"n", false}, {"T", false}, {"", false}, {"on", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value != nullptr) {
            setenv("DUSKREND_COPY_GPU_BUFFERS", row.value, 1);
        } else {
            unsetenv("DUSKREND_COPY_GPU_BUFFERS");
        }
        G::RegisterLib(nullptr);
        const auto& queue = G::command_processor->task_queues[0];
        for (const std::vector<uint32_t>* store : {&queue.dcb_copy, &queue.ccb_copy}) {
            if (row.reserved) {
                EXPECT_GE(store->capacity() * sizeof(uint32_t), 2u << 20);
            } else {
                EXPECT_EQ(store->capacity(), 0u);
            }
        }
        Release();
    }
}

TEST_F(GnmRegisterLib, GpuIdleClearsTheRetireFlagAndWakesItsWaiters) {
    G::RegisterLib(nullptr);

    // Signalled while nobody waits and while the flag is already clear.
    G::retire_pending = true;
    Platform::InterruptTable::Instance().Signal(InterruptId::GpuIdle);
    EXPECT_FALSE(G::retire_pending);
    Platform::InterruptTable::Instance().Signal(InterruptId::GpuIdle);
    EXPECT_FALSE(G::retire_pending);

    // Two waiters, both asleep on the condition before the signal.
    G::retire_pending = true;
    int waiting = 0;
    auto wait = [&] {
        std::unique_lock lock{G::retire_mutex};
        ++waiting;
        G::retire_condition.wait(lock, [] { return !G::retire_pending; });
    };
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(std::async(std::launch::async, wait));
    }
    for (bool both = false; !both;) {
        std::this_thread::yield();
        std::scoped_lock lock{G::retire_mutex};
        both = waiting == 2;
    }
    // Raised by the command processor at the end of the pass a submit-done asks for.
    G::command_processor->NotifySubmitDone();
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_FALSE(G::retire_pending);
}

TEST_F(GnmRegisterLib, TheCommandProcessorGoesBeforeThePresenter) {
    G::RegisterLib(nullptr);
    G::ReleaseGpuObjects();
    EXPECT_TRUE(g_seen.gone);
    EXPECT_TRUE(g_seen.processor_emptied_when_gone);
    EXPECT_TRUE(g_seen.processor_stopped_when_gone);
    EXPECT_EQ(G::frame_presenter, nullptr);
    // A second release finds both empty.
    G::ReleaseGpuObjects();
}

TEST_F(GnmRegisterLib, AtProcessExitTheCommandProcessorGoesFirst) {
    EXPECT_EXIT(
        {
            G::RegisterLib(nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "presenter gone after the command-processor thread");
}

} // namespace
