/*
 * Converts between ticks, which are microseconds since 0001-01-01, and calendar fields, and reads
 * the host clock as a tick. Both directions count years from 1 March, which puts the leap day last
 * and lets one formula serve all months. The way from fields to a tick checks the ranges first, as
 * the date arithmetic relies on them.
 */
#include "runtime/services/rtc/rtc_calendar.h"

#include "platform/host_clock.h"

namespace {

bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
int64_t month_length(int64_t year, int64_t month) {
    static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 0001-01-01 to the date (counted from 1 March, so that the leap day ends a year).
uint64_t days_from_date(uint64_t year, uint64_t month, uint64_t day) {
    // January and February belong to the year before. Year 1 becomes 0, so the unsigned value does
    // not wrap for checked input.
    year -= month <= 2 ? 1 : 0;
    const uint64_t era = year / 400;
    const uint64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 gives the days before month m, with March as 0: 0, 31, 61, 92 and so on.
    // 0001-01-01 has m = 10 and gives 306, which the final subtraction turns into day 0.
    const uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const uint64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 0000-03-01 is day 0 of the count; 0001-01-01 comes 306 days later.
    return era * 146097 + day_of_era - 306;
}

} // namespace

RtcDateTime rtc_tick_to_date_time(uint64_t tick) {
    // Shift so that day 0 is 0000-03-01: 400-year eras of 146097 days.
    const uint64_t days = tick / kRtcTicksPerDay + 306;
    uint64_t rest = tick % kRtcTicksPerDay;
    const uint64_t era = days / 146097;
    const uint64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. For the era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399, so 29 February stays in its year.
    const uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverse of the month formula above. Tick 0 has day_of_year 306, which gives shifted month
    // 10, so January, day 1 and year 1.
    const uint64_t shifted_month = (5 * day_of_year + 2) / 153;
    const uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    RtcDateTime date{};
    date.year = static_cast<uint16_t>(year);
    date.month = static_cast<uint16_t>(month);
    date.day = static_cast<uint16_t>(day);
    date.hour = static_cast<uint16_t>(rest / 3'600'000'000);
    rest %= 3'600'000'000;
    date.minute = static_cast<uint16_t>(rest / 60'000'000);
    rest %= 60'000'000;
    date.second = static_cast<uint16_t>(rest / kRtcTicksPerSecond);
    date.microsecond = static_cast<uint32_t>(rest % kRtcTicksPerSecond);
    return date;
}

// The first field out of range decides the error, and `tick` is then left unwritten. The month is
// checked before the day because month_length needs a valid one.
uint32_t rtc_fields_to_tick(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                            int64_t second, int64_t microsecond, uint64_t* tick) {
    if (year < 1 || year > 9999) {
        return kRtcErrorYear;
    }
    if (month < 1 || month > 12) {
        return kRtcErrorMonth;
    }
    if (day < 1 || day > month_length(year, month)) {
        return kRtcErrorDay;
    }
    if (hour < 0 || hour > 23) {
        return kRtcErrorHour;
    }
    if (minute < 0 || minute > 59) {
        return kRtcErrorMinute;
    }
    if (second < 0 || second > 59) {
        return kRtcErrorSecond;
    }
    if (microsecond < 0 || microsecond > 999'999) {
        return kRtcErrorMicrosecond;
    }
    *tick = days_from_date(static_cast<uint64_t>(year), static_cast<uint64_t>(month), static_cast<uint64_t>(day)) *
                kRtcTicksPerDay +
            static_cast<uint64_t>(hour * 3600 + minute * 60 + second) * kRtcTicksPerSecond +
            static_cast<uint64_t>(microsecond);
    return 0;
}

uint32_t rtc_date_time_to_tick(const RtcDateTime& date, uint64_t* tick) {
    return rtc_fields_to_tick(date.year, date.month, date.day, date.hour, date.minute, date.second,
                              date.microsecond, tick);
}

uint64_t rtc_current_tick() {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::ReadHostClock(Platform::HostClock::Realtime, &seconds, &nanoseconds);
    // Nanoseconds are cut to whole microseconds: 1,999 ns adds 1 tick.
    return kRtcUnixEpochTick + static_cast<uint64_t>(seconds) * kRtcTicksPerSecond +
           static_cast<uint64_t>(nanoseconds / 1000);
}
