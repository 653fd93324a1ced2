/*
 * Answers sign-in questions with fixed values: every user is reported as signed out, and only user
 * 1 has an account id.
 */
#include "runtime/services/np_service.h"

#include "runtime/services/np_requests.h"
#include "runtime/services/service_state.h"

namespace {
constexpr int32_t kNpStateSignedOut = 1;
constexpr uint64_t kAccountOfUser1 = 0x5253474E00000001ull;
} // namespace

int32_t sceNpGetState(int32_t /*user*/, int32_t* state) {
    if (state == nullptr) {
        return kNpErrorArgument;
    }
    *state = kNpStateSignedOut;
    return 0;
}

int32_t np_signed_out() {
    return kNpErrorSignedOut;
}

// Callbacks registered this way are never called: the sign-in state never changes.
int32_t np_next_handle() {
    return static_cast<int32_t>(next_service_handle());
}

int32_t sceNpGetAccountIdA(int32_t user, uint64_t* account) {
    if (user == -1 || account == nullptr) {
        return kNpErrorArgument;
    }
    // Any other user gets account 0 written along with the error, so the output never keeps a
    // stale id.
    if (user == 1) {
        *account = kAccountOfUser1;
        return 0;
    }
    *account = 0;
    return kNpErrorUserNotFound;
}
