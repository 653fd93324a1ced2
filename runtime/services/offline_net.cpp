/*
 * Supplies answers for a game's network imports and the table that finds them by name. Creation
 * calls take a number from the shared identifier counters, socket calls fail with -1 after setting
 * errno through errno_location, and the others return fixed codes. No connection or request object
 * is kept, so handles passed back in are ignored.
 */
#include "runtime/services/offline_net.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/services/offline_identifiers.h"

namespace {

constexpr int32_t kErrnoBadFile = 9;
constexpr int32_t kErrnoNetworkDown = 50;
constexpr uint64_t kLongestWaitMicroseconds = 16000;

// The included list expands into rows that pair an import symbol with a function address;
// OFFLINE_NATIVE exists only for that expansion.
const LibraryTableRow kOfflineNetNatives[] = {
#define OFFLINE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/offline_net_natives.inc"
#undef OFFLINE_NATIVE
};

} // namespace

void* lookup_net_natives(const char* import_name) {
    return find_in_library_table(kOfflineNetNatives, std::size(kOfflineNetNatives), import_name);
}

int32_t offline_zero() {
    return 0;
}

int32_t companion_no_event() {
    return kCompanionErrorNoEvent;
}

int32_t resolver_not_found() {
    return kResolverErrorNotFound;
}

int32_t offline_socket() {
    *errno_location() = kErrnoNetworkDown;
    return -1;
}

// Since offline_socket never gives out a descriptor, one passed in here is reported as bad, not as
// a network failure.
int32_t offline_socket_call() {
    *errno_location() = kErrnoBadFile;
    return -1;
}

// Epolls, connections and requests draw on the same Http counter, so their handles differ from one
// another.
int32_t sceHttpCreateEpoll(int32_t /*context*/, int64_t* handle) {
    if (handle == nullptr) {
        return kHttpErrorOutOfMemory;
    }
    *handle = static_cast<int64_t>(take_identifier(OfflineIdentifier::Http));
    return 0;
}

// A game that polls its requests in a loop gets a short sleep instead of a busy spin.
int32_t sceHttpWaitRequest(int64_t /*handle*/, void* /*events*/, int32_t /*count*/,
                           int64_t timeout) {
    // The cast turns a negative timeout into a huge value, which the cap then cuts down: -1 sleeps
    // 16 ms, 500 sleeps 500 microseconds, and 0 returns at once.
    const uint64_t microseconds = static_cast<uint64_t>(timeout);
    if (microseconds != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(
            microseconds < kLongestWaitMicroseconds ? microseconds : kLongestWaitMicroseconds));
    }
    return 0;
}

int32_t sceHttpCreateConnection(int32_t /*template_id*/, const char* host, const char* scheme,
                                uint16_t /*port*/, int32_t /*keep_alive*/) {
    if (host == nullptr) {
        return kHttpErrorOutOfMemory;
    }
    // Case is ignored, so "HTTPS" passes; a null scheme counts as unknown, unlike a null host.
    if (scheme == nullptr || (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0)) {
        return kHttpErrorUnknownScheme;
    }
    return take_identifier(OfflineIdentifier::Http);
}

int32_t sceHttpCreateRequest2(int32_t /*connection*/, const char* /*method*/, const char* path,
                              uint64_t /*length*/) {
    if (path == nullptr) {
        return kHttpErrorOutOfMemory;
    }
    return take_identifier(OfflineIdentifier::Http);
}

int32_t http_url_identifier() {
    return take_identifier(OfflineIdentifier::HttpByUrl);
}

// Both pointers are checked but left unwritten. The code returned equals kHttpErrorNetwork in
// net_service.h.
int32_t sceHttpGetAllResponseHeaders(int32_t /*request*/, char** header, uint64_t* size) {
    if (header == nullptr || size == nullptr) {
        return kHttpErrorOutOfMemory;
    }
    return static_cast<int32_t>(0x80431063);
}
