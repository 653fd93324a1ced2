/*
 * Adapts the guest's RTC calls to the calendar and text helpers. The librtc functions that take
 * pointers reject null before doing any work, hand the job to a helper or do simple tick
 * arithmetic, and return 0 or the helper's unsigned error code recast as int32_t, so codes such as
 * 0x80B50002 reach the guest as negative numbers. The table at the top pairs import names with
 * these functions, and the two functions at the end expose it by name or as a whole.
 */
#include "runtime/services/rtc/rtc_exports.h"

#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/process/time_zone.h"
#include "runtime/services/rtc/rtc_text.h"

namespace {

constexpr int32_t kNullPointer = static_cast<int32_t>(kRtcErrorNullPointer);

// The included list expands through RTC_NATIVE into one row per entry, so a new export needs its
// declaration in the header and an entry in that list.
const LibraryTableRow kRtcNatives[] = {
#define RTC_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/rtc/rtc_natives.inc"
#undef RTC_NATIVE
};

} // namespace

namespace librtc {

int32_t sceRtcGetCurrentClockLocalTime(RtcDateTime* out) {
    if (out == nullptr) {
        return kNullPointer;
    }
    const uint64_t tick = rtc_current_tick();
    const int64_t unix_seconds = static_cast<int64_t>((tick - kRtcUnixEpochTick) / kRtcTicksPerSecond);
    // The offset is looked up for the current UTC instant and may be negative. It is multiplied as
    // a signed value and then added modulo 2^64, so -3600 moves the tick back by 3'600'000'000.
    const int64_t offset = utc_offset_seconds(unix_seconds);
    *out = rtc_tick_to_date_time(tick + static_cast<uint64_t>(offset * static_cast<int64_t>(kRtcTicksPerSecond)));
    return 0;
}

int32_t sceRtcGetCurrentTick(uint64_t* out) {
    if (out == nullptr) {
        return kNullPointer;
    }
    *out = rtc_current_tick();
    return 0;
}

int32_t sceRtcParseRFC3339(uint64_t* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return kNullPointer;
    }
    return static_cast<int32_t>(rtc_parse_rfc3339(text, out));
}

int32_t sceRtcFormatRFC3339(char* text, const uint64_t* tick, int32_t offset_minutes) {
    if (text == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    rtc_format_rfc3339(text, *tick, offset_minutes);
    return 0;
}

int32_t sceRtcGetTick(const RtcDateTime* date, uint64_t* out) {
    if (date == nullptr || out == nullptr) {
        return kNullPointer;
    }
    return static_cast<int32_t>(rtc_date_time_to_tick(*date, out));
}

int32_t sceRtcSetTick(RtcDateTime* out, const uint64_t* tick) {
    if (out == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    *out = rtc_tick_to_date_time(*tick);
    return 0;
}

uint32_t sceRtcGetTickResolution() {
    return static_cast<uint32_t>(kRtcTicksPerSecond);
}

// Widening to int64_t before the unsigned cast keeps the sign: -1 hour becomes 2^64 -
// 3'600'000'000, and adding that subtracts an hour. The sum wraps without an error.
int32_t sceRtcTickAddHours(uint64_t* out, const uint64_t* tick, int32_t hours) {
    if (out == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    *out = *tick + static_cast<uint64_t>(static_cast<int64_t>(hours)) * 3'600'000'000ull;
    return 0;
}

int32_t sceRtcTickAddSeconds(uint64_t* out, const uint64_t* tick, int64_t seconds) {
    if (out == nullptr || tick == nullptr) {
        return kNullPointer;
    }
    *out = *tick + static_cast<uint64_t>(seconds) * kRtcTicksPerSecond;
    return 0;
}

int32_t sceRtcGetTime_t(const RtcDateTime* date, int64_t* out) {
    if (date == nullptr || out == nullptr) {
        return kNullPointer;
    }
    // A local tick keeps *out untouched when a field is out of range. Dates before 1970 give 0,
    // and fractions of a second are dropped.
    uint64_t tick = 0;
    const uint32_t error = rtc_date_time_to_tick(*date, &tick);
    if (error != 0) {
        return static_cast<int32_t>(error);
    }
    *out = tick < kRtcUnixEpochTick ? 0 : static_cast<int64_t>((tick - kRtcUnixEpochTick) / kRtcTicksPerSecond);
    return 0;
}

int32_t sceRtcParseDateTime(uint64_t* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return kNullPointer;
    }
    return static_cast<int32_t>(rtc_parse_date_time(text, out));
}

} // namespace librtc

void* lookup_rtc_natives(const char* import_name) {
    return find_in_library_table(kRtcNatives, std::size(kRtcNatives), import_name);
}

const LibraryTableRow* rtc_native_table(size_t* count) {
    *count = std::size(kRtcNatives);
    return kRtcNatives;
}
