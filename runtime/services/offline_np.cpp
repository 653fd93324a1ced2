/*
 * Answers online-service imports from fixed codes, fresh identifiers and one status word per
 * dialog. Each dialog goes from none to initialized by init, to finished by open, and back to none
 * by term; the public dialog functions are thin wrappers that pick the dialog and fill its result
 * record. Other calls check their arguments first and then report signed out, an empty result or a
 * new identifier. The status words are atomics and are the only state held here; identifiers come
 * from take_identifier.
 */
#include "runtime/services/offline_np.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/np_requests.h"
#include "runtime/services/offline_identifiers.h"
#include "runtime/services/offline_net.h"

namespace {

// None must stay 0, because the static status words start out zeroed. The update functions pass
// these values to the guest unchanged.
constexpr uint32_t kDialogNone = 0;
constexpr uint32_t kDialogInitialized = 1;
constexpr uint32_t kDialogFinished = 3;
constexpr size_t kOnlineIdText = 16;
// An id record is compared in two pieces: text in bytes 0 to 15 and opaque data in bytes 20 to 27.
constexpr size_t kNpIdOpaqueOffset = 20;
constexpr size_t kNpIdOpaqueSize = 8;
constexpr uint64_t kMatchingContextParameterSize = 16;
constexpr int32_t kLibraryContextLimit = 0x8000;

// The enumerators index both g_dialog_status and kDialogNames, so a new dialog goes before Count
// and needs a name at the same position.
enum class Dialog { Invitation, Error, FriendList, Count };

std::atomic<uint32_t> g_dialog_status[static_cast<int>(Dialog::Count)];

const char* const kDialogNames[] = {"InvitationDialog", "ErrorDialog", "NpFriendListDialog"};

std::atomic<uint32_t>& status_of(Dialog dialog) {
    return g_dialog_status[static_cast<int>(dialog)];
}

// The compare-and-swap lets just one of several racing callers succeed. A finished dialog also
// counts as initialized, so it has to be terminated before it can be initialized again.
int32_t dialog_init(Dialog dialog) {
    uint32_t expected = kDialogNone;
    return status_of(dialog).compare_exchange_strong(expected, kDialogInitialized)
               ? 0
               : kDialogErrorInitialized;
}

// Opening goes straight to finished, so a game polling the status sees the end on its next update.
// A finished dialog may be opened again without another init.
int32_t dialog_open(Dialog dialog, const char* suffix) {
    if (status_of(dialog).load() == kDialogNone) {
        return kDialogErrorNotInitialized;
    }
    std::printf("Runtime: %s opened%s; finished at once (offline, no dialog UI)\n",
                kDialogNames[static_cast<int>(dialog)], suffix);
    status_of(dialog).exchange(kDialogFinished);
    return 0;
}

// Only checks that the dialog was initialized. The status stays as it is, so the result can still
// be read after closing.
int32_t dialog_close(Dialog dialog) {
    return status_of(dialog).load() == kDialogNone ? kDialogErrorNotInitialized : 0;
}

int32_t dialog_term(Dialog dialog) {
    if (status_of(dialog).load() == kDialogNone) {
        return kDialogErrorNotInitialized;
    }
    status_of(dialog).exchange(kDialogNone);
    return 0;
}

// The state is checked before the pointer: a null result on an unfinished dialog reports
// kDialogErrorNotFinished. The wrappers write to the record only after a 0 from here.
int32_t dialog_result_ready(Dialog dialog, const uint8_t* result) {
    if (status_of(dialog).load() != kDialogFinished) {
        return kDialogErrorNotFinished;
    }
    return result == nullptr ? kDialogErrorArgument : 0;
}

// Online-id texts compare over at most 16 bytes, stopping after the first NUL.
bool online_ids_equal(const char* a, const char* b) {
    return std::strncmp(a, b, kOnlineIdText) == 0;
}

// The function names in the included list must be declared by this point, since each row takes an
// address.
const LibraryTableRow kOfflineNpNatives[] = {
#define OFFLINE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/offline_np_natives.inc"
#undef OFFLINE_NATIVE
};

} // namespace

void* lookup_np_natives(const char* import_name) {
    return find_in_library_table(kOfflineNpNatives, std::size(kOfflineNpNatives), import_name);
}

void offline_nothing() {}

// A constant answer that does not look at the status words, so it holds even before any init.
int32_t dialog_finished() {
    return static_cast<int32_t>(kDialogFinished);
}

int32_t np_unavailable() {
    return kNpErrorSignedOut;
}

int32_t np_server_error() {
    return kNpServerError;
}

int32_t matching_no_context() {
    return kNpMatchingErrorNoContext;
}

int32_t streaming_unavailable() {
    return kStreamingUnavailable;
}

int32_t np_handle_identifier() {
    return take_identifier(OfflineIdentifier::NpHandle);
}

int32_t np_auth_identifier() {
    return take_identifier(OfflineIdentifier::NpAuthRequest);
}

int32_t sceNpCmpNpId(const uint8_t* a, const uint8_t* b) {
    if (a == nullptr || b == nullptr) {
        return kNpErrorArgument;
    }
    // Bytes 16 to 19 take no part, so two records that differ only there are equal. The text may
    // end early at a NUL, but the opaque bytes are compared in full.
    const bool equal =
        online_ids_equal(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) &&
        std::memcmp(a + kNpIdOpaqueOffset, b + kNpIdOpaqueOffset, kNpIdOpaqueSize) == 0;
    return equal ? 0 : kNpNotEqual;
}

int32_t sceNpCmpOnlineId(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return kNpErrorArgument;
    }
    return online_ids_equal(a, b) ? 0 : kNpNotEqual;
}

// A well-formed request still fails with signed out, and context is never written.
int32_t sceNpMatching2CreateContextA(const uint8_t* parameter, void* context) {
    if (parameter == nullptr || context == nullptr) {
        return kNpMatchingErrorArgument;
    }
    uint64_t size;
    // The size sits at byte 8 and is copied out, so the block need not be aligned for a 64-bit
    // read.
    std::memcpy(&size, parameter + 8, sizeof(size));
    return size == kMatchingContextParameterSize ? kNpErrorSignedOut : kNpMatchingErrorArgument;
}

int32_t sceNpWebApiCreateContextA(int32_t library_context, int32_t user) {
    // The limit itself is refused: 0x7FFF passes and 0x8000 does not. This check precedes the user
    // check, so it decides the error when both are bad.
    if (library_context >= kLibraryContextLimit) {
        return kWebApiErrorContext;
    }
    if (user == -1) {
        return kWebApiErrorArgument;
    }
    return kNpErrorSignedOut;
}

// Hands out numbers from the NpHandle counter, the same one np_handle_identifier uses, so the two
// never return the same value.
int32_t webapi_handle(int32_t library_context) {
    if (library_context >= kLibraryContextLimit) {
        return kWebApiErrorContext;
    }
    return take_identifier(OfflineIdentifier::NpHandle);
}

int32_t sceNpWebApiCreateExtdPushEventFilter(int32_t library_context, int32_t /*handle*/,
                                             const char* service_name, int32_t service_label,
                                             const void* filters, uint64_t filter_count) {
    // A service label of -1 is refused only when a service name is given. These checks run before
    // the context check, so an empty filter list reports kWebApiErrorArgument even with a bad
    // library context.
    if ((service_name != nullptr && service_label == -1) || filters == nullptr ||
        filter_count == 0) {
        return kWebApiErrorArgument;
    }
    return webapi_handle(library_context);
}

int32_t sceNpWebApiRegisterExtdPushEventCallbackA(int32_t /*library_context*/, int32_t /*filter*/,
                                                  void* callback, void* /*argument*/) {
    return callback == nullptr ? kWebApiErrorArgument : kNpErrorSignedOut;
}

int32_t sceNpAuthGetAuthorizationCode(int32_t /*request*/, const void* parameter, void* code) {
    if (parameter == nullptr || code == nullptr) {
        return kNpAuthErrorArgument;
    }
    return kNpErrorSignedOut;
}

// Returning 0 marks the poll as done, while the signed-out error travels in result. The request id
// is not looked up, and a null result is tolerated.
int32_t sceNpAuthPollAsync(int32_t /*request*/, int32_t* result) {
    if (result != nullptr) {
        *result = kNpErrorSignedOut;
    }
    return 0;
}

int32_t sceGameLiveStreamingGetCurrentStatus(uint8_t* status) {
    if (status == nullptr) {
        return kStreamingErrorArgument;
    }
    // The caller must provide at least 12 writable bytes.
    std::memset(status, 0, 12);
    return 0;
}

int32_t sceGameLiveStreamingGetSocialFeedbackMessagesCount(int32_t /*type*/, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return 0;
}

// The port is written only on success, with numbers that start at 1. The parameters are tested for
// null and not read.
int32_t sceVoiceCreatePort(uint32_t* port, const void* parameters) {
    if (port == nullptr || parameters == nullptr) {
        return kVoiceErrorArgument;
    }
    *port = static_cast<uint32_t>(take_identifier(OfflineIdentifier::VoicePort));
    return 0;
}

// Reports zero bytes read and leaves the data buffer untouched, so the caller must go by size.
int32_t sceVoiceReadFromOPort(uint32_t /*port*/, void* /*data*/, uint32_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

int32_t invitation_dialog_init() { return dialog_init(Dialog::Invitation); }
int32_t invitation_dialog_open(const uint8_t* /*parameter*/) { return dialog_open(Dialog::Invitation, ""); }
int32_t invitation_dialog_update() { return static_cast<int32_t>(status_of(Dialog::Invitation).load()); }
int32_t invitation_dialog_close() { return dialog_close(Dialog::Invitation); }
int32_t invitation_dialog_term() { return dialog_term(Dialog::Invitation); }
// The record must have room for 56 bytes; bytes 0 to 7 are left alone.
int32_t invitation_dialog_result(uint8_t* result) {
    const int32_t ready = dialog_result_ready(Dialog::Invitation, result);
    if (ready != 0) {
        return ready;
    }
    // The signed-out code goes to byte 8 and the 1 to byte 12; the next 40 bytes, 16 to 55, are
    // cleared.
    const int32_t words[2] = {kNpErrorSignedOut, 1};
    std::memcpy(result + 8, words, sizeof(words));
    std::memset(result + 16, 0, 40);
    return 0;
}

int32_t error_dialog_init() { return dialog_init(Dialog::Error); }
// Of the three open functions only this one needs its parameter, because it prints the error code
// stored at byte 4.
int32_t error_dialog_open(const uint8_t* parameter) {
    if (parameter == nullptr) {
        return kDialogErrorArgument;
    }
    uint32_t code;
    std::memcpy(&code, parameter + 4, sizeof(code));
    // The text takes 19 characters and a NUL, for example " (error 0x80550006)", so 32 bytes are
    // enough.
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " (error 0x%08x)", code);
    return dialog_open(Dialog::Error, suffix);
}
int32_t error_dialog_update() { return static_cast<int32_t>(status_of(Dialog::Error).load()); }
// Nothing is written to the record here; the return value alone tells whether the dialog is
// finished.
int32_t error_dialog_result(uint8_t* result) { return dialog_result_ready(Dialog::Error, result); }
int32_t error_dialog_close() { return dialog_close(Dialog::Error); }
int32_t error_dialog_term() { return dialog_term(Dialog::Error); }

int32_t friend_list_dialog_init() { return dialog_init(Dialog::FriendList); }
int32_t friend_list_dialog_open(const uint8_t* /*parameter*/) { return dialog_open(Dialog::FriendList, ""); }
int32_t friend_list_dialog_update() { return static_cast<int32_t>(status_of(Dialog::FriendList).load()); }
int32_t friend_list_dialog_close() { return dialog_close(Dialog::FriendList); }
int32_t friend_list_dialog_term() { return dialog_term(Dialog::FriendList); }
int32_t friend_list_dialog_result(uint8_t* result) {
    const int32_t ready = dialog_result_ready(Dialog::FriendList, result);
    if (ready != 0) {
        return ready;
    }
    // Only the first four bytes of the record are set.
    const int32_t finished = 1;
    std::memcpy(result, &finished, sizeof(finished));
    return 0;
}

void reset_offline_dialogs_for_test() {
    for (auto& status : g_dialog_status) {
        status.store(kDialogNone);
    }
}
