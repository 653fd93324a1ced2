// The windowless start that programs linking only the runtime get: a plain start is refused so
// that no game runs blind, and every bridge answers as if no window existed.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "gpu/shim/gpu_bridge.h"
#include "gpu/shim/gpu_start_headless.h"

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

// The one line each kind of start prints: it says what was built, and nothing else about the
// start contradicts it.
TEST(WindowlessStart, EachStartSaysWhatItBuiltInOneLine) {
    const struct {
        duskrend_gpu_start_kind kind;
        uint32_t sdk;
        uint32_t symbols;
        const char* line;
    } rows[] = {
        {duskrend_gpu_start_kind::windowed, 0x04508101, 1873,
         "GPU: window and Vulkan presenter ready; SDK 0x04508101, 1873 HLE symbols\n"},
        {duskrend_gpu_start_kind::headless_drawing, 0x07000000, 254,
         "GPU: headless start without a window or presenter; the rasterizer draws; SDK "
         "0x07000000, 254 HLE symbols\n"},
        {duskrend_gpu_start_kind::headless_not_drawing, 0, 12,
         "GPU: headless start without a window, presenter or rasterizer; nothing is drawn; SDK "
         "0x00000000, 12 HLE symbols\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(duskrend_gpu_start_line(row.kind, row.sdk, row.symbols), row.line);
    }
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
