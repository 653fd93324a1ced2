// The pad library's exports: the open, close and handle checks, the reads, the controller
// information and the vibration request.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/services/pad/pad.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_internal.h"
#include "runtime/services/pad/pad_read.h"
#include "runtime/services/pad/pad_testing.h"

// The game gets this structure through a raw pointer, so its layout is a binary contract. Moving
// one of these fields stops the build here.
static_assert(offsetof(PadState, l2) == 8);
static_assert(offsetof(PadState, orientation) == 12);
static_assert(offsetof(PadState, motion) == 28);
static_assert(offsetof(PadState, touch_count) == 52);
static_assert(offsetof(PadState, touches) == 60);
static_assert(offsetof(PadState, connected) == 76);
static_assert(offsetof(PadState, timestamp_us) == 80);
static_assert(offsetof(PadState, connection_count) == 104);

namespace {

constexpr int32_t kPadHandle = 1;
constexpr int32_t kPadUser = 1;
constexpr int32_t kLargestPadRead = 64;
constexpr uint32_t kTouchPadDensityBits = 0x423370A4;  // 44.86 pixels per millimetre
constexpr size_t kControllerInformationSize = 28;

// open_mutex comes before state_mutex where both are held: a read keeps the first while it copies
// the published state under the second. Taking them the other way round could deadlock.
PadShared g_shared;

// 0 when the handle names the open pad; the caller holds the pad-open lock.
int32_t check_handle_locked(int32_t handle) {
    return handle == kPadHandle && g_shared.opened ? 0 : kPadErrorInvalidHandle;
}

// Takes the open lock itself, so a caller that already holds it must use check_handle_locked;
// std::mutex is not recursive. The answer can be out of date once the lock is released.
int32_t check_handle(int32_t handle) {
    std::lock_guard lock(g_shared.open_mutex);
    return check_handle_locked(handle);
}

} // namespace

PadShared& pad_shared() {
    return g_shared;
}

int32_t scePadInit() {
    std::lock_guard lock(g_shared.open_mutex);
    g_shared.initialized = true;
    return 0;
}

// Accepts user 1, type 0 or 2 and index 0. The checks run in the order initialised, arguments,
// already open, and a failed one changes nothing.
int32_t scePadOpen(int32_t user_id, int32_t type, int32_t index, const void* parameter) {
    {
        std::lock_guard lock(g_shared.open_mutex);
        if (!g_shared.initialized) {
            return kPadErrorNotInitialized;
        }
        if (user_id != kPadUser || (type != 0 && type != 2) || index != 0) {
            return kPadErrorInvalidArg;
        }
        if (g_shared.opened) {
            return kPadErrorAlreadyOpened;
        }
        g_shared.opened = true;
    }
    // Called after the block above has released the open lock, with the pad already marked open.
    start_pad_host_thread();
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    return kPadHandle;
}

int32_t scePadClose(int32_t handle) {
    std::lock_guard lock(g_shared.open_mutex);
    if (const int32_t result = check_handle_locked(handle)) {
        return result;
    }
    // The initialised flag stays set, so the pad can be opened again without another scePadInit.
    g_shared.opened = false;
    return 0;
}

int32_t scePadReadState(int32_t handle, PadState* state) {
    // Taken before the lock, so the time spent waiting for another read counts towards the slow
    // calls.
    const uint64_t t0 = pad_hooks().now_us();
    std::lock_guard lock(g_shared.open_mutex);
    if (const int32_t result = check_handle_locked(handle)) {
        return result;
    }
    if (state == nullptr) {
        return kPadErrorInvalidArg;
    }
    pad_read_locked(state);
    count_pad_read();
    note_pad_timing(PadTiming::Read, t0);
    return 0;
}

// Fills one state whatever `count` allows, and returns 1 as the number of states written. For
// example, a count of 64 still writes just states[0].
int32_t scePadRead(int32_t handle, PadState* states, int32_t count) {
    if (const int32_t result = check_handle(handle)) {
        return result;
    }
    if (states == nullptr || count < 1 || count > kLargestPadRead) {
        return kPadErrorInvalidArg;
    }
    // check_handle has released the lock by now, and scePadReadState takes it and checks the
    // handle again. A close between the two therefore gives the handle error instead of a read.
    const int32_t result = scePadReadState(handle, states);
    return result != 0 ? result : 1;
}

int32_t scePadGetControllerInformation(int32_t handle, uint8_t* information) {
    const uint64_t t0 = pad_hooks().now_us();
    if (const int32_t result = check_handle(handle)) {
        return result;
    }
    if (information == nullptr) {
        return kPadErrorInvalidArg;
    }
    // At least 1 is reported: a published count of 0 or 1 gives 1, and 3 gives 3.
    uint8_t connection_count = 1;
    {
        std::lock_guard lock(g_shared.state_mutex);
        if (g_shared.published.connection_count > 1) {
            connection_count = g_shared.published.connection_count;
        }
    }
    // Built locally and copied out whole, so the caller's buffer needs 28 bytes but no particular
    // alignment. Bytes 13 to 27 stay 0.
    uint8_t record[kControllerInformationSize] = {};
    const uint32_t density = kTouchPadDensityBits;
    const uint16_t resolution[2] = {1920, 943};
    std::memcpy(record, &density, sizeof(density));
    std::memcpy(record + 4, resolution, sizeof(resolution));
    record[8] = 2;  // left stick neutral zone
    record[9] = 2;  // right stick neutral zone
    record[10] = 0; // connection type: local
    record[11] = connection_count;
    record[12] = 1; // connected
    std::memcpy(information, record, sizeof(record));
    note_pad_timing(PadTiming::Info, t0);
    return 0;
}

int32_t scePadSetVibration(int32_t handle, const uint8_t* parameters) {
    const uint64_t t0 = pad_hooks().now_us();
    if (const int32_t result = check_handle(handle)) {
        return result;
    }
    if (parameters == nullptr) {
        return kPadErrorInvalidArg;
    }
    {
        std::lock_guard lock(g_shared.state_mutex);
        PadVibration& vibration = g_shared.vibration;
        // The request number rises when a strength differs from the stored one. Repeating the same
        // pair leaves it alone, so a first call with 0 and 0 keeps request 0, though the call is
        // still counted below.
        if (vibration.large != parameters[0] || vibration.small != parameters[1]) {
            vibration.large = parameters[0];
            vibration.small = parameters[1];
            ++vibration.request;
        }
    }
    note_pad_timing(PadTiming::Vibration, t0);
    count_pad_vibration();
    return 0;
}

int32_t scePadSetLightBar(int32_t handle, const void* parameters) {
    return check_handle(handle);
}

int32_t scePadResetLightBar(int32_t handle) {
    return check_handle(handle);
}

int32_t scePadSetTiltCorrectionState(int32_t handle, bool enable) {
    return check_handle(handle);
}

void pad_reset_for_test() {
    {
        // The read values belong to the open lock, so they are reset inside this block. The two
        // locks are taken one after the other here, not nested.
        std::lock_guard lock(g_shared.open_mutex);
        g_shared.initialized = false;
        g_shared.opened = false;
        pad_read_reset_for_test();
    }
    {
        std::lock_guard lock(g_shared.state_mutex);
        g_shared.published = PadState{};
        std::strcpy(g_shared.name, "none");
        g_shared.vibration = PadVibration{};
    }
    g_shared.reconnect_request.store(false);
    g_shared.sdl_tried.store(false);
    pad_host_reset_for_test();
    pad_statistics_reset_for_test();
}
