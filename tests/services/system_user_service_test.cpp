// The user-service and system-service answers, the shared handle sequence, and the lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/binder/nid_name_table.h"
#include "runtime/services/dialogs/common_dialogs.h"
#include "runtime/services/dialogs/save_data_dialog.h"
#include "runtime/services/ime/ime_dialog.h"
#include "runtime/services/net_service.h"
#include "runtime/services/np_service.h"
#include "runtime/services/service_lookup.h"
#include "runtime/services/service_state.h"
#include "runtime/services/system_service.h"
#include "runtime/services/trophies/trophy_store.h"
#include "runtime/services/user_service.h"

namespace {

using ::testing::ExitedWithCode;

// Fixture that resets the service state before and after a test. The handle counter and the
// pending login event outlive a single call, so without the reset a test that expects handle 1 or
// a first login event would depend on which tests ran before it.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { reset_services_for_test(); }
    void TearDown() override { reset_services_for_test(); }
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // Keeps the name pointer without copying it, so the name must outlive the object; the tests
    // pass string literals. A null value unsets the variable for the scope, which is different
    // from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // The old text is copied because a later setenv may invalidate the pointer getenv
        // returned. had_ remembers whether the variable existed, since old_ is empty both for an
        // unset variable and for an empty one.
        old_ = had_ ? old : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
        // The C library keeps its own time zone state derived from TZ, so it has to be told to
        // read the variable again, here and after the restore. For other variables the call
        // changes nothing.
        tzset();
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
        tzset();
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

TEST_F(ServicesTest, UserServiceAnswers) {
    int32_t user = 0;
    EXPECT_EQ(sceUserServiceGetInitialUser(&user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(sceUserServiceGetInitialUser(nullptr), kUserServiceErrorArgument);
    // The list has four slots. With one user logged in, slot 0 holds id 1 and the remaining three
    // are filled with -1.
    int32_t list[4] = {};
    EXPECT_EQ(sceUserServiceGetLoginUserIdList(list), 0);
    EXPECT_THAT(list, ::testing::ElementsAre(1, -1, -1, -1));
    EXPECT_EQ(sceUserServiceGetLoginUserIdList(nullptr), kUserServiceErrorArgument);

    // "Player" needs 7 bytes with its terminator, so size 7 is the smallest that succeeds and 6 is
    // refused. Refused calls leave the buffer as it was, which the "untouched" text shows. A null
    // `written` marks the row that passes no buffer and so has nothing to compare.
    const struct {
        int32_t user;
        bool name_given;
        uint64_t size;
        int32_t result;
        const char* written;
    } names[] = {
        {1, true, 7, 0, "Player"},
        {1, true, 64, 0, "Player"},
        {1, true, 6, kUserServiceErrorBufferTooShort, "untouched"},
        {2, true, 64, kUserServiceErrorArgument, "untouched"},
        {1, false, 64, kUserServiceErrorArgument, nullptr},
    };
    for (const auto& c : names) {
        char name[16] = "untouched";
        EXPECT_EQ(sceUserServiceGetUserName(c.user, c.name_given ? name : nullptr, c.size), c.result)
            << c.user << " " << c.size;
        if (c.written != nullptr) {
            EXPECT_STREQ(name, c.written);
        }
    }

    // Starts at 9 so that the expected color 0 can only come from the call.
    int32_t color = 9;
    EXPECT_EQ(sceUserServiceGetUserColor(1, &color), 0);
    EXPECT_EQ(color, 0);
    EXPECT_EQ(sceUserServiceGetUserColor(2, &color), kUserServiceErrorArgument);
    EXPECT_EQ(sceUserServiceGetUserColor(1, nullptr), kUserServiceErrorArgument);

    testing::internal::CaptureStdout();
    EXPECT_EQ(sceUserServiceInitialize(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: UserService initialized (user 1 logged in)\n");
    EXPECT_EQ(sceUserServiceTerminate(), 0);
}

TEST_F(ServicesTest, TheLoginEventIsDeliveredOnce) {
    EXPECT_EQ(sceUserServiceGetEvent(nullptr), kUserServiceErrorArgument);
    UserServiceEvent event = {7, 7};
    EXPECT_EQ(sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(event.type, 0);
    EXPECT_EQ(event.user, 1);
    // Refilled with 7s to show two things: initializing the service again does not bring the login
    // event back, and a call that finds no event leaves the caller's record alone.
    event = {7, 7};
    sceUserServiceInitialize(nullptr);
    EXPECT_EQ(sceUserServiceGetEvent(&event), kUserServiceErrorNoEvent);
    EXPECT_EQ(event.type, 7);
    EXPECT_EQ(event.user, 7);
}

TEST_F(ServicesTest, SystemParameters) {
    // Parameter 1 is the language and follows the environment variable: unset gives 1, leading
    // digits with an optional sign are taken and the rest dropped ("-3x" gives -3), and text
    // without a leading number gives 0. The other ids run with the variable unset and have fixed
    // answers.
    const struct {
        int32_t id;
        const char* language;
        int32_t value;
    } cases[] = {
        {1, nullptr, 1}, {1, "17", 17}, {1, "-3x", -3}, {1, "+8", 8}, {1, "english", 0},
        {1, "", 0},      {2, nullptr, 1}, {3, nullptr, 1}, {5, nullptr, 0}, {7, nullptr, 0},
        {1000, nullptr, 1},
    };
    for (const auto& c : cases) {
        ScopedEnv language("DUSKREND_LANGUAGE", c.language);
        // No row expects -99, so a call that returned 0 without writing the value would be
        // noticed.
        int32_t value = -99;
        EXPECT_EQ(sceSystemServiceParamGetInt(c.id, &value), 0) << c.id;
        EXPECT_EQ(value, c.value) << c.id << " " << (c.language ? c.language : "(unset)");
    }
    EXPECT_EQ(sceSystemServiceParamGetInt(1, nullptr), kSystemServiceErrorArgument);
}

TEST_F(ServicesTest, TimeZoneParameterFollowsTz) {
    // POSIX TZ strings count hours west of Greenwich as positive, while the parameter counts
    // minutes east. "IST-5:30" therefore gives 5 * 60 + 30 = 330, and "NST3:30" gives -210.
    const struct {
        const char* zone;
        int32_t minutes;
    } cases[] = {{"IST-5:30", 330}, {"NST3:30", -210}, {"UTC0", 0}};
    for (const auto& c : cases) {
        ScopedEnv tz("TZ", c.zone);
        int32_t value = 0;
        EXPECT_EQ(sceSystemServiceParamGetInt(4, &value), 0);
        EXPECT_EQ(value, c.minutes) << c.zone;
    }
}

TEST_F(ServicesTest, UnsupportedSystemParametersStopAtOnce) {
    // The ids lie on both sides of the supported ones and in the gaps between them. The pattern is
    // anchored at both ends, so the stop line must be all that the child writes to stderr.
    for (int32_t id : {0, 6, 8, 999, -1}) {
        int32_t value = 0;
        // At once: no exit handler may run (it would print).
        EXPECT_EXIT(
            {
                std::atexit([] { std::fputs("exit handler ran\n", stderr); });
                sceSystemServiceParamGetInt(id, &value);
            },
            ExitedWithCode(21), "^STOP: unsupported system parameter " + std::to_string(id) + "\n$");
    }
}

TEST_F(ServicesTest, SystemServiceRecords) {
    uint8_t status[16];
    // The record is 12 bytes long. Filling 16 bytes with 0xAB shows that the first 12 are cleared
    // and that byte 12, just past the end, is not touched.
    std::memset(status, 0xAB, sizeof(status));
    EXPECT_EQ(sceSystemServiceGetStatus(status), 0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(status[i], 0) << i;
    }
    EXPECT_EQ(status[12], 0xAB);
    EXPECT_EQ(sceSystemServiceGetStatus(nullptr), kSystemServiceErrorArgument);
    // The ratio goes into the first float; the second must keep its 5.
    float area[4] = {0, 5, 5, 5};
    EXPECT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(area), 0);
    EXPECT_EQ(area[0], 1.0f);
    EXPECT_EQ(area[1], 5.0f);
    EXPECT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(nullptr), kSystemServiceErrorArgument);
    // A null record is answered with "no event" here, not with the argument error that the two
    // calls above give.
    EXPECT_EQ(sceSystemServiceReceiveEvent(nullptr), kSystemServiceErrorNoEvent);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceSystemServiceHideSplashScreen(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: SystemService: splash screen hidden\n");
}

TEST_F(ServicesTest, OneHandleSequenceForEveryKind) {
    // The expected numbers run on across calls of different services, so inserting or reordering a
    // call that draws a handle shifts the ones after it.
    int32_t id = 0;
    EXPECT_EQ(net_next_handle(), 1);  // a pool
    EXPECT_EQ(sceNetCtlRegisterCallback(nullptr, nullptr, &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(np_next_handle(), 3);  // an NP state callback
    EXPECT_EQ(next_service_handle(), 4u);  // as the trophy contexts will draw
    EXPECT_EQ(sceNetCtlRegisterCallback(nullptr, nullptr, nullptr), kNetCtlErrorArgument);
    EXPECT_EQ(net_next_handle(), 5);  // a refusal takes no handle
}

// Import names resolve through the NID table to the functions of their rows; the IME rows are
// not served yet.
TEST_F(ServicesTest, LookupByImportName) {
    // Some symbols lead to a function of another name. sceNetNtohs shares sceNetHtons, because
    // swapping the two bytes of a 16-bit value is the same operation in both directions, and
    // sceNetSocket leads to net_socket_refused.
    const struct {
        const char* symbol;
        const char* library;
        void* function;
    } cases[] = {
        {"sceUserServiceGetUserName", "libSceUserService",
         reinterpret_cast<void*>(&sceUserServiceGetUserName)},
        {"sceSystemServiceParamGetInt", "libSceSystemService",
         reinterpret_cast<void*>(&sceSystemServiceParamGetInt)},
        {"sceNetNtohs", "libSceNet", reinterpret_cast<void*>(&sceNetHtons)},
        {"sceNetSocket", "libSceNet", reinterpret_cast<void*>(&net_socket_refused)},
        {"sceNpGetAccountIdA", "libSceNpManager", reinterpret_cast<void*>(&sceNpGetAccountIdA)},
        {"sceMsgDialogOpen", "libSceMsgDialog", reinterpret_cast<void*>(&sceMsgDialogOpen)},
        {"sceSaveDataDialogUpdateStatus", "libSceSaveDataDialog",
         reinterpret_cast<void*>(&sceSaveDataDialogUpdateStatus)},
        {"sceNpCommerceDialogGetResult", "libSceNpCommerce",
         reinterpret_cast<void*>(&sceNpCommerceDialogGetResult)},
        {"sceNpTrophyCreateContext", "libSceNpTrophy",
         reinterpret_cast<void*>(&sceNpTrophyCreateContext)},
        {"sceImeUpdate", "libSceIme", reinterpret_cast<void*>(&sceImeUpdate)},
    };
    for (const auto& c : cases) {
        // The lookup takes an import string, not a plain symbol, so the name is first built from
        // symbol and library as an importing program would carry it.
        const std::string import = nid_import_name(c.symbol, c.library);
        EXPECT_EQ(lookup_service_natives(import.c_str()), c.function) << c.symbol;
    }
}

} // namespace
