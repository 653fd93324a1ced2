/*
 * Converts ticks to RFC 3339 text and reads three date layouts back into ticks. Parsing tries the
 * layouts in order, and the first whose six date and time fields match decides how the rest of the
 * text is treated. The fields then go through rtc_fields_to_tick for range checks, and the zone
 * offset is subtracted to reach UTC. The output tick is written only on success.
 */
#include "runtime/services/rtc/rtc_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/services/rtc/rtc_calendar.h"

namespace {

constexpr uint64_t kTicksPerMinute = 60'000'000;

// Compares the first three characters, case included; 0 means no match, which the callers turn
// into kRtcErrorBadText.
int month_number(const char* name) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(name, kMonths[i], 3) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// The zone after the time: false when it does not parse.
bool parse_zone(const char* text, int64_t* offset_minutes) {
    *offset_minutes = 0;
    while (*text == ' ') {
        ++text;
    }
    // A missing zone counts as UTC, so a text that ends after its time is accepted.
    if (*text == '\0' || std::strcmp(text, "Z") == 0 || std::strcmp(text, "z") == 0 ||
        std::strcmp(text, "GMT") == 0 || std::strcmp(text, "UT") == 0) {
        return true;
    }
    if (*text != '+' && *text != '-') {
        return false;
    }
    const int sign = *text == '-' ? -1 : 1;
    int hours = 0;
    int minutes = 0;
    int used = 0;
    // %n stores how many characters were read, and the check for the terminating zero rejects
    // trailing text. "+05:30" matches here; "+0530" stops at the missing colon and is left to the
    // second pattern.
    if (!(std::sscanf(text + 1, "%2d:%2d%n", &hours, &minutes, &used) == 2 && text[1 + used] == '\0')) {
        used = 0;
        if (!(std::sscanf(text + 1, "%2d%2d%n", &hours, &minutes, &used) == 2 && text[1 + used] == '\0')) {
            return false;
        }
    }
    *offset_minutes = sign * (static_cast<int64_t>(hours) * 60 + minutes);
    return true;
}

} // namespace

void rtc_format_rfc3339(char* text, uint64_t tick, int32_t offset_minutes) {
    // The tick is shifted to local time before it is split into fields. A negative offset wraps in
    // unsigned arithmetic and so subtracts: -90 prints a time 90 minutes earlier with the zone
    // "-01:30".
    const RtcDateTime date = rtc_tick_to_date_time(tick + static_cast<uint64_t>(static_cast<int64_t>(offset_minutes)) * kTicksPerMinute);
    char zone[16] = "Z";
    if (offset_minutes != 0) {
        // Widened first because the magnitude of the smallest int32_t does not fit in 32 bits.
        const int64_t magnitude = std::llabs(static_cast<int64_t>(offset_minutes));
        std::snprintf(zone, sizeof(zone), "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                      static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    }
    char full[64];
    std::snprintf(full, sizeof(full), "%04u-%02u-%02uT%02u:%02u:%02u.%02u%s", date.year, date.month,
                  date.day, date.hour, date.minute, date.second, date.microsecond / 10'000, zone);
    // The guest's buffer holds 32 bytes: 31 characters and the terminating zero.
    const size_t length = std::min<size_t>(std::strlen(full), 31);
    std::memcpy(text, full, length);
    text[length] = '\0';
}

uint32_t rtc_parse_date_time(const char* text, uint64_t* tick) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t microsecond = 0;
    int64_t offset = 0;
    int used = 0;
    char month_name[4] = {};
    // The separator is matched but not stored, so it does not count towards the six.
    if (std::sscanf(text, "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) == 6 &&
        used > 0) {
        const char* rest = text + used;
        if (*rest == '.') {
            int64_t weight = 100'000;
            // The first digit is worth 100'000 microseconds, so ".5" gives 500'000. After six
            // digits the weight is 0 and further digits are read but add nothing.
            for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
                microsecond += (*rest - '0') * weight;
                weight /= 10;
            }
        }
        if (!parse_zone(rest, &offset)) {
            return kRtcErrorBadText;
        }
    } else if (used = 0, std::sscanf(text, "%*3s, %d %3s %d %d:%d:%d%n", &day, month_name, &year, &hour,
                                     &minute, &second, &used) == 6 &&
                             used > 0) {
        // The weekday was skipped, not compared with the date.
        month = month_number(month_name);
        if (month == 0 || !parse_zone(text + used, &offset)) {
            return kRtcErrorBadText;
        }
    } else if (used = 0, std::sscanf(text, "%*3s %3s %d %d:%d:%d %d%n", month_name, &day, &hour, &minute,
                                     &second, &year, &used) == 6 &&
                             used > 0) {
        // This layout carries no zone: the text must end right after the year, and the offset
        // stays 0.
        month = month_number(month_name);
        if (month == 0 || text[used] != '\0') {
            return kRtcErrorBadText;
        }
    } else {
        return kRtcErrorBadText;
    }
    // Negative fields and a zero year, month or day all report the year code; values that are too
    // large get their own code from rtc_fields_to_tick.
    if (year <= 0 || month <= 0 || day <= 0 || hour < 0 || minute < 0 || second < 0) {
        return kRtcErrorYear;
    }
    // Holds the time as written, before the zone is removed: 12:00 at +02:00 has an offset of 120
    // and ends as 10:00 UTC.
    uint64_t local = 0;
    // Fields are checked as read: a year of 67560 must not wrap into a valid 16-bit one.
    const uint32_t error = rtc_fields_to_tick(year, month, day, hour, minute, second, microsecond, &local);
    if (error != 0) {
        return error;
    }
    *tick = local - static_cast<uint64_t>(offset) * kTicksPerMinute;
    return 0;
}

uint32_t rtc_parse_rfc3339(const char* text, uint64_t* tick) {
    int year = 0;
    int month = 0;
    int day = 0;
    // This scan only tests how the text begins; its values are dropped and the full parser reads
    // the date again.
    if (std::sscanf(text, "%4d-%2d-%2d", &year, &month, &day) != 3) {
        return kRtcErrorBadText;
    }
    return rtc_parse_date_time(text, tick);
}
