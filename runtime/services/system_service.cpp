// libSceSystemService.

#include "runtime/services/system_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/kernel/process/time_zone.h"
#include "runtime/services/service_stop.h"

namespace {

// The status buffer passed in must hold at least this many bytes; anything after them is left as
// it was.
constexpr size_t kStatusClearedSize = 12;

// Gives 1 when the variable is unset; text that does not start with a number gives 0 through
// strtol.
int32_t language() {
    const char* text = std::getenv("DUSKREND_LANGUAGE");
    if (text == nullptr) {
        return 1;
    }
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

} // namespace

int32_t sceSystemServiceParamGetInt(int32_t id, int32_t* value) {
    if (value == nullptr) {
        return kSystemServiceErrorArgument;
    }
    switch (id) {
    case 1:
        *value = language();
        break;
    case 2:
    case 3:
    case 1000:
        *value = 1;
        break;
    // The offset is worked out for the present moment and turned from seconds into minutes: 7200
    // becomes 120.
    case 4:
        *value = utc_offset_seconds(static_cast<int64_t>(std::time(nullptr))) / 60;
        break;
    case 5:
    case 7:
        *value = 0;
        break;
    // service_stop does not return, so the function never reports success with the value unset.
    default:
        // An answer the game cannot use would be worse than stopping here.
        char message[64];
        std::snprintf(message, sizeof(message), "STOP: unsupported system parameter %d\n", id);
        service_stop(message);
    }
    return 0;
}

int32_t sceSystemServiceGetStatus(uint8_t* status) {
    if (status == nullptr) {
        return kSystemServiceErrorArgument;
    }
    std::memset(status, 0, kStatusClearedSize);
    return 0;
}

// There is never an event to deliver, so the buffer is left untouched and a caller that polls
// until this error stops at once.
int32_t sceSystemServiceReceiveEvent(void* /*event*/) {
    return kSystemServiceErrorNoEvent;
}

int32_t sceSystemServiceHideSplashScreen() {
    std::printf("Runtime: SystemService: splash screen hidden\n");
    return 0;
}

// Only the first float is written; the others keep the caller's values.
int32_t sceSystemServiceGetDisplaySafeAreaInfo(float* info) {
    if (info == nullptr) {
        return kSystemServiceErrorArgument;
    }
    info[0] = 1.0f;
    return 0;
}
