// The window and overlay bridges as the system services call them, with the window published.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/overlay/overlay.h"
#include "tests/gpu_bridge/bridge_fixture.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/support/temp_file.h"

namespace {

using BridgeTest::WindowBridgeTest;
using testing::HasSubstr;
using testing::Not;

// A 2 x 2 red RGBA PNG.
const std::vector<uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72,
    0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x19, 0x60, 0x0c, 0x00, 0x47, 0xca, 0x07, 0xf9, 0x67, 0x59,
    0x6e, 0xb7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Tests that pass a count of 2 use only the first two rows. Selections and results are indexes
// into this array, so a starting selection of 1 means "Save 1".
const char* const kLabels[] = {"New save", "Save 1", "Save 2"};

// The save list's warnings, as the GPU log wrote them.
std::vector<std::string> SaveListWarnings() {
    std::vector<std::string> lines;
    // Filtering by log class keeps lines from other parts of the GPU side out of the exact
    // comparison of warnings.
    for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
        if (line.log_class == "Lib.SaveDataDialog") {
            lines.push_back(line.message);
        }
    }
    return lines;
}

// The fixture's window thread lives until the process ends, so this test can only hold in a
// process where no WindowBridgeTest has run yet; the first assertion stops it otherwise.
TEST(WindowBridgesWithoutWindow, AnswerAsIfNoWindowExisted) {
    // No window thread in this test: nothing is published.
    ASSERT_EQ(duskrend_gpu_window(), nullptr);
    EXPECT_EQ(duskrend_gpu_choice_begin("Saves", kLabels, nullptr, 3, 0), 0);
    EXPECT_EQ(duskrend_gpu_choice_begin_image("Overwrite?", kLabels, 2, 0, kPng.data(),
                                              kPng.size(), "Save 1", "No picture"),
              0);
    EXPECT_EQ(duskrend_gpu_text_input_begin("Kim", "Name"), 0);
    // Filled with a marker so the check below shows that a status of 2 leaves the caller's buffer
    // untouched, without even a terminator.
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(duskrend_gpu_text_input_status(text, sizeof(text)), 2);
    EXPECT_EQ(text[0], 'x');
    duskrend_gpu_ask_exit();
    duskrend_gpu_open_display_settings();
    EXPECT_FALSE(duskrend_gpu_overlay_modal());
    EXPECT_FALSE(duskrend_gpu_display_settings_open());
    duskrend_gpu_request_quit(); // nothing to quit
    // An open list with no choice made also gives -1, so this value alone does not tell whether a
    // list was ever opened.
    EXPECT_EQ(duskrend_gpu_choice_result(), -1);
}

// A headless start asks for the display's refresh rate and vblank once; SDL (and the ~45
// libraries it brings) stays unloaded, since without a window there is no display to ask.
TEST(WindowBridgesWithoutWindow, DisplayQueriesLeaveSdlUnloaded) {
    ASSERT_EQ(duskrend_gpu_window(), nullptr);
    // With RTLD_NOLOAD, dlopen loads nothing: it gives a handle only if the library is already in
    // the process, so null proves it is absent. Without that flag the check itself would bring SDL
    // in.
    ASSERT_EQ(dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr)
        << "SDL was loaded before the test";
    EXPECT_EQ(duskrend_gpu_display_refresh_hz(), 0.0);
    EXPECT_FALSE(duskrend_gpu_wait_vblank());
    EXPECT_EQ(dlopen("libSDL2-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST_F(WindowBridgeTest, ChoiceListOpensWithTheRowsPicturesItCouldRead) {
    const TempFile readable = WriteTempFile(kPng, ".png");
    // This file exists and starts like a PNG, but its signature breaks off after four bytes, so it
    // covers a failed decode, while the missing path covers a failed read.
    const TempFile broken = WriteTempFile({0x89, 'P', 'N', 'G', 0, 1, 2}, ".png");
    const std::string missing = readable.path() + ".missing";
    struct Case {
        const char* name;
        std::vector<const char*> paths;  // empty: a null array
        // Counts the pictures actually decoded, not the paths given: three paths with one good
        // file give 1.
        size_t pictures;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"no path array", {}, 0, {}},
        {"all paths null", {nullptr, nullptr, nullptr}, 0, {}},
        {"one readable", {nullptr, readable.path().c_str(), nullptr}, 1, {}},
        {"unreadable and undecodable",
         {missing.c_str(), readable.path().c_str(), broken.path().c_str()},
         1,
         {"save list: no picture from " + missing,
          "save list: no picture from " + broken.path()}},
    };
    TestSupport::GpuLogCapture capture("Lib.SaveDataDialog:warning");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duskrend_gpu_choice_begin("Saves", kLabels, c.paths.empty() ? nullptr
                                                                               : c.paths.data(),
                                            3, 1),
                  1);
        // The result goes from -1 while the list is open to -2 once it is cancelled; a row index
        // would mean a choice.
        EXPECT_EQ(duskrend_gpu_choice_result(), -1);
        EXPECT_TRUE(duskrend_gpu_overlay_modal());
        EXPECT_EQ(Overlay::GetOverlay().ChoicePictureCount(), c.pictures);
        EXPECT_EQ(Overlay::GetOverlay().ChoiceSelection(), 1);
        EXPECT_EQ(SaveListWarnings(), c.warnings);
        // Closes the list so that the next case starts with no modal overlay and its own begin has
        // to set the result back to -1.
        duskrend_gpu_choice_cancel();
        EXPECT_EQ(duskrend_gpu_choice_result(), -2);
        EXPECT_FALSE(duskrend_gpu_overlay_modal());
    }
}

// The cancelled list first leaves -2 behind. A refused begin that reset the result would turn it
// into -1, so the unchanged -2 shows that the refusal happens before any state is touched.
TEST_F(WindowBridgeTest, ChoiceListOfNoRowsLeavesTheResultAlone) {
    ASSERT_EQ(duskrend_gpu_choice_begin("Saves", kLabels, nullptr, 2, 0), 1);
    duskrend_gpu_choice_cancel();
    ASSERT_EQ(duskrend_gpu_choice_result(), -2);
    for (const int count : {0, -1}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(duskrend_gpu_choice_begin("Saves", kLabels, nullptr, count, 0), 0);
        EXPECT_EQ(duskrend_gpu_choice_begin_image("Overwrite?", kLabels, count, 0, kPng.data(),
                                                  kPng.size(), "Save 1", "No picture"),
                  0);
        EXPECT_EQ(duskrend_gpu_choice_result(), -2);
        EXPECT_FALSE(duskrend_gpu_overlay_modal());
    }
    // A null label array is refused even with a valid count of 2.
    EXPECT_EQ(duskrend_gpu_choice_begin_image("Overwrite?", nullptr, 2, 0, nullptr, 0, "", ""),
              0);
}

TEST_F(WindowBridgeTest, ChoiceImageFallsBackToTextWhenThePngIsNotDecoded) {
    // The shift binds tighter than the or, so this is 4194304 | 1 = 4194305 bytes, one past the
    // largest size accepted; the vector below has exactly 4194304.
    const std::vector<uint8_t> too_large(size_t{4} << 20 | 1, 0);
    const std::vector<uint8_t> at_limit = [] {
        std::vector<uint8_t> bytes = kPng;  // trailing bytes after IEND are not read
        bytes.resize(size_t{4} << 20, 0);
        return bytes;
    }();
    struct Case {
        const char* name;
        const uint8_t* png;
        size_t size;
        const char* caption;
        // The expected text under the title: the caption alone when the picture decoded, otherwise
        // the caption, a line break and the fallback text. A null caption counts as empty, which
        // leaves "\nNo picture".
        std::string detail;
        size_t pictures;
    };
    const Case cases[] = {
        {"valid", kPng.data(), kPng.size(), "Save 1", "Save 1", 1},
        {"4 MiB", at_limit.data(), at_limit.size(), "Save 1", "Save 1", 1},
        {"size 0", kPng.data(), 0, "Save 1", "Save 1\nNo picture", 0},
        {"4 MiB + 1", too_large.data(), too_large.size(), "Save 1", "Save 1\nNo picture", 0},
        {"null bytes", nullptr, kPng.size(), nullptr, "\nNo picture", 0},
        {"not a PNG", too_large.data(), 64, "Save 1", "Save 1\nNo picture", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bad picture never refuses the prompt: begin returns 1 in every case, and only the
        // detail text and the picture count differ.
        ASSERT_EQ(duskrend_gpu_choice_begin_image("Overwrite?", kLabels, 2, 1, c.png, c.size,
                                                  c.caption, "No picture"),
                  1);
        EXPECT_EQ(Overlay::GetOverlay().ChoiceDetail(), c.detail);
        EXPECT_EQ(Overlay::GetOverlay().ChoicePictureCount(), c.pictures);
        EXPECT_EQ(duskrend_gpu_choice_result(), -1);
        duskrend_gpu_choice_cancel();
    }
}

// The size passed includes the terminator: 3 bytes hold "Ki" and the null, 1 byte holds only the
// null, and a size of 0 writes nothing. The status stays 0 while the input is open, even when the
// text is cut.
TEST_F(WindowBridgeTest, TextStatusCutsToTheCallersBuffer) {
    ASSERT_EQ(duskrend_gpu_text_input_begin("Kim", nullptr), 1);
    // The second byte lies outside the size passed, so a changed 'y' would reveal a write past the
    // caller's buffer.
    char one[2] = {'x', 'y'};
    EXPECT_EQ(duskrend_gpu_text_input_status(one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'y');
    char none[1] = {'z'};
    EXPECT_EQ(duskrend_gpu_text_input_status(none, 0), 0);
    EXPECT_EQ(none[0], 'z');
    char two[3] = {'x', 'x', 'x'};
    EXPECT_EQ(duskrend_gpu_text_input_status(two, sizeof(two)), 0);
    EXPECT_STREQ(two, "Ki");
    char whole[512];
    EXPECT_EQ(duskrend_gpu_text_input_status(whole, sizeof(whole)), 0);
    EXPECT_STREQ(whole, "Kim");
}

TEST_F(WindowBridgeTest, PromptsAndMenuOpenThroughTheBridges) {
    EXPECT_FALSE(duskrend_gpu_overlay_modal());
    duskrend_gpu_open_display_settings();
    EXPECT_TRUE(duskrend_gpu_display_settings_open());
    EXPECT_TRUE(duskrend_gpu_overlay_modal());
    // Asked for while the display settings are still open, so the exit prompt has to come up over
    // another overlay, with its first entry selected.
    duskrend_gpu_ask_exit();
    EXPECT_EQ(Overlay::GetOverlay().ExitSelection(), 0);
    // False with a window published as well, so callers cannot take a false return to mean that no
    // window exists.
    EXPECT_FALSE(duskrend_gpu_wait_vblank());
}

} // namespace
