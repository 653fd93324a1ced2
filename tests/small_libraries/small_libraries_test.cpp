// Screenshot, disc map and web browser dialog: fixed answers, the dialog's states, log lines
// only where their class and level are wanted, and every registration's names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "core/libraries/disc_map/disc_map.h"
#include "core/libraries/screenshot/screenshot.h"
#include "core/libraries/web_browser_dialog/web_browser_dialog.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/hle/hle_symbol.h"

namespace {

namespace Web = Libraries::WebBrowserDialog;

// A copy of one registered symbol. The three names are std::string, so they stay readable after
// registrations_of has reset the registry they came from.
struct Registered {
    std::string nid, library, module;
    void* function;
};

// Runs one library's registration against a freshly reset registry and returns the entries in
// index order. The reset before it drops what earlier code registered, so the counts below belong
// to this library alone; the reset after it leaves nothing for the next caller. The resolver
// passed to register_lib is null.
std::vector<Registered> registrations_of(void (*register_lib)(HleSymbolResolver*)) {
    hle_registry_reset_for_testing();
    register_lib(nullptr);
    std::vector<Registered> out;
    // The walk has no count to go by: it stops at the first index for which the registry returns
    // null.
    for (size_t i = 0; const HleSymbol* symbol = hle_registry_symbol(i); ++i) {
        out.push_back({symbol->nid, symbol->library, symbol->module, symbol->function});
    }
    hle_registry_reset_for_testing();
    return out;
}

TEST(SmallLibrariesTest, Registrations) {
    const auto screenshot = registrations_of(Libraries::ScreenShot::RegisterLib);
    // An ASSERT, because entries 0 and 1 are indexed further down.
    ASSERT_EQ(screenshot.size(), 14u);
    for (const Registered& r : screenshot) {
        EXPECT_EQ(r.module, "libSceScreenShot");
        // One symbol sits in a library of its own while sharing the module with the rest, so the
        // expected library is chosen by NID.
        EXPECT_EQ(r.library, r.nid == nid_from_symbol_name("sceScreenShotSetDrcParam")
                                 ? "libSceScreenShotDrc"
                                 : "libSceScreenShot");
    }
    // Registration order is part of what is checked. Entry 0 is registered under the mangled C++
    // name of dummy().
    EXPECT_EQ(screenshot[0].nid, nid_from_symbol_name("_Z5dummyv"));
    EXPECT_EQ(screenshot[1].function, reinterpret_cast<void*>(&Libraries::ScreenShot::sceScreenShotCapture));

    const auto disc_map = registrations_of(Libraries::DiscMap::RegisterLib);
    ASSERT_EQ(disc_map.size(), 5u);
    // Compared by position, so reordering the registrations fails here as well as changing a NID.
    const std::vector<std::string> disc_nids = {nid_from_symbol_name("sceDiscMapIsRequestOnHDD"),
                                                "fl1eoDnwQ4s", "ioKMruft1ek", "5+vOlukvkfg",
                                                "fJgP+wqifno"};
    for (size_t i = 0; i < disc_map.size(); ++i) {
        EXPECT_EQ(disc_map[i].nid, disc_nids[i]);
        EXPECT_EQ(disc_map[i].library, "libSceDiscMap");
        EXPECT_EQ(disc_map[i].module, "libSceDiscMap");
    }

    const auto web = registrations_of(Web::RegisterLib);
    ASSERT_EQ(web.size(), 14u);
    // Counted so that the NID check inside the branch cannot pass by not running at all.
    size_t limited = 0;
    for (const Registered& r : web) {
        EXPECT_EQ(r.module, "libSceWebBrowserDialog");
        if (r.library == "libSceWebBrowserDialogLimited") {
            ++limited;
            // Func_F2BE042771625F8C: the NID is those 8 bytes in the NID alphabet.
            EXPECT_EQ(r.nid, "8r4EJ3FiX4w");
        } else {
            EXPECT_EQ(r.library, "libSceWebBrowserDialog");
        }
    }
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(web[3].nid, nid_from_symbol_name("sceWebBrowserDialogOpen"));
}

TEST(SmallLibrariesTest, DiscMapAnswers) {
    using namespace Libraries::DiscMap;
    // The literal does not fit a signed 32-bit integer, so it is cast to the negative value that
    // the int32_t result holds.
    EXPECT_EQ(sceDiscMapIsRequestOnHDD(), static_cast<int32_t>(0x81100004));
    EXPECT_EQ(DiscMapNoEntry(), static_cast<int32_t>(0x81100004));
    // Start values other than zero, so that a zero afterwards proves the call wrote it. The null
    // between the two pointers must be skipped without stopping the write to c.
    int32_t a = 7, c = 9;
    EXPECT_EQ(DiscMapZeroOutputs(1, 2, 3, &a, nullptr, &c), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(DiscMapZeroOutputs(1, 2, 3, nullptr, nullptr, nullptr), 0);
}

TEST(SmallLibrariesTest, WebBrowserDialogStates) {
    // The dialog's state outlives a single call, so the steps below need it put back to the start
    // first.
    Web::ResetForTest();
    // The web browser dialog waits for the game's common dialogs.
    if (!duskrend_gpu_common_dialog_initialized()) {
        // Runs only while the common dialogs are not yet initialised in this process. Initialize
        // must then refuse and leave the status at 0; the init call that follows lets the table
        // below succeed.
        EXPECT_EQ(Web::sceWebBrowserDialogInitialize(), static_cast<int32_t>(0x80B80001));
        EXPECT_EQ(Web::sceWebBrowserDialogGetStatus(), 0);
        duskrend_gpu_common_dialog_init();
    }
    struct Step {
        // A plain function pointer, which the open lambda converts to because it captures nothing.
        int32_t (*call)();
        int32_t result;
        int32_t status_after;
    };
    const auto open = [] { return Web::sceWebBrowserDialogOpen(nullptr); };
    // One continuous sequence, not independent cases: a row starts from the status the row before
    // it left. Open, for example, gives an error at status 0 but succeeds at 1 and at 3. Moving or
    // inserting a row changes what the later ones must expect.
    const Step steps[] = {
        {open, static_cast<int32_t>(0x80B80006), 0},                          // before Initialize
        {Web::sceWebBrowserDialogTerminate, static_cast<int32_t>(0x80B80003), 0},
        {Web::sceWebBrowserDialogClose, static_cast<int32_t>(0x80B8000B), 0},
        {Web::sceWebBrowserDialogInitialize, 0, 1},
        {Web::sceWebBrowserDialogInitialize, static_cast<int32_t>(0x80B80004), 1},
        {Web::sceWebBrowserDialogClose, static_cast<int32_t>(0x80B8000B), 1},
        {open, 0, 2},
        {Web::sceWebBrowserDialogClose, 0, 2},  // Close never changes the status
        {Web::sceWebBrowserDialogUpdateStatus, 3, 3},
        {Web::sceWebBrowserDialogUpdateStatus, 3, 3},
        {open, 0, 2},  // again from FINISHED
        {Web::sceWebBrowserDialogTerminate, 0, 0},  // while running
        {open, static_cast<int32_t>(0x80B80006), 0},  // after Terminate
        {Web::sceWebBrowserDialogInitialize, 0, 1},
        {Web::sceWebBrowserDialogTerminate, 0, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(steps[i].call(), steps[i].result) << "step " << i;
        EXPECT_EQ(Web::sceWebBrowserDialogGetStatus(), steps[i].status_after) << "step " << i;
    }
    // The last step left the status at 0, so both calls answer 0 without an initialised dialog.
    EXPECT_EQ(Web::sceWebBrowserDialogSetZoom(), 0);
    EXPECT_EQ(Web::Func_F2BE042771625F8C(), 0);
}

// A fresh process reads the log filter: the screenshot line appears at debug only.
TEST(SmallLibrariesDeathTest, ScreenshotLogsOnlyAtDebug) {
    // The threadsafe style runs the test binary again for the child instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child, so the parent's environment is untouched. The variable is set before the
    // first stub logs. A stub that answers anything but 0 turns the exit code into 1, so the
    // expected code 0 checks the results too.
    const auto logged_at = [](const char* filter) {
        setenv("DUSKREND_GPU_LOG", filter, 1);
        for (auto* stub : {Libraries::ScreenShot::dummy, Libraries::ScreenShot::sceScreenShotCapture,
                           Libraries::ScreenShot::sceScreenShotSetDrcParam}) {
            if (stub() != 0) {
                std::exit(1);
            }
        }
        std::exit(0);
    };
    // The pattern is matched against the child's stderr and lists the three lines in the order of
    // the loop above.
    EXPECT_EXIT(logged_at("Lib.Screenshot:debug"), testing::ExitedWithCode(0),
                "GPU \\[Lib.Screenshot\\] <Debug> screenshot\\.cpp:[0-9]+ _Z5dummyv: \\(STUBBED\\) called\n"
                "GPU \\[Lib.Screenshot\\] <Debug> screenshot\\.cpp:[0-9]+ sceScreenShotCapture: \\(STUBBED\\) called\n"
                "GPU \\[Lib.Screenshot\\] <Debug> screenshot\\.cpp:[0-9]+ sceScreenShotSetDrcParam: \\(STUBBED\\) called\n");
    // Matches empty stderr only: at info the same three calls print nothing.
    EXPECT_EXIT(logged_at("Lib.Screenshot:info"), testing::ExitedWithCode(0), "^$");
}

} // namespace
