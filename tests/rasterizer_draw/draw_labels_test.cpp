// Passes that clear and passes that label: a fast clear of the colour target's metadata is the
// load-op clear of the next pass only, and with DUSKREND_VK_MARKERS on the game's and the
// rasterizer's labels land in the command buffer in order around the draws.
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/fresh_process.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

bool InRect(uint32_t px, uint32_t py, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return px >= x && px < x + w && py >= y && py < y + h;
}

// Pass 1 draws rectangle A over the pattern (and makes the target's CMASK known). The game then
// fast-clears the target by filling its CMASK; pass 2 starts with the clear colour everywhere
// and draws rectangle B. Pass 3 finds the clear consumed and keeps what pass 2 left, adding
// rectangle C.
TEST_F(DrawSceneTest, FastClearIsConsumedByTheNextPassOnly) {
    SceneState state;
    state.target.cmask = kTargetArea + 256 * 1024;
    state.target.clear_word0 = 0x80FF4020;
    const Pixel clear{0x20, 0x40, 0xFF, 0x80};
    PatternTarget(state.target);

    TestSupport::Pm4Writer pass1;
    BuiltinRectangle(pass1, state, 0, 0, 8, 8);
    Run(pass1);
    const auto first = [&](uint32_t x, uint32_t y) {
        return InRect(x, y, 0, 0, 8, 8) ? Pixel{0, 0, 0, 0} : PatternTexel(x, y);
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, first), 0u);

    TestSupport::Pm4Writer pass2;
    pass2.DmaData(2, 0, 0, state.target.cmask, 64);
    BuiltinRectangle(pass2, state, 16, 0, 8, 8);
    Run(pass2);
    EXPECT_EQ(rasterizer->FastClearMask(state.target.cmask) & 1, 0u) << "layer 0 consumed";
    const auto second = [&](uint32_t x, uint32_t y) {
        return InRect(x, y, 16, 0, 8, 8) ? Pixel{0, 0, 0, 0} : clear;
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, second), 0u);

    TestSupport::Pm4Writer pass3;
    BuiltinRectangle(pass3, state, 0, 16, 8, 8);
    Run(pass3);
    const auto third = [&](uint32_t x, uint32_t y) {
        return InRect(x, y, 16, 0, 8, 8) || InRect(x, y, 0, 16, 8, 8) ? Pixel{0, 0, 0, 0}
                                                                        : clear;
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, third), 0u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 3u);
}

// A draw packet with MODE 2 (eliminate fast clear) writes the pending clear colour into the
// whole target and consumes the clear; a second one finds nothing pending and changes nothing.
TEST_F(DrawSceneTest, FastClearEliminationWritesThePendingClearOnce) {
    SceneState state;
    state.target.cmask = kTargetArea + 256 * 1024;
    state.target.clear_word0 = 0x80FF4020;
    const Pixel clear{0x20, 0x40, 0xFF, 0x80};
    PatternTarget(state.target);
    const auto eliminate = [&](TestSupport::Pm4Writer& dcb) {
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR_CONTROL, {2u << 4 | 0xCCu << 16});
        DrawAuto(dcb, 3);
    };
    // No pass begins after the fill: only the elimination can write the clear colour.
    TestSupport::Pm4Writer first;
    BuiltinRectangle(first, state, 0, 0, 8, 8); // makes the CMASK known
    first.DmaData(2, 0, 0, state.target.cmask, 64);
    eliminate(first);
    Run(first);
    EXPECT_EQ(rasterizer->FastClearMask(state.target.cmask) & 1, 0u);
    const auto cleared = [&](uint32_t, uint32_t) { return clear; };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, cleared), 0u);

    TestSupport::Pm4Writer second;
    BuiltinRectangle(second, state, 16, 16, 8, 8);
    eliminate(second);
    Run(second);
    EXPECT_EQ(rasterizer->GetDrawEntryState().filtered, 2u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 2u);
    const auto expected = [&](uint32_t x, uint32_t y) {
        return InRect(x, y, 16, 16, 8, 8) ? Pixel{0, 0, 0, 0} : clear;
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
}

// The label and draw commands reaching command buffers, in the order they were recorded.
std::mutex label_mutex;
std::vector<std::string> label_log;
PFN_vkCmdBeginDebugUtilsLabelEXT real_begin = nullptr;
PFN_vkCmdEndDebugUtilsLabelEXT real_end = nullptr;
PFN_vkCmdInsertDebugUtilsLabelEXT real_insert = nullptr;
PFN_vkCmdDraw real_draw = nullptr;

void Log(std::string entry) {
    std::scoped_lock lock{label_mutex};
    // The rasterizer's own labels name the packet's address: keep only its name.
    label_log.push_back(std::regex_replace(entry, std::regex("gfx:0x[0-9a-f]+:"), "gfx:"));
}
VKAPI_ATTR void VKAPI_CALL LoggedBegin(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    Log(std::string("begin ") + label->pLabelName);
    real_begin(cmd, label);
}
VKAPI_ATTR void VKAPI_CALL LoggedEnd(VkCommandBuffer cmd) {
    Log("end");
    real_end(cmd);
}
VKAPI_ATTR void VKAPI_CALL LoggedInsert(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    Log(std::string("insert ") + label->pLabelName);
    real_insert(cmd, label);
}
VKAPI_ATTR void VKAPI_CALL LoggedDraw(VkCommandBuffer cmd, uint32_t vertices, uint32_t instances,
                                      uint32_t first, uint32_t first_instance) {
    Log("draw " + std::to_string(vertices));
    real_draw(cmd, vertices, instances, first, first_instance);
}

// The marker switch is read once per process: the test runs in a fresh one.
class MarkerSceneTest : public DrawSceneTest {
protected:
    void SetUpOnLavapipe() override {
        if (TestSupport::InFreshProcess()) {
            setenv("DUSKREND_VK_MARKERS", "1", 1);
        }
        DrawSceneTest::SetUpOnLavapipe();
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        real_begin = std::exchange(d.vkCmdBeginDebugUtilsLabelEXT, &LoggedBegin);
        real_end = std::exchange(d.vkCmdEndDebugUtilsLabelEXT, &LoggedEnd);
        real_insert = std::exchange(d.vkCmdInsertDebugUtilsLabelEXT, &LoggedInsert);
        real_draw = std::exchange(d.vkCmdDraw, &LoggedDraw);
    }
    void TearDownOnLavapipe() override {
        DrawSceneTest::TearDownOnLavapipe();
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        if (real_begin != nullptr) {
            d.vkCmdBeginDebugUtilsLabelEXT = real_begin;
            d.vkCmdEndDebugUtilsLabelEXT = real_end;
            d.vkCmdInsertDebugUtilsLabelEXT = real_insert;
            d.vkCmdDraw = real_draw;
        }
        unsetenv("DUSKREND_VK_MARKERS");
    }
};

template <typename Build>
void AppendMarker(TestSupport::Pm4Writer& dcb, const char* text, uint32_t extra, Build&& build) {
    const size_t length = std::strlen(text);
    const auto count = static_cast<uint32_t>(((length + 8 + extra) >> 2) +
                                             2 * ((length + 12 + extra) >> 3));
    AppendBuilt(dcb, count + 2, build);
}

TEST_F(MarkerSceneTest, LabelsLandInOrderAroundTheDraws) {
    RunInFreshProcess([&] {
        ASSERT_TRUE(rasterizer->DebugMarkersEnabled());
        SceneState state;
        TestSupport::Pm4Writer dcb;
        AppendMarker(dcb, "Frame", 0, [](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmInsertPushMarker(cmd, size, "Frame");
        });
        BuiltinRectangle(dcb, state, 0, 0, 16, 16);
        AppendMarker(dcb, "Between", 4, [](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmInsertPushColorMarker(cmd, size, "Between", 0x80FF0000);
        });
        BuiltinRectangle(dcb, state, 16, 16, 16, 16);
        AppendBuilt(dcb, 6, [](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmInsertPopMarker(cmd, size);
        });
        Run(dcb);
        std::scoped_lock lock{label_mutex};
        EXPECT_THAT(label_log,
                    testing::ElementsAre("begin Frame", "begin gfx:DrawIndexAuto", "draw 4", "end",
                                         "insert Between", "begin gfx:DrawIndexAuto", "draw 4",
                                         "end", "end"));
    });
}

} // namespace
} // namespace DrawScenes
