/*
 * Answers user queries from fixed values, except for the login event, which is handed out once and
 * then reported as absent until reset_user_service_event_locked clears its flag. The calls that
 * fill an output check its pointer first and return 0 on success.
 */
#pragma once

// libSceUserService: one local user, user 1 ("Player"), always logged in.

#include <cstdint>

constexpr int32_t kUserServiceErrorArgument = static_cast<int32_t>(0x80960005);
constexpr int32_t kUserServiceErrorNoEvent = static_cast<int32_t>(0x80960007);
constexpr int32_t kUserServiceErrorBufferTooShort = static_cast<int32_t>(0x8096000A);

struct UserServiceEvent {
    int32_t type;
    int32_t user;
};

int32_t sceUserServiceInitialize(const void* parameters);
int32_t sceUserServiceTerminate();
int32_t sceUserServiceGetInitialUser(int32_t* user);
int32_t sceUserServiceGetLoginUserIdList(int32_t* list);
int32_t sceUserServiceGetUserName(int32_t user, char* name, uint64_t size);
int32_t sceUserServiceGetEvent(UserServiceEvent* event);
int32_t sceUserServiceGetUserColor(int32_t user, int32_t* color);

// Under service_mutex (tests only).
void reset_user_service_event_locked();
