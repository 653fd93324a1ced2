// The offline answers of sockets, HTTP, NP, voice, live streaming and the small dialogs.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/binder/nid_name_table.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/services/np_requests.h"
#include "runtime/services/offline_identifiers.h"
#include "runtime/services/offline_net.h"
#include "runtime/services/offline_np.h"

namespace {

// Calls the offline natives directly and compares return codes, written bytes and printed lines.
// Creating calls take identifiers from process-wide counters, and the dialogs remember their stage
// between calls, so the expected numbers hold only after a reset and in the order written.
// Changing or adding a creating call shifts the identifiers expected after it. The last test
// reaches some of the same functions by import name.
class OfflineTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_offline_identifiers_for_test();
        reset_offline_dialogs_for_test();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(OfflineTest, SocketsReportThroughTheErrnoCell) {
    // Both calls return just -1, so the reason can be told only from the cell: 50 for creating a
    // socket, then 9 for using one.
    EXPECT_EQ(offline_socket(), -1);
    EXPECT_EQ(*errno_location(), 50);
    EXPECT_EQ(offline_socket_call(), -1);
    EXPECT_EQ(*errno_location(), 9);
}

TEST_F(OfflineTest, HttpIdentifiersAndSchemes) {
    // The scheme is matched without regard to case. Connections, requests and epolls share one
    // counter, which starts at 0x10000 after the reset.
    EXPECT_EQ(sceHttpCreateConnection(1, "host", "HTTPS", 443, 1), 0x10000);
    EXPECT_EQ(sceHttpCreateRequest2(0x10000, "GET", "/", 0), 0x10001);
    // The scheme must match as a whole, so "httpx" fails although it begins with "http". A missing
    // host has its own error, even with a good scheme.
    const struct {
        const char* host;
        const char* scheme;
        int32_t result;
    } refused[] = {
        {"host", "ftp", kHttpErrorUnknownScheme}, {"host", "", kHttpErrorUnknownScheme},
        {"host", "httpx", kHttpErrorUnknownScheme}, {"host", nullptr, kHttpErrorUnknownScheme},
        {nullptr, "http", kHttpErrorOutOfMemory},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(sceHttpCreateConnection(1, c.host, c.scheme, 80, 1), c.result)
            << (c.scheme ? c.scheme : "(null)");
    }
    // The refusals above used up no identifier, so this one directly follows the request's
    // 0x10001.
    EXPECT_EQ(sceHttpCreateConnection(1, "host", "Http", 80, 1), 0x10002);
    int64_t epoll = 0;
    EXPECT_EQ(sceHttpCreateEpoll(1, &epoll), 0);
    EXPECT_EQ(epoll, 0x10003);
    EXPECT_EQ(sceHttpCreateEpoll(1, nullptr), kHttpErrorOutOfMemory);
    EXPECT_EQ(sceHttpCreateRequest2(1, "GET", nullptr, 0), kHttpErrorOutOfMemory);
    // URL identifiers come from a counter of their own and do not advance the one above.
    EXPECT_EQ(http_url_identifier(), 0x4000);
    EXPECT_EQ(http_url_identifier(), 0x4001);
    char* header = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(sceHttpGetAllResponseHeaders(1, &header, &size), static_cast<int32_t>(0x80431063));
    EXPECT_EQ(sceHttpGetAllResponseHeaders(1, nullptr, &size), kHttpErrorOutOfMemory);
    // The first call was given this pointer and must not set it, since there are no headers to
    // point to.
    EXPECT_EQ(header, nullptr);
}

TEST_F(OfflineTest, HttpWaitIsBounded) {
    const auto start = std::chrono::steady_clock::now();
    // A timeout of -1 must neither return at once nor block for good: the call pauses for at least
    // 16 ms, then reports 0 events.
    EXPECT_EQ(sceHttpWaitRequest(1, nullptr, 0, -1), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(16000));
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_EQ(sceHttpWaitRequest(1, nullptr, 0, 0), 0);
}

TEST_F(OfflineTest, NpIdComparison) {
    uint8_t a[36] = {};
    uint8_t b[36] = {};
    // The first 16 characters are the same, "Player" and ten digits; bytes 16 to 18 differ. Bytes
    // 20 to 27 are then made equal, so only the ignored part differs.
    std::memcpy(a, "Player0123456789XYZ", 19);
    std::memcpy(b, "Player0123456789ABC", 19);
    std::memset(a + 20, 7, 8);
    std::memset(b + 20, 7, 8);
    EXPECT_EQ(sceNpCmpNpId(a, b), 0);  // differ after the 16th byte only
    // Byte 27 is the last of the eight set from offset 20, so this shows that the comparison
    // reaches the end of that range.
    b[27] = 8;
    EXPECT_EQ(sceNpCmpNpId(a, b), kNpNotEqual);
    EXPECT_EQ(sceNpCmpNpId(a, nullptr), kNpErrorArgument);
    // Comparison stops at a terminator, so "abc" followed by different bytes is equal. It also
    // stops after 16 characters: Q and R at index 16 are not looked at.
    const struct {
        const char* a;
        const char* b;
        int32_t result;
    } ids[] = {
        {"abc\0x", "abc\0y", 0}, {"abc", "abd", kNpNotEqual},
        {"0123456789abcdefQ", "0123456789abcdefR", 0}, {"", "", 0},
    };
    for (const auto& c : ids) {
        EXPECT_EQ(sceNpCmpOnlineId(c.a, c.b), c.result) << c.a << " " << c.b;
    }
    EXPECT_EQ(sceNpCmpOnlineId(nullptr, "a"), kNpErrorArgument);
}

TEST_F(OfflineTest, NpAnswers) {
    uint8_t parameter[16] = {};
    // The size sits at offset 8 of the parameter. With 16 the call gets as far as the signed-out
    // answer; with 24 it stops at the argument check.
    uint64_t size = 16;
    std::memcpy(parameter + 8, &size, 8);
    uint64_t context = 0;
    EXPECT_EQ(sceNpMatching2CreateContextA(parameter, &context), kNpErrorSignedOut);
    size = 24;
    std::memcpy(parameter + 8, &size, 8);
    EXPECT_EQ(sceNpMatching2CreateContextA(parameter, &context), kNpMatchingErrorArgument);
    EXPECT_EQ(sceNpMatching2CreateContextA(nullptr, &context), kNpMatchingErrorArgument);

    // The context is checked before the user: 0x8000 with the bad user -1 gives the context error,
    // and only context 1 gets as far as the user.
    EXPECT_EQ(sceNpWebApiCreateContextA(0x8000, -1), kWebApiErrorContext);
    EXPECT_EQ(sceNpWebApiCreateContextA(1, -1), kWebApiErrorArgument);
    EXPECT_EQ(sceNpWebApiCreateContextA(1, 1), kNpErrorSignedOut);
    EXPECT_EQ(np_handle_identifier(), 1);
    // Shares its counter with np_handle_identifier, which has just returned 1.
    EXPECT_EQ(webapi_handle(1), 2);
    EXPECT_EQ(webapi_handle(0x8000), kWebApiErrorContext);
    const int filters[1] = {};
    // A name with label -1, a null filter list with count 1, and a list with count 0 are each
    // refused. The last row gets 3, the number after webapi_handle's 2, so none of the refused
    // calls consumed one.
    const struct {
        int32_t context;
        const char* name;
        int32_t label;
        const void* filters;
        uint64_t count;
        int32_t result;
    } extd[] = {
        {1, "svc", -1, filters, 1, kWebApiErrorArgument},
        {1, nullptr, -1, nullptr, 1, kWebApiErrorArgument},
        {1, nullptr, -1, filters, 0, kWebApiErrorArgument},
        {0x8000, "svc", 0, filters, 1, kWebApiErrorContext},
        {1, "svc", 0, filters, 1, 3},
    };
    for (const auto& c : extd) {
        EXPECT_EQ(sceNpWebApiCreateExtdPushEventFilter(c.context, 0, c.name, c.label, c.filters,
                                                       c.count),
                  c.result);
    }
    EXPECT_EQ(sceNpWebApiRegisterExtdPushEventCallbackA(1, 1, nullptr, nullptr), kWebApiErrorArgument);
    EXPECT_EQ(np_auth_identifier(), 0x10000001);
    EXPECT_EQ(sceNpAuthGetAuthorizationCode(1, nullptr, parameter), kNpAuthErrorArgument);
    EXPECT_EQ(sceNpAuthGetAuthorizationCode(1, parameter, parameter), kNpErrorSignedOut);
    int32_t result = 0;
    // The return value says only that the poll worked; the outcome of the request is written to
    // result.
    EXPECT_EQ(sceNpAuthPollAsync(1, &result), 0);
    EXPECT_EQ(result, kNpErrorSignedOut);
    // A null result is accepted here, whereas sceNpPollAsync refuses one.
    EXPECT_EQ(sceNpAuthPollAsync(1, nullptr), 0);

    uint32_t port = 0;
    EXPECT_EQ(sceVoiceCreatePort(&port, parameter), 0);
    EXPECT_EQ(port, 1u);
    EXPECT_EQ(sceVoiceCreatePort(&port, nullptr), kVoiceErrorArgument);
    // Preset to 5 so that the written 0 shows: nothing was read, which is why the null buffer is
    // accepted.
    uint32_t read = 5;
    EXPECT_EQ(sceVoiceReadFromOPort(1, nullptr, &read), 0);
    EXPECT_EQ(read, 0u);
    uint8_t status[16];
    // The fill shows where writing ends: byte 11 is cleared and byte 12 keeps 0xCC, so the call
    // must not go past 12 bytes of the caller's buffer.
    std::memset(status, 0xCC, sizeof(status));
    EXPECT_EQ(sceGameLiveStreamingGetCurrentStatus(status), 0);
    EXPECT_EQ(status[11], 0);
    EXPECT_EQ(status[12], 0xCC);
    EXPECT_EQ(sceGameLiveStreamingGetCurrentStatus(nullptr), kStreamingErrorArgument);
}

TEST_F(OfflineTest, DialogsFinishAtOnce) {
    // Output is captured to show that a refused open prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(invitation_dialog_open(nullptr), kDialogErrorNotInitialized);
    EXPECT_EQ(invitation_dialog_close(), kDialogErrorNotInitialized);
    EXPECT_EQ(invitation_dialog_term(), kDialogErrorNotInitialized);
    EXPECT_EQ(invitation_dialog_update(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    uint8_t result[64];
    EXPECT_EQ(invitation_dialog_init(), 0);
    EXPECT_EQ(invitation_dialog_init(), kDialogErrorInitialized);
    // The status goes from 0 before init to 1 after it, and to 3 as soon as open returns; a result
    // is refused until then.
    EXPECT_EQ(invitation_dialog_update(), 1);
    EXPECT_EQ(invitation_dialog_result(result), kDialogErrorNotFinished);
    testing::internal::CaptureStdout();
    EXPECT_EQ(invitation_dialog_open(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: InvitationDialog opened; finished at once (offline, no dialog UI)\n");
    EXPECT_EQ(invitation_dialog_update(), 3);
    EXPECT_EQ(invitation_dialog_result(nullptr), kDialogErrorArgument);
    // Bytes still at 0xEE were not written. The two words at offsets 8 and 12 are filled in, byte
    // 55 is cleared, and bytes 0 and 56 must stay untouched.
    std::memset(result, 0xEE, sizeof(result));
    EXPECT_EQ(invitation_dialog_result(result), 0);
    int32_t words[2];
    std::memcpy(words, result + 8, 8);
    EXPECT_EQ(result[0], 0xEE);
    EXPECT_EQ(words[0], static_cast<int32_t>(0x80550006));
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(result[55], 0);
    EXPECT_EQ(result[56], 0xEE);
    EXPECT_EQ(invitation_dialog_close(), 0);
    // Closing keeps the finished status; it takes term to make a new init possible.
    EXPECT_EQ(invitation_dialog_update(), 3);
    EXPECT_EQ(invitation_dialog_term(), 0);
    EXPECT_EQ(invitation_dialog_init(), 0);

    uint8_t parameter[8] = {};
    const uint32_t code = 0x8055000Au;
    std::memcpy(parameter + 4, &code, 4);
    // The null check comes before the init check here, unlike the invitation dialog, which reports
    // the missing init for the same null.
    EXPECT_EQ(error_dialog_open(nullptr), kDialogErrorArgument);
    // Each dialog has its own state: the invitation dialog is initialized at this point, but this
    // one is not.
    EXPECT_EQ(error_dialog_open(parameter), kDialogErrorNotInitialized);
    EXPECT_EQ(error_dialog_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(error_dialog_open(parameter), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: ErrorDialog opened (error 0x8055000a); finished at once (offline, no "
              "dialog UI)\n");

    EXPECT_EQ(friend_list_dialog_init(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(friend_list_dialog_open(nullptr), 0);
    // Ends the capture and drops the text; the wording is not checked for this dialog.
    testing::internal::GetCapturedStdout();
    // Only the first 4 bytes may change: they become 1, and byte 4 keeps the fill.
    std::memset(result, 0xEE, sizeof(result));
    EXPECT_EQ(friend_list_dialog_result(result), 0);
    int32_t first;
    std::memcpy(&first, result, 4);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(result[4], 0xEE);
    EXPECT_EQ(dialog_finished(), 3);
}

TEST_F(OfflineTest, LookupsServeTheirLibraries) {
    // Each row pairs a symbol and its library with the address the lookup must return. Names may
    // differ from the function behind them, as with sceInvitationDialogOpenA. The last row asks
    // the NP lookup for an HTTP symbol, which only the net lookup serves, and must get null.
    const struct {
        void* (*lookup)(const char*);
        const char* symbol;
        const char* library;
        void* function;
    } cases[] = {
        {lookup_net_natives, "socket", "libkernel", reinterpret_cast<void*>(&offline_socket)},
        {lookup_net_natives, "sceHttpCreateConnection", "libSceHttp",
         reinterpret_cast<void*>(&sceHttpCreateConnection)},
        {lookup_net_natives, "sceCompanionHttpdGetEvent", "libSceCompanionHttpd",
         reinterpret_cast<void*>(&companion_no_event)},
        {lookup_np_natives, "sceVoiceCreatePort", "libSceVoice",
         reinterpret_cast<void*>(&sceVoiceCreatePort)},
        {lookup_np_natives, "sceInvitationDialogOpenA", "libSceInvitationDialog",
         reinterpret_cast<void*>(&invitation_dialog_open)},
        {lookup_np_natives, "_ZN3sce3Xml11InitializerC1Ev", "libSceXml",
         reinterpret_cast<void*>(&offline_nothing)},
        {lookup_np_natives, "sceHttpCreateConnection", "libSceHttp", nullptr},
    };
    for (const auto& c : cases) {
        // The lookups take the import name built from symbol and library together, not the plain
        // symbol.
        const std::string import = nid_import_name(c.symbol, c.library);
        EXPECT_EQ(c.lookup(import.c_str()), c.function) << c.symbol;
    }
}

} // namespace
