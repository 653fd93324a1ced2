#pragma once

// NP asynchronous requests: 32 slots that the availability and parental-control queries answer
// at once with "not signed in", since the console is never online.

#include <cstdint>

constexpr int32_t kNpErrorArgument = static_cast<int32_t>(0x80550003);
constexpr int32_t kNpErrorSignedOut = static_cast<int32_t>(0x80550006);
constexpr int32_t kNpErrorUserNotFound = static_cast<int32_t>(0x80550007);
constexpr int32_t kNpErrorSize = static_cast<int32_t>(0x80550011);
constexpr int32_t kNpErrorAborted = static_cast<int32_t>(0x80550012);
constexpr int32_t kNpErrorRequestMax = static_cast<int32_t>(0x80550013);
constexpr int32_t kNpErrorRequestNotFound = static_cast<int32_t>(0x80550014);
constexpr int32_t kNpErrorBusy = static_cast<int32_t>(0x80550015);
constexpr int32_t kNpFirstRequestId = 0x20000001;
constexpr uint32_t kNpRequestSlots = 32;

int32_t sceNpCreateAsyncRequest(const uint64_t* param);
int32_t sceNpDeleteRequest(int32_t id);
int32_t sceNpAbortRequest(int32_t id);
int32_t sceNpPollAsync(int32_t id, int32_t* result);
int32_t sceNpCheckNpAvailability(int32_t id, const void* online_id, void* reserved);
int32_t sceNpCheckNpAvailabilityA(int32_t id, int32_t user, void* reserved);
int32_t sceNpGetParentalControlInfo(int32_t id, const void* online_id, int8_t* age, void* info);
int32_t sceNpGetParentalControlInfoA(int32_t id, int32_t user, int8_t* age, void* info);

// Under service_mutex (tests only).
void reset_np_requests_locked();
