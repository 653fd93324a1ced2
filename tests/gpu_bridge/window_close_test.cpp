// The window thread's end of the process: a quit event (as a closed window gives) ends it with
// code 0 after the close hook and the saving of changed display settings.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <SDL2/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "tests/gpu_bridge/bridge_fixture.h"
#include "tests/support/temp_file.h"

namespace {

using BridgeTest::WindowBridgeTest;
using testing::HasSubstr;

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

enum class Close { QuitRequest, WindowClosed };

// The death test's child: asks for the quit (or closes the window as its close button does)
// and waits for the window thread to end the process; returning means it did not.
void QuitAndWaitForTheEnd(Close how = Close::QuitRequest) {
    if (how == Close::QuitRequest) {
        duskrend_gpu_request_quit();
    } else {
        SDL_Event close{};
        close.type = SDL_WINDOWEVENT;
        close.window.event = SDL_WINDOWEVENT_CLOSE;
        close.window.windowID = SDL_GetWindowID(duskrend_gpu_window()->GetSdlWindow());
        SDL_PushEvent(&close);
    }
    std::promise<void> never;
    never.get_future().wait_for(std::chrono::seconds(20));
}

void HookSaysItRan() {
    std::fputs("close hook ran\n", stderr);
}

// A hook that never returns: the window thread must not wait for it past its bound.
void HookThatHangs() {
    std::fputs("hanging hook\n", stderr);
    std::promise<void> never;
    never.get_future().wait();
}

class WindowCloseTest : public WindowBridgeTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A death test's child runs this again: it takes its parent's file from the environment.
        const char* inherited = std::getenv("DUSKREND_CONFIG");
        if (inherited != nullptr && *inherited != '\0') {
            path = inherited;
        } else {
            if (inherited != nullptr) {
                before = inherited;
            }
            settings = std::make_unique<TempFile>(std::vector<uint8_t>{}, ".ini");
            path = settings->path();
            setenv("DUSKREND_CONFIG", path.c_str(), 1);
        }
        LoadSettings();
        WindowBridgeTest::SetUp();
    }
    void TearDown() override {
        if (!settings) {
            return;
        }
        if (before) {
            setenv("DUSKREND_CONFIG", before->c_str(), 1);
        } else {
            unsetenv("DUSKREND_CONFIG");
        }
    }

    std::optional<std::string> before;
    std::unique_ptr<TempFile> settings;
    std::string path;
};

TEST_F(WindowCloseTest, QuitEndsTheProcessWithZeroAfterTheHookAndTheSettings) {
    struct Case {
        const char* name;
        bool exit_prompt_open;
        bool choice_open;
        Close how;
    };
    const Case cases[] = {
        {"nothing open", false, false, Close::QuitRequest},
        {"exit prompt open", true, false, Close::QuitRequest},
        {"save list open", false, true, Close::QuitRequest},
        {"window closed", false, false, Close::WindowClosed},
        {"window closed under the exit prompt", true, false, Close::WindowClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        const bool sharpening = GetSettingsStore().sharpening.load();
        EXPECT_EXIT(
            {
                duskrend_gpu_set_window_close_hook(HookSaysItRan);
                GetSettingsStore().sharpening.store(!sharpening);
                if (c.exit_prompt_open) {
                    duskrend_gpu_ask_exit();
                }
                if (c.choice_open) {
                    const char* const labels[] = {"New save"};
                    duskrend_gpu_choice_begin("Saves", labels, nullptr, 1, 0);
                }
                QuitAndWaitForTheEnd(c.how);
            },
            testing::ExitedWithCode(0), "close hook ran");
        EXPECT_THAT(ReadText(path),
                    HasSubstr(sharpening ? "sharpening=0" : "sharpening=1"));
    }
}

TEST_F(WindowCloseTest, UnchangedDisplaySettingsAreNotRewritten) {
    std::remove(path.c_str());
    EXPECT_EXIT(QuitAndWaitForTheEnd(), testing::ExitedWithCode(0), "");
    std::ifstream file(path);
    EXPECT_FALSE(file.is_open());
}

TEST_F(WindowCloseTest, AHangingHookDoesNotKeepTheProcessAlive) {
    EXPECT_EXIT(
        {
            duskrend_gpu_set_window_close_hook(HookThatHangs);
            QuitAndWaitForTheEnd();
        },
        testing::ExitedWithCode(0), "hanging hook");
}

TEST(WindowCloseHook, RunsWithinItsBound) {
    EXPECT_TRUE(duskrend_gpu_run_close_hook(nullptr, 0));
    EXPECT_TRUE(duskrend_gpu_run_close_hook([] {}, 10000));
    // Left waiting forever: the thread is detached and goes with the test process.
    static std::mutex gate;
    gate.lock();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(duskrend_gpu_run_close_hook([] { std::scoped_lock lock{gate}; }, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

} // namespace
