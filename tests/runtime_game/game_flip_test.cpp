// The work at every flip on the engine's frame clock, and the camera routine, over host-made
// stand-ins for the game's objects.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/game/game_build.h"
#include "runtime/game/game_patch_state.h"
#include "runtime/game/game_patches.h"
#include "runtime/settings/settings_store.h"
#include "tests/common/temp_folder.h"

namespace {

constexpr char kFlipDigest[] = "5555555555555555555555555555555555555555555555555555555555555555";

struct Clock {
    const uint64_t* methods;
    float target;  // byte 8
};
static_assert(offsetof(Clock, target) == 8);

int g_rate_calls = 0;

void SetRate(uint64_t clock, float rate) {
    ++g_rate_calls;
    reinterpret_cast<Clock*>(clock)->target = rate;
}

uint64_t g_clock_slot = 0;
uint64_t g_methods[6] = {};

// The selected build for a fake image base placed so that SetRate lies 5 MiB into "the image"
// and the clock slot and method table are where the build says.
class FrameClock : public ::testing::Test {
protected:
    void SetUp() override {
        reset_game_patches_for_test();
        g_rate_calls = 0;
        base_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&SetRate) - 0x500000);
        build_.digest = kFlipDigest;
        build_.version_label = "99.99";
        build_.clock_pointer = Offset(&g_clock_slot);
        build_.clock_table_start = Offset(g_methods);
        build_.clock_table_end = build_.clock_table_start + sizeof(g_methods);
        build_.clock_method_limit = 0x600000;
        g_methods[3] = reinterpret_cast<uint64_t>(&SetRate);
        clock_.methods = g_methods;
        g_clock_slot = 0;
        set_known_game_builds_for_test({&build_, 1});
        std::ofstream(folder_.path() / "analysis.json") << "{\"source_sha256\": \"" << kFlipDigest << "\"}";
        testing::internal::CaptureStdout();
        identify_game_build("", "", "", (folder_.path() / "boot.bin").c_str());
        testing::internal::GetCapturedStdout();
        set_game_image_base(base_);
        SetFrameRate(60);
    }
    void TearDown() override {
        SetFrameRate(60);
        set_known_game_builds_for_test({});
        reset_game_patches_for_test();
    }

    // Offsets from the fake base wrap around like the game-patch code's own.
    uint64_t Offset(const void* address) const {
        return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
    }

    std::string Flip() {
        testing::internal::CaptureStdout();
        game_patches_on_flip();
        return testing::internal::GetCapturedStdout();
    }

    TempFolder folder_;
    KnownBuild build_{};
    uint8_t* base_ = nullptr;
    Clock clock_{};
};

TEST_F(FrameClock, FoundThenSetToTheChosenRate) {
    EXPECT_EQ(Flip(), "");  // no clock yet
    g_clock_slot = reinterpret_cast<uint64_t>(&clock_);
    clock_.target = 0.5f;  // not started: looked at again
    EXPECT_EQ(Flip(), "");
    EXPECT_EQ(game_patch_state().clock_status, 0);
    clock_.target = 30.0f;
    SetFrameRate(120);
    EXPECT_EQ(Flip(), "Frame rate: engine clock found (game's target 30 FPS)\n"
                      "Frame rate: 120 FPS (settings.ini frame_rate)\n");
    EXPECT_EQ(g_rate_calls, 1);
    EXPECT_EQ(clock_.target, 120.0f);
    EXPECT_EQ(Flip(), "");
    EXPECT_EQ(g_rate_calls, 1);
    SetFrameRate(60);
    EXPECT_EQ(Flip(), "Frame rate: 60 FPS (settings.ini frame_rate)\n");
    EXPECT_EQ(clock_.target, 60.0f);
}

TEST_F(FrameClock, AClockNotWhereExpectedKeepsTheGamesRate) {
    struct Case {
        const char* name;
        float target;
        int64_t table_shift;   // method table moved by this many bytes
        uint64_t method_limit;
    };
    const Case cases[] = {
        {"target 45", 45.0f, 0, 0x600000},
        {"target 61", 61.0f, 0, 0x600000},
        {"table before its range", 60.0f, -8, 0x600000},
        {"table past its range", 60.0f, int64_t{sizeof(g_methods)}, 0x600000},
        {"rate method past its limit", 60.0f, 0, 0x500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        build_.clock_method_limit = c.method_limit;
        // The shifted table reads the same entry: the method array sits inside a larger one.
        static uint64_t shifted[16];
        const uint64_t* table = g_methods;
        if (c.table_shift != 0) {
            shifted[8 + c.table_shift / 8 + 3] = reinterpret_cast<uint64_t>(&SetRate);
            table = shifted + 8 + c.table_shift / 8;
            build_.clock_table_start = Offset(shifted + 8);
            build_.clock_table_end = build_.clock_table_start + sizeof(g_methods);
        }
        clock_.methods = table;
        clock_.target = c.target;
        g_clock_slot = reinterpret_cast<uint64_t>(&clock_);
        char expected[256];
        std::snprintf(expected, sizeof(expected),
                      "Frame rate: the engine's frame clock is not where eboot 99.99 has it (vtable "
                      "+%#zx, target %.2f); the game keeps its own 30 FPS\n",
                      static_cast<size_t>(Offset(table)), c.target);
        EXPECT_EQ(Flip(), expected);
        EXPECT_EQ(GetFrameRate(), 30);
        EXPECT_EQ(Flip(), "");  // never looked at again
        EXPECT_EQ(g_rate_calls, 0);
        TearDown();
    }
}

TEST(CameraProjection, OnlyTheMainViewsCameraChanges) {
    reset_game_patches_for_test();
    GamePatchState& state = game_patch_state();
    state.render_size_key = uint64_t{1920} | uint64_t{1440} << 32;
    state.inverse_aspect_factor = 1.0f / 0.75f;
    struct Case {
        const char* name;
        float a, b;
        bool main_view;
        bool changed;
    };
    const Case cases[] = {
        {"main view", 0.9f, 1.7777778f, true, true},
        {"another view", 0.9f, 1.7777778f, false, false},
        {"field of view too wide", 3.1f, 1.7777778f, true, false},
        {"field of view 0", 0.0f, 1.7777778f, true, false},
        {"b not positive", 0.9f, 0.0f, true, false},
        {"b not a number", 0.9f, std::nanf(""), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t frame[10] = {};
        frame[0] = c.main_view ? state.render_size_key : state.render_size_key + 1;
        const uint64_t frame_pointer = reinterpret_cast<uint64_t>(&frame[0]) + 0x48;
        float values[4] = {c.a, c.b, 3.0f, 4.0f};
        adjust_camera_projection(values, frame_pointer);
        const float k = 1.0f / 0.75f;
        const float b_new = c.b / k;
        const float a_new = 2.0f * std::atan(std::tan(c.a / 2.0f) / std::sqrt(1.0f + c.b) * k *
                                             std::sqrt(1.0f + b_new));
        if (c.changed) {
            EXPECT_FLOAT_EQ(values[0], a_new);
            EXPECT_FLOAT_EQ(values[1], b_new);
            EXPECT_GT(values[0], c.a);  // taller view
        } else {
            EXPECT_EQ(std::memcmp(&values[0], &c.a, 4), 0);
            EXPECT_EQ(std::memcmp(&values[1], &c.b, 4), 0);
        }
        EXPECT_EQ(values[2], 3.0f);
        EXPECT_EQ(values[3], 4.0f);
    }
    reset_game_patches_for_test();
}

} // namespace
