#pragma once
// Ticks (microseconds since 0001-01-01 00:00:00 in the proleptic Gregorian calendar, no leap
// seconds) and the guest's calendar record.
#include <cstdint>

constexpr uint64_t kRtcTicksPerSecond = 1'000'000;
constexpr uint64_t kRtcTicksPerDay = 86'400'000'000;
constexpr uint64_t kRtcUnixEpochTick = 62'135'596'800'000'000;

constexpr uint32_t kRtcErrorNullPointer = 0x80B50002;
constexpr uint32_t kRtcErrorBadText = 0x80B50007;
constexpr uint32_t kRtcErrorYear = 0x80B50008;
constexpr uint32_t kRtcErrorMonth = 0x80B50009;
constexpr uint32_t kRtcErrorDay = 0x80B5000A;
constexpr uint32_t kRtcErrorHour = 0x80B5000B;
constexpr uint32_t kRtcErrorMinute = 0x80B5000C;
constexpr uint32_t kRtcErrorSecond = 0x80B5000D;
constexpr uint32_t kRtcErrorMicrosecond = 0x80B5000E;

struct RtcDateTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(RtcDateTime) == 16);

// The record of a tick; years beyond 65535 wrap in the 16-bit field.
RtcDateTime rtc_tick_to_date_time(uint64_t tick);
// 0 and the tick, or the code of the first field out of range (year, month, day, hour,
// minute, second, microsecond).
uint32_t rtc_date_time_to_tick(const RtcDateTime& date, uint64_t* tick);
// The same for fields read as numbers from a text, checked before they are narrowed.
uint32_t rtc_fields_to_tick(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                            int64_t second, int64_t microsecond, uint64_t* tick);

// The current UTC tick from the host's real-time clock.
uint64_t rtc_current_tick();
