// The windowless start that programs linking only the runtime get: a plain start is refused so
// that no game runs blind, and every bridge answers as if no window existed.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "gpu/shim/gpu_bridge.h"

namespace {

TEST(WindowlessStart, APlainStartIsRefused) {
    for (const char* value : {"", "0", "no"}) {
        SCOPED_TRACE(value);
        setenv("DUSKREND_GPU_HEADLESS", value, 1);
        duskrend_gpu_start_params params{};
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(duskrend_gpu_start(&params), 1);
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "GPU: this build has no window or Vulkan presenter; start with --cpu-only\n");
    }
    unsetenv("DUSKREND_GPU_HEADLESS");
}

TEST(WindowlessStart, BridgesAnswerAsWithoutAWindow) {
    const char* const labels[] = {"New save"};
    EXPECT_EQ(duskrend_gpu_choice_begin("Saves", labels, nullptr, 1, 0), 0);
    EXPECT_EQ(duskrend_gpu_choice_result(), -2);
    EXPECT_EQ(duskrend_gpu_text_input_begin("Kim", "Name"), 0);
    char text[4] = {'x'};
    EXPECT_EQ(duskrend_gpu_text_input_status(text, sizeof(text)), 2);
    EXPECT_EQ(text[0], 'x');
    duskrend_gpu_request_quit();
    duskrend_gpu_choice_cancel();
    EXPECT_FALSE(duskrend_gpu_overlay_modal());
    EXPECT_EQ(Libraries::VideoOut::GetFlipCounter(), 0u);
}

} // namespace
