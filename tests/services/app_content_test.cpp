// Content profile, system-module counts, add-on scan and temp0.
#include <cstdint>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/app_content.h"
#include "tests/common/temp_folder.h"

namespace {

using ::testing::ExitedWithCode;

// These tests drive the AppContent and Sysmodule entry points on a temporary folder, with the
// process-wide state reset around each test. The usual path is to set a five-integer content
// profile, load the module, initialise AppContent and then query; start() walks that path for the
// tests that need it. Add-on folders must be written before the first query, because the scan runs
// there. A call made out of order ends the process instead of returning an error, so those cases
// run as death tests in a child process.
void profile_record(uint8_t* record, int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
    const int32_t values[5] = {p0, p1, p2, p3, p4};
    std::memcpy(record, values, sizeof(values));
}

class AppContentTest : public ::testing::Test {
protected:
    // The resets run before the folders are set, so a test sees only its own folders. The user
    // folder is only named here, not created.
    void SetUp() override {
        reset_app_content_for_test();
        reset_guest_mounts_for_test();
        set_game_and_user_folders(folder_.path().string().c_str(),
                                  (folder_.path() / "user").string().c_str());
    }
    // This runs after a failed test as well, so its references, profile or mounts do not reach the
    // next one. The member folder_ is destroyed later, so the mounts are dropped while their host
    // folders still exist.
    void TearDown() override {
        reset_app_content_for_test();
        reset_guest_mounts_for_test();
    }
    // Leaves the service ready for queries with one module reference. The profile must not have
    // been set and the module loaded before, since a late profile ends the process. A failed
    // ASSERT returns from this helper only, not from the calling test.
    void start(int32_t p0 = 1) {
        uint8_t record[kContentProfileRecordSize];
        profile_record(record, p0, 20, -30, 40, 0x7FFFFFFF);
        set_content_profile(record);
        ASSERT_EQ(sceSysmoduleLoadModule(kAppContentModule), 0);
        uint8_t init[32] = {};
        uint8_t boot[40];
        // The 0xAA fill makes the loop below prove that Initialize clears all 40 bytes; a zeroed
        // buffer would pass even if nothing were written.
        std::memset(boot, 0xAA, sizeof(boot));
        ASSERT_EQ(sceAppContentInitialize(init, boot), 0);
        for (uint8_t byte : boot) {
            ASSERT_EQ(byte, 0);
        }
    }
    // The label field is 16 bytes and needs no terminator: strnlen stops at 16, so a full-length
    // label fills the array, while a shorter one is padded with zeros.
    int32_t query_addon(const char* label, uint8_t* info) {
        char entitlement[16] = {};
        std::memcpy(entitlement, label, strnlen(label, sizeof(entitlement)));
        return sceAppContentGetAddcontInfo(0, entitlement, info);
    }
    TempFolder folder_;
};

TEST_F(AppContentTest, ProfileValuesAreAnsweredByParameterId) {
    start(3);
    // Ids 0 to 4 pick the five profile integers in order. Id 5 is the first one past the end, and
    // 0xFFFFFFFF would be -1 if the id were compared as a signed number.
    const struct {
        uint32_t id;
        int32_t result;
        int32_t value;
    } cases[] = {
        {0, 0, 3}, {1, 0, 20}, {2, 0, -30}, {3, 0, 40}, {4, 0, 0x7FFFFFFF},
        {5, kAppContentErrorArgument, -1}, {0xFFFFFFFF, kAppContentErrorArgument, -1},
    };
    for (const auto& c : cases) {
        // No profile value is -1, so finding -1 afterwards shows that a refused query left the
        // output alone.
        int32_t value = -1;
        EXPECT_EQ(sceAppContentAppParamGetInt(c.id, &value), c.result) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_EQ(sceAppContentAppParamGetInt(0, nullptr), kAppContentErrorArgument);
    testing::internal::CaptureStdout();
    print_app_content_statistics();
    // Eight queries were made, seven in the loop and one with a null pointer, but only the five
    // that succeeded are counted.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: AppContent references=1, initialized=1, queries=5\n");
}

TEST_F(AppContentTest, InitializeArgumentsAndReinitialisationAfterUnload) {
    uint8_t record[kContentProfileRecordSize];
    profile_record(record, 1, 0, 0, 0, 0);
    set_content_profile(record);
    ASSERT_EQ(sceSysmoduleLoadModule(kAppContentModule), 0);
    uint8_t init[32] = {};
    uint8_t boot[40] = {};
    EXPECT_EQ(sceAppContentInitialize(nullptr, boot), kAppContentErrorArgument);
    EXPECT_EQ(sceAppContentInitialize(init, nullptr), kAppContentErrorArgument);
    // One nonzero byte at the very end of the 32-byte block is enough for a refusal. The refused
    // calls leave the service uninitialised, so the call after the byte is cleared still succeeds.
    init[31] = 1;
    EXPECT_EQ(sceAppContentInitialize(init, boot), kAppContentErrorArgument);
    init[31] = 0;
    EXPECT_EQ(sceAppContentInitialize(init, boot), 0);
    EXPECT_EQ(sceAppContentInitialize(init, boot), kAppContentErrorInitialized);
    // Dropping the last reference also clears the initialised state; otherwise the final
    // Initialize would return kAppContentErrorInitialized.
    EXPECT_EQ(sceSysmoduleUnloadModule(kAppContentModule), 0);
    EXPECT_EQ(sceSysmoduleLoadModule(kAppContentModule), 0);
    EXPECT_EQ(sceAppContentInitialize(init, boot), 0);
}

TEST_F(AppContentTest, SysmoduleCounts) {
    const uint32_t kPad = 0x0021;
    EXPECT_EQ(sceSysmoduleIsLoaded(kPad), kSysmoduleErrorNotLoaded);
    EXPECT_EQ(sceSysmoduleUnloadModule(kPad), kSysmoduleErrorNotLoaded);
    EXPECT_EQ(sceSysmoduleLoadModule(kPad), 0);
    EXPECT_EQ(sceSysmoduleLoadModule(0x10000 | kPad), 0);  // the low 16 bits select the count
    EXPECT_EQ(sysmodule_reference_count(kPad), 2u);
    EXPECT_EQ(sceSysmoduleUnloadModule(kPad), 0);
    // Two loads and one unload leave a count of 1, so the module still answers as loaded, which is
    // result 0.
    EXPECT_EQ(sceSysmoduleIsLoaded(kPad), 0);
    EXPECT_EQ(sceSysmoduleUnloadModule(kPad), 0);
    EXPECT_EQ(sceSysmoduleIsLoaded(kPad), kSysmoduleErrorNotLoaded);
    // 0x10000 has zero in its low 16 bits, so all three calls treat it like id 0.
    for (auto* native : {sceSysmoduleLoadModule, sceSysmoduleIsLoaded, sceSysmoduleUnloadModule}) {
        EXPECT_EQ(native(0), kSysmoduleErrorZero);
        EXPECT_EQ(native(0x10000), kSysmoduleErrorZero);
    }
}

TEST_F(AppContentTest, AddonScanOverUserAndExtraFolders) {
    // Each entry tests one rule of the scan: a name present in both folders, a plain valid one,
    // one of 17 characters that cannot fit a 16-byte label, a hidden folder and a file that is no
    // folder.
    folder_.Write("user/addcont/BOTH00000000000A/x", "u");
    folder_.Write("user/addcont/ZETA/x", "z");
    folder_.Write("user/addcont/" + std::string(17, 'L') + "/x", "long");
    folder_.Write("user/addcont/.hidden/x", "h");
    folder_.Write("user/addcont/PLAINFILE", "not a folder");
    folder_.Write("extra/BOTH00000000000A/x", "e");
    folder_.Write("extra/ALPHA/x", "a");
    const std::string extra = (folder_.path() / "extra").string();
    testing::internal::CaptureStdout();
    // The extra folder has no NOSUCHTITLE subfolder, so the folder itself is used, as the printed
    // path shows.
    set_extra_dlc_folder(extra.c_str(), "NOSUCHTITLE");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: extra DLC folder " + extra + "\n");
    start();

    uint8_t info[32];
    std::memset(info, 0xEE, sizeof(info));
    // The capture surrounds the first query because the scan prints its findings there. They come
    // out sorted by name across both folders, and for the name found in both the user's copy wins.
    testing::internal::CaptureStdout();
    EXPECT_EQ(query_addon("ZETA", info), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string user = (folder_.path() / "user" / "addcont").string();
    EXPECT_EQ(out, "Runtime: add-on ALPHA installed (" + extra + "/ALPHA)\n"
                   "Runtime: add-on BOTH00000000000A installed (" + user + "/BOTH00000000000A)\n"
                   "Runtime: add-on ZETA installed (" + user + "/ZETA)\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info)), "ZETA");
    int32_t state;
    // The state sits at byte 20 of the record. It is copied out because a byte array gives no
    // alignment promise for an int32_t.
    std::memcpy(&state, info + 20, 4);
    EXPECT_EQ(state, 4);
    EXPECT_EQ(info[24], 0xEE);  // only the first 24 bytes are written

    // Sixteen L's must not match the 17-character folder, so long names are skipped rather than
    // cut. The lower-case alpha shows that labels are compared with case.
    const struct {
        const char* label;
        int32_t result;
    } cases[] = {
        {"ALPHA", 0}, {"BOTH00000000000A", 0}, {"LLLLLLLLLLLLLLLL", kAppContentErrorNotInstalled},
        {".hidden", kAppContentErrorNotInstalled}, {"PLAINFILE", kAppContentErrorNotInstalled},
        {"alpha", kAppContentErrorNotInstalled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_addon(c.label, info), c.result) << c.label;
    }
    char label[16] = {};
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, nullptr, info), kAppContentErrorArgument);
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, label, nullptr), kAppContentErrorArgument);
}

TEST_F(AppContentTest, AtMostSixtyFourAddonsAndTheTitleSubfolder) {
    // The names run from A100 to A169, six more than the scan keeps.
    for (int i = 0; i < 70; ++i) {
        folder_.Write("dlc/TITLE0001/A" + std::to_string(100 + i) + "/x", "a");
    }
    const std::string dlc = (folder_.path() / "dlc").string();
    testing::internal::CaptureStdout();
    // Here the title subfolder exists and is appended to the path. The second call shows that a
    // missing folder is still accepted and only marked in the message.
    set_extra_dlc_folder(dlc.c_str(), "TITLE0001");
    set_extra_dlc_folder((dlc + "/missing").c_str(), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: extra DLC folder " + dlc + "/TITLE0001\n"
                   "Runtime: extra DLC folder " + dlc + "/missing (missing)\n");
    // An empty path clears the setting, and a null title is accepted with it. The folder is then
    // set again before the first query scans it.
    set_extra_dlc_folder("", nullptr);
    EXPECT_STREQ(extra_dlc_folder(), "");
    set_extra_dlc_folder(dlc.c_str(), "TITLE0001");
    start();
    uint8_t info[24];
    int installed = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 70; ++i) {
        // The comparison binds tighter than +=, so each installed add-on adds 1.
        installed += query_addon(("A" + std::to_string(100 + i)).c_str(), info) == 0;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(installed, 64);
}

TEST_F(AppContentTest, Temp0IsCreatedAndMountedOnce) {
    char mount[16];
    std::memset(mount, 'x', sizeof(mount));
    EXPECT_EQ(sceAppContentTemporaryDataMount2(0, nullptr), kAppContentErrorArgument);
    // The mount works without start(), so it needs neither a profile nor a loaded module.
    EXPECT_EQ(sceAppContentTemporaryDataMount2(0, mount), 0);
    // "/temp0" takes 6 bytes and the other 10 must be zero, so the whole 16-byte field is written
    // over the x fill.
    EXPECT_EQ(std::string(mount, sizeof(mount)), std::string("/temp0") + std::string(10, '\0'));
    EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "user" / "temp0"));
    char host[1024];
    ASSERT_EQ(guest_path_to_host("/temp0/save.tmp", host, sizeof(host)), 0);
    EXPECT_EQ(std::string(host), (folder_.path() / "user" / "temp0" / "save.tmp").string());
    // A repeated mount succeeds too, even with a different first argument.
    EXPECT_EQ(sceAppContentTemporaryDataMount2(7, mount), 0);
}

TEST_F(AppContentTest, RefusedProfilesEndTheStart) {
    // First values 2, 0 and -1 are refused by themselves. The last case uses the accepted value 1
    // and fails only because the module is already loaded.
    const struct {
        int32_t p0;
        bool late;
    } cases[] = {{2, false}, {0, false}, {-1, false}, {1, true}};
    for (const auto& c : cases) {
        // The block runs in a child process, so the profile and the load made there do not reach
        // the next case.
        EXPECT_EXIT(
            {
                uint8_t record[kContentProfileRecordSize];
                profile_record(record, 1, 0, 0, 0, 0);
                if (c.late) {
                    set_content_profile(record);
                    sceSysmoduleLoadModule(kAppContentModule);
                }
                profile_record(record, c.p0, 0, 0, 0, 0);
                set_content_profile(record);
            },
            ExitedWithCode(1), "^ERROR: invalid or late content profile\n$")
            << c.p0;
    }
}

TEST_F(AppContentTest, Stops) {
    uint8_t record[kContentProfileRecordSize];
    profile_record(record, 1, 0, 0, 0, 0);
    uint8_t init[32] = {};
    uint8_t boot[40];
    int32_t value;
    uint8_t info[24];
    char label[16] = {};
    // Each statement below starts from the fixture's fresh state, since nothing set in one child
    // process is seen by the next. These stops exit with 21, while a refused profile exits with 1.
    EXPECT_EXIT(sceSysmoduleLoadModule(kAppContentModule), ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
    // Neither profile nor module is present here, and the message names the profile, so that check
    // comes first.
    EXPECT_EXIT(sceAppContentInitialize(init, boot), ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
    EXPECT_EXIT(
        {
            set_content_profile(record);
            sceAppContentInitialize(init, boot);
        },
        ExitedWithCode(21), "^STOP: AppContent called before module load\n$");
    EXPECT_EXIT(
        {
            set_content_profile(record);
            sceSysmoduleLoadModule(kAppContentModule);
            sceAppContentAppParamGetInt(0, &value);
        },
        ExitedWithCode(21), "^STOP: AppContent query before initialization\n$");
    EXPECT_EXIT(
        {
            start();
            sceAppContentGetAddcontInfo(1, label, info);
        },
        ExitedWithCode(21), "STOP: nonzero AppContent service label unsupported\n$");
    // One more load would wrap the 32-bit count to 0, which would read as not loaded, so the
    // process stops instead. Module 0x21 needs no content profile.
    EXPECT_EXIT(
        {
            set_sysmodule_reference_count_for_test(0x21, 0xFFFFFFFF);
            sceSysmoduleLoadModule(0x21);
        },
        ExitedWithCode(21), "^STOP: module reference overflow\n$");
}

} // namespace
