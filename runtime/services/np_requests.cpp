/*
 * Runs a fixed table of request slots through a small state machine. A request is created, one
 * query answers it on the spot with the signed-out result, and polls read that result until
 * deletion frees the slot. An abort made before the query turns the query into an abort error. The
 * table is shared between threads, so slots are touched only under service_mutex.
 */
#include "runtime/services/np_requests.h"

#include "runtime/services/service_state.h"

namespace {

// A query moves Created to Answered and an abort moves it to Aborted; only deletion or a reset
// leads back to Free.
enum class RequestState : uint8_t { Free, Created, Answered, Aborted };

struct NpAsyncRequest {
    RequestState state = RequestState::Free;
    int32_t result = 0;
};

constexpr uint64_t kCreateParamSize = 24;

// Guarded by service_mutex.
NpAsyncRequest g_requests[kNpRequestSlots];

// The caller must hold service_mutex, and keep it for as long as it uses the returned pointer.
NpAsyncRequest* find_locked(int32_t id) {
    // Unsigned wrap-around lets one comparison reject ids on both sides of the range: 0x20000001
    // gives index 0, 0x20000020 gives 31, and 0 wraps to 0xDFFFFFFF, far past the last slot.
    const uint32_t index = static_cast<uint32_t>(id) - static_cast<uint32_t>(kNpFirstRequestId);
    if (index >= kNpRequestSlots || g_requests[index].state == RequestState::Free) {
        return nullptr;
    }
    return &g_requests[index];
}

// The answer of every query: the console is offline.
int32_t answer_query(int32_t id) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (id == 0) {
        return kNpErrorArgument;
    }
    NpAsyncRequest* request = find_locked(id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    switch (request->state) {
    case RequestState::Aborted:
        request->result = kNpErrorAborted;
        return kNpErrorAborted;
    // A request serves one query. A second one fails and also replaces the stored result, so later
    // polls report kNpErrorArgument.
    case RequestState::Answered:
        request->result = kNpErrorArgument;
        return kNpErrorArgument;
    // Free was ruled out by find_locked, so this is Created. The query itself succeeds; the
    // signed-out error waits for sceNpPollAsync.
    default:
        request->state = RequestState::Answered;
        request->result = kNpErrorSignedOut;
        return 0;
    }
}

} // namespace

int32_t sceNpCreateAsyncRequest(const uint64_t* param) {
    if (param == nullptr) {
        return kNpErrorArgument;
    }
    // The first word carries the parameter block's own size and must be exactly 24.
    if (param[0] != kCreateParamSize) {
        return kNpErrorSize;
    }
    std::lock_guard<std::mutex> lock(service_mutex);
    // The lowest free slot wins, so a deleted id can be handed out again.
    for (uint32_t i = 0; i < kNpRequestSlots; ++i) {
        if (g_requests[i].state == RequestState::Free) {
            g_requests[i] = {RequestState::Created, 0};
            return kNpFirstRequestId + static_cast<int32_t>(i);
        }
    }
    return kNpErrorRequestMax;
}

int32_t sceNpDeleteRequest(int32_t id) {
    std::lock_guard<std::mutex> lock(service_mutex);
    NpAsyncRequest* request = find_locked(id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    *request = {};
    return 0;
}

int32_t sceNpAbortRequest(int32_t id) {
    std::lock_guard<std::mutex> lock(service_mutex);
    NpAsyncRequest* request = find_locked(id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    // An answered request keeps its state and result, yet aborting it still returns 0.
    if (request->state != RequestState::Answered) {
        request->state = RequestState::Aborted;
    }
    return 0;
}

int32_t sceNpPollAsync(int32_t id, int32_t* result) {
    if (result == nullptr) {
        return kNpErrorArgument;
    }
    std::lock_guard<std::mutex> lock(service_mutex);
    NpAsyncRequest* request = find_locked(id);
    if (request == nullptr) {
        return kNpErrorRequestNotFound;
    }
    if (request->state == RequestState::Created) {
        return kNpErrorBusy;
    }
    *result = request->result;
    return 0;
}

int32_t sceNpCheckNpAvailability(int32_t id, const void* online_id, void* /*reserved*/) {
    if (online_id == nullptr) {
        return kNpErrorArgument;
    }
    return answer_query(id);
}

int32_t sceNpCheckNpAvailabilityA(int32_t id, int32_t user, void* /*reserved*/) {
    if (user == -1) {
        return kNpErrorArgument;
    }
    return answer_query(id);
}

// The age and info pointers must be non-null but are never filled in; the outcome arrives through
// the poll alone.
int32_t sceNpGetParentalControlInfo(int32_t id, const void* online_id, int8_t* age, void* info) {
    if (online_id == nullptr || age == nullptr || info == nullptr) {
        return kNpErrorArgument;
    }
    return answer_query(id);
}

int32_t sceNpGetParentalControlInfoA(int32_t id, int32_t user, int8_t* age, void* info) {
    if (user == -1 || age == nullptr || info == nullptr) {
        return kNpErrorArgument;
    }
    return answer_query(id);
}

void reset_np_requests_locked() {
    for (NpAsyncRequest& request : g_requests) {
        request = {};
    }
}
