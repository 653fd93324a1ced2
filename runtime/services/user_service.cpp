// libSceUserService.

#include "runtime/services/user_service.h"

#include <cstdio>
#include <cstring>

#include "runtime/services/service_state.h"

namespace {

// The functions that take a user id refuse every other value, so this is the id they must also
// hand out.
constexpr int32_t kTheUser = 1;
constexpr char kUserName[] = "Player";

// Guarded by service_mutex: the one login event goes out once per process.
bool g_event_delivered = false;

} // namespace

int32_t sceUserServiceInitialize(const void* /*parameters*/) {
    std::printf("Runtime: UserService initialized (user 1 logged in)\n");
    return 0;
}

int32_t sceUserServiceTerminate() {
    return 0;
}

int32_t sceUserServiceGetInitialUser(int32_t* user) {
    if (user == nullptr) {
        return kUserServiceErrorArgument;
    }
    *user = kTheUser;
    return 0;
}

int32_t sceUserServiceGetLoginUserIdList(int32_t* list) {
    if (list == nullptr) {
        return kUserServiceErrorArgument;
    }
    // The caller's array needs room for four ids. The three slots after the user are filled with
    // -1, so no old value is left there to be taken for an id.
    list[0] = kTheUser;
    list[1] = -1;
    list[2] = -1;
    list[3] = -1;
    return 0;
}

int32_t sceUserServiceGetUserName(int32_t user, char* name, uint64_t size) {
    if (user != kTheUser || name == nullptr) {
        return kUserServiceErrorArgument;
    }
    // sizeof counts the closing NUL, so "Player" needs 7 bytes: a size of 6 is refused and the
    // buffer is left untouched.
    if (size < sizeof(kUserName)) {
        return kUserServiceErrorBufferTooShort;
    }
    std::memcpy(name, kUserName, sizeof(kUserName));
    return 0;
}

int32_t sceUserServiceGetEvent(UserServiceEvent* event) {
    if (event == nullptr) {
        return kUserServiceErrorArgument;
    }
    // The lock covers both the test and the set, so two threads polling at once cannot both
    // receive the event.
    std::lock_guard<std::mutex> lock(service_mutex);
    if (g_event_delivered) {
        return kUserServiceErrorNoEvent;
    }
    event->type = 0;
    event->user = kTheUser;
    g_event_delivered = true;
    return 0;
}

int32_t sceUserServiceGetUserColor(int32_t user, int32_t* color) {
    if (user != kTheUser || color == nullptr) {
        return kUserServiceErrorArgument;
    }
    *color = 0;
    return 0;
}

// Takes no lock itself: service_mutex is a plain std::mutex, and locking it again here would hang
// a caller that already holds it.
void reset_user_service_event_locked() {
    g_event_delivered = false;
}
