/*
 * Declares the offline answers and the error codes they return. A caller gets a function address
 * from lookup_np_natives or calls a function directly. Dialog functions depend on order: init,
 * open, update or result, then term, with the error codes below naming a broken step. The
 * remaining functions do not depend on earlier calls, apart from the identifiers, which count
 * upward.
 */
#pragma once

// NP, voice, live streaming, the XML initializer and three small dialogs, answered offline:
// services the game asks for online data report them unavailable, creations get fresh
// identifiers, and the dialogs finish as soon as they open.

#include <cstdint>

constexpr int32_t kNpMatchingErrorArgument = static_cast<int32_t>(0x80550C0A);
constexpr int32_t kNpMatchingErrorNoContext = static_cast<int32_t>(0x80550C0B);
constexpr int32_t kNpServerError = static_cast<int32_t>(0x8055070E);
// Comparison functions return 0 for equal and this code otherwise, so the result gives no ordering
// and cannot serve as a sort key.
constexpr int32_t kNpNotEqual = static_cast<int32_t>(0x80550609);
constexpr int32_t kNpAuthErrorArgument = static_cast<int32_t>(0x80550301);
constexpr int32_t kWebApiErrorArgument = static_cast<int32_t>(0x80552902);
constexpr int32_t kWebApiErrorContext = static_cast<int32_t>(0x80552903);
constexpr int32_t kStreamingErrorArgument = static_cast<int32_t>(0x80A10003);
constexpr int32_t kStreamingUnavailable = static_cast<int32_t>(0x80A10002);
constexpr int32_t kVoiceErrorArgument = static_cast<int32_t>(0x8023BA01);
// NotInitialized comes from open, close and term before init, Initialized from a second init
// without a term, and NotFinished from reading a result before open.
constexpr int32_t kDialogErrorNotInitialized = static_cast<int32_t>(0x80B80003);
constexpr int32_t kDialogErrorInitialized = static_cast<int32_t>(0x80B80004);
constexpr int32_t kDialogErrorNotFinished = static_cast<int32_t>(0x80B80005);
constexpr int32_t kDialogErrorArgument = static_cast<int32_t>(0x80B8000D);

// Like lookup_net_natives, this returns an untyped address that has to be called with the
// signature declared below.
void* lookup_np_natives(const char* import_name);

void offline_nothing();
int32_t dialog_finished();
int32_t np_unavailable();
int32_t np_server_error();
int32_t matching_no_context();
int32_t streaming_unavailable();
int32_t np_handle_identifier();
int32_t np_auth_identifier();
// Both records must be readable up to byte 27; a null pointer gives kNpErrorArgument from
// np_requests.h.
int32_t sceNpCmpNpId(const uint8_t* a, const uint8_t* b);
int32_t sceNpCmpOnlineId(const char* a, const char* b);
int32_t sceNpMatching2CreateContextA(const uint8_t* parameter, void* context);
int32_t sceNpWebApiCreateContextA(int32_t library_context, int32_t user);
// Takes a fresh identifier on each successful call; no matching release is needed, as nothing is
// stored for it.
int32_t webapi_handle(int32_t library_context);
int32_t sceNpWebApiCreateExtdPushEventFilter(int32_t library_context, int32_t handle,
                                             const char* service_name, int32_t service_label,
                                             const void* filters, uint64_t filter_count);
int32_t sceNpWebApiRegisterExtdPushEventCallbackA(int32_t library_context, int32_t filter,
                                                  void* callback, void* argument);
// The code buffer must be non-null but stays unwritten.
int32_t sceNpAuthGetAuthorizationCode(int32_t request, const void* parameter, void* code);
// Reports completion at once for any request, so a polling loop ends on its first pass.
int32_t sceNpAuthPollAsync(int32_t request, int32_t* result);
int32_t sceGameLiveStreamingGetCurrentStatus(uint8_t* status);
int32_t sceGameLiveStreamingGetSocialFeedbackMessagesCount(int32_t type, uint32_t* count);
int32_t sceVoiceCreatePort(uint32_t* port, const void* parameters);
int32_t sceVoiceReadFromOPort(uint32_t port, void* data, uint32_t* size);

// Pastes the name in front of each suffix, so invitation declares invitation_dialog_init through
// invitation_dialog_term. The definitions in offline_np.cpp are written out by hand, so a changed
// signature must be changed in both places.
#define OFFLINE_DIALOG_FUNCTIONS(name)                                                         \
    int32_t name##_dialog_init();                                                              \
    int32_t name##_dialog_open(const uint8_t* parameter);                                      \
    int32_t name##_dialog_update();                                                            \
    int32_t name##_dialog_result(uint8_t* result);                                             \
    int32_t name##_dialog_close();                                                             \
    int32_t name##_dialog_term();
// Each name here has its own status word, so one dialog's init or term does not affect the others.
OFFLINE_DIALOG_FUNCTIONS(invitation)
OFFLINE_DIALOG_FUNCTIONS(error)
OFFLINE_DIALOG_FUNCTIONS(friend_list)
#undef OFFLINE_DIALOG_FUNCTIONS

// Dialog status words back to 0 (tests only).
void reset_offline_dialogs_for_test();
