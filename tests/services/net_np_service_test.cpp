// The offline network answers and the NP request table.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/services/net_service.h"
#include "runtime/services/np_requests.h"
#include "runtime/services/np_service.h"
#include "runtime/services/service_state.h"

namespace {

// Pins down the exact return codes, errno values and written buffers of the net, net-control and
// NP natives when there is no network. Net failures are read back through one process-wide errno
// cell, so a test that checks the cell depends on which call ran last. The request tests drive the
// NP table through create, check, abort, poll and delete, and rely on identifiers being handed out
// by slot.
class NetNpTest : public ::testing::Test {
protected:
    // The request table outlives a single test, and the tests expect their first request to get
    // kNpFirstRequestId, so each starts from a reset.
    void SetUp() override { reset_services_for_test(); }
    void TearDown() override { reset_services_for_test(); }
};

TEST_F(NetNpTest, OfflineNetAnswers) {
    int32_t* cell = sceNetErrnoLoc();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(sceNetErrnoLoc(), cell);  // one cell for the process
    EXPECT_EQ(net_socket_refused(), kNetErrorNetworkDown);
    // The pointer was fetched before the failing call, so a caller that keeps it must still see
    // later errors through it.
    EXPECT_EQ(*cell, 51);

    uint8_t address[4] = {};
    // Family 28 is refused even though the text suits it: the call returns an error code and
    // leaves 47 in the cell.
    EXPECT_EQ(sceNetInetPton(28, "::1", address), kNetErrorInvalid);
    EXPECT_EQ(*cell, 47);
    EXPECT_EQ(sceNetInetPton(2, "10.1.2.3", address), 1);
    EXPECT_EQ(address[0], 10);
    EXPECT_EQ(address[3], 3);
    EXPECT_EQ(sceNetInetPton(2, "10.1.2", address), 0);
    char text[16];
    EXPECT_STREQ(sceNetInetNtop(2, address, text, sizeof(text)), "10.1.2.3");
    // The text needs 9 bytes, 8 characters and the terminator, so a size of 4 must give null.
    EXPECT_EQ(sceNetInetNtop(2, address, text, 4), nullptr);
    *cell = 0;
    EXPECT_EQ(sceNetInetNtop(28, address, text, sizeof(text)), nullptr);
    EXPECT_EQ(*cell, 47);
    EXPECT_EQ(sceNetHtons(0x1234), 0x3412);
    EXPECT_EQ(sceNetHtonl(0x12345678u), 0x78563412u);

    uint8_t info[64];
    // Both the return code and the errno cell are checked. The cell is preset to -5, so rows
    // expecting -5 show that success leaves it alone. A buffer with count 0 or -1 is refused with
    // 22, and so is a missing buffer with count 1. Socket 3 with valid arguments gives 9, while
    // socket -1 is accepted.
    const struct {
        int32_t socket;
        bool info;
        int32_t count;
        int32_t result;
        int32_t net_errno;
    } sock_info[] = {
        {3, true, 0, kNetErrorInvalid, 22},   {-1, true, 1, 0, -5},
        {3, true, 1, kNetErrorBadFile, 9},    {-1, false, 0, 0, -5},
        {3, false, 1, kNetErrorInvalid, 22},  {-1, true, -1, kNetErrorInvalid, 22},
    };
    for (const auto& c : sock_info) {
        *cell = -5;
        EXPECT_EQ(sceNetGetSockInfo(c.socket, c.info ? info : nullptr, c.count, 0), c.result)
            << c.socket << " " << c.count;
        EXPECT_EQ(*cell, c.net_errno);
    }

    // Starts at 7 so that the 0 written by the call can be told from an untouched variable.
    int32_t state = 7;
    EXPECT_EQ(sceNetCtlGetState(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(sceNetCtlGetState(nullptr), kNetCtlErrorArgument);
    EXPECT_EQ(sceNetCtlGetInfo(1, info), kNetCtlErrorNotConnected);
    // The fill shows which fields the call writes: the first keeps 0x5A5A5A5A, so it belongs to
    // the caller, and the next three become 0, 3 and 0.
    std::memset(info, 0x5A, 16);
    EXPECT_EQ(sceNetCtlGetNatInfo(info), 0);
    int32_t fields[4];
    std::memcpy(fields, info, sizeof(fields));
    EXPECT_EQ(fields[0], 0x5A5A5A5A);
    EXPECT_EQ(fields[1], 0);
    EXPECT_EQ(fields[2], 3);
    EXPECT_EQ(fields[3], 0);
    EXPECT_EQ(sceNetCtlGetNatInfo(nullptr), kNetCtlErrorArgument);
    EXPECT_EQ(http_network_error(), static_cast<int32_t>(0x80431063));
}

TEST_F(NetNpTest, NpIdentity) {
    int32_t state = 0;
    EXPECT_EQ(sceNpGetState(1, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(sceNpGetState(1, nullptr), kNpErrorArgument);
    // An account still at 0xDEAD was not written. An unknown user such as 2 gets the account
    // cleared to 0, while user -1 is an argument error and leaves it as it was.
    const struct {
        int32_t user;
        bool given;
        int32_t result;
        uint64_t account;
    } cases[] = {
        {1, true, 0, 0x5253474E00000001ull},
        {2, true, kNpErrorUserNotFound, 0},
        {-1, true, kNpErrorArgument, 0xDEAD},
        {1, false, kNpErrorArgument, 0xDEAD},
    };
    for (const auto& c : cases) {
        uint64_t account = 0xDEAD;
        EXPECT_EQ(sceNpGetAccountIdA(c.user, c.given ? &account : nullptr), c.result) << c.user;
        EXPECT_EQ(account, c.account) << c.user;
    }
    EXPECT_EQ(np_signed_out(), kNpErrorSignedOut);
}

// The request state machine: each step is an operation on one request and its expected
// return code and, for polls, the result written.
TEST_F(NetNpTest, RequestStateMachine) {
    // Check and Parental name the player by online id; the A forms pass user 1 instead.
    enum class Op { Check, CheckA, Parental, ParentalA, Poll, Abort, Delete };
    // The polled value is compared after every step, so it is 0 for operations other than a
    // successful poll.
    struct Step {
        Op op;
        int32_t result;
        int32_t polled;
    };
    // A request is busy until it is asked something or aborted. A second question fails and
    // replaces the stored result, so the poll then gives kNpErrorArgument. An abort before any
    // question polls as 0, but a question after it stores kNpErrorAborted. The count matters
    // because unused steps are zero-filled and would run as Check.
    const struct {
        const char* name;
        Step steps[4];
        int count;
    } cases[] = {
        {"answered offline",
         {{Op::Poll, kNpErrorBusy, 0}, {Op::Check, 0, 0}, {Op::Poll, 0, kNpErrorSignedOut}}, 3},
        {"asked twice",
         {{Op::CheckA, 0, 0}, {Op::Parental, kNpErrorArgument, 0}, {Op::Poll, 0, kNpErrorArgument}},
         3},
        {"aborted", {{Op::Abort, 0, 0}, {Op::ParentalA, kNpErrorAborted, 0},
                     {Op::Poll, 0, kNpErrorAborted}}, 3},
        {"aborted, never asked", {{Op::Abort, 0, 0}, {Op::Poll, 0, 0}}, 2},
        {"answered stays answered", {{Op::Check, 0, 0}, {Op::Abort, 0, 0},
                                     {Op::Poll, 0, kNpErrorSignedOut}}, 3},
        {"deleted", {{Op::Delete, 0, 0}, {Op::Poll, kNpErrorRequestNotFound, 0},
                     {Op::Check, kNpErrorRequestNotFound, 0},
                     {Op::Delete, kNpErrorRequestNotFound, 0}}, 4},
    };
    // The first word is the size of the whole block, three 8-byte words; the next test passes 16
    // and gets kNpErrorSize.
    const uint64_t param[3] = {24, 0, 0};
    uint8_t online_id[16] = {};
    int8_t age = 0;
    uint8_t info[16];
    for (const auto& c : cases) {
        const int32_t id = sceNpCreateAsyncRequest(param);
        ASSERT_EQ(id, kNpFirstRequestId) << c.name;
        for (int i = 0; i < c.count; ++i) {
            const Step& step = c.steps[i];
            int32_t polled = 0;
            int32_t result = 0;
            switch (step.op) {
            case Op::Check: result = sceNpCheckNpAvailability(id, online_id, nullptr); break;
            case Op::CheckA: result = sceNpCheckNpAvailabilityA(id, 1, nullptr); break;
            case Op::Parental: result = sceNpGetParentalControlInfo(id, online_id, &age, info); break;
            case Op::ParentalA: result = sceNpGetParentalControlInfoA(id, 1, &age, info); break;
            case Op::Poll: result = sceNpPollAsync(id, &polled); break;
            case Op::Abort: result = sceNpAbortRequest(id); break;
            case Op::Delete: result = sceNpDeleteRequest(id); break;
            }
            EXPECT_EQ(result, step.result) << c.name << " step " << i;
            EXPECT_EQ(polled, step.polled) << c.name << " step " << i;
        }
        // Frees the slot so that the next case gets kNpFirstRequestId again. After the "deleted"
        // case this call finds no request, and its result is ignored.
        sceNpDeleteRequest(id);
    }
}

TEST_F(NetNpTest, RequestArgumentsAndSlots) {
    const uint64_t wrong_size[3] = {16, 0, 0};
    EXPECT_EQ(sceNpCreateAsyncRequest(nullptr), kNpErrorArgument);
    EXPECT_EQ(sceNpCreateAsyncRequest(wrong_size), kNpErrorSize);
    const uint64_t param[3] = {24, 0, 0};
    for (uint32_t i = 0; i < kNpRequestSlots; ++i) {
        EXPECT_EQ(sceNpCreateAsyncRequest(param), kNpFirstRequestId + static_cast<int32_t>(i));
    }
    EXPECT_EQ(sceNpCreateAsyncRequest(param), kNpErrorRequestMax);
    // An identifier is tied to its slot: with the table full, freeing the fifth one makes the next
    // create return that same number.
    EXPECT_EQ(sceNpDeleteRequest(kNpFirstRequestId + 4), 0);
    EXPECT_EQ(sceNpCreateAsyncRequest(param), kNpFirstRequestId + 4);

    const int32_t id = kNpFirstRequestId;
    uint8_t online_id[16] = {};
    int8_t age = 0;
    uint8_t info[16];
    int32_t polled = 0;
    // The calls run while this array is being built, before the loop; the loop only compares the
    // stored codes.
    const struct {
        const char* name;
        int32_t result;
    } refusals[] = {
        {"poll without result", sceNpPollAsync(id, nullptr)},
        {"check without online id", sceNpCheckNpAvailability(id, nullptr, nullptr)},
        {"checkA of user -1", sceNpCheckNpAvailabilityA(id, -1, nullptr)},
        {"parental without age", sceNpGetParentalControlInfo(id, online_id, nullptr, info)},
        {"parental without info", sceNpGetParentalControlInfo(id, online_id, &age, nullptr)},
        {"parentalA of user -1", sceNpGetParentalControlInfoA(id, -1, &age, info)},
        {"check of request 0", sceNpCheckNpAvailabilityA(0, 1, nullptr)},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(r.result, kNpErrorArgument) << r.name;
    }
    // The refusals changed nothing: the request is still waiting.
    EXPECT_EQ(sceNpPollAsync(id, &polled), kNpErrorBusy);
    // Every slot is in use here, so these miss for being outside the table and not for hitting an
    // empty slot. Request 0 differs: it was an argument error above.
    const int32_t unknown[] = {kNpFirstRequestId - 1, kNpFirstRequestId + 32, -1, 1};
    for (int32_t bad : unknown) {
        EXPECT_EQ(sceNpAbortRequest(bad), kNpErrorRequestNotFound) << bad;
        EXPECT_EQ(sceNpPollAsync(bad, &polled), kNpErrorRequestNotFound) << bad;
        EXPECT_EQ(sceNpCheckNpAvailabilityA(bad, 1, nullptr), kNpErrorRequestNotFound) << bad;
    }
}

} // namespace
