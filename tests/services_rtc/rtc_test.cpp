// Ticks, calendar arithmetic, RFC 3339 text and the three date texts, with the host's `date`
// as a reference for a table of instants.
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/binder/library_table.h"
#include "runtime/services/rtc/rtc_exports.h"
#include "tests/support/run_duskrend.h"

namespace {

using namespace librtc;

// Checks the clock library through its C entry points: ticks to calendar records and back, tick
// arithmetic, text output and parsing, and the lookup of its functions by name hash. A tick counts
// microseconds from 0001-01-01 00:00:00, and most tests convert it to a record and then to one
// string, so a single comparison covers all the fields. The tables of cases feed parameterised
// tests that preset their outputs to odd values, to show that a failed call stores nothing. The
// only setting shared by the process is TZ, which one test sets and removes again.
constexpr int32_t kNull = static_cast<int32_t>(kRtcErrorNullPointer);
constexpr int32_t kBadText = static_cast<int32_t>(kRtcErrorBadText);
// 2024-07-07 10:50:45.123456 in ticks: 63'855'946'245 whole seconds since year 1, then the six
// digits of the fraction.
constexpr uint64_t kJuly2024 = 63'855'946'245'123'456;

// Nothing is range-checked here, so the tables can build impossible dates such as month 13; time
// fields left out mean midnight.
RtcDateTime Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t us = 0) {
    return RtcDateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), us};
}

// Fields are padded with zeros to fixed widths, so a record reads the same way in expected strings
// and in failure messages.
std::string Text(const RtcDateTime& d) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%06u", d.year, d.month, d.day, d.hour,
                  d.minute, d.second, d.microsecond);
    return text;
}

TEST(RtcTickTest, TicksAndRecords) {
    RtcDateTime date{};
    uint64_t tick = 0;
    ASSERT_EQ(sceRtcSetTick(&date, &tick), 0);
    EXPECT_EQ(Text(date), "0001-01-01 00:00:00.000000");
    tick = kJuly2024;
    ASSERT_EQ(sceRtcSetTick(&date, &tick), 0);
    EXPECT_EQ(Text(date), "2024-07-07 10:50:45.123456");
    uint64_t back = 0;
    ASSERT_EQ(sceRtcGetTick(&date, &back), 0);
    EXPECT_EQ(back, kJuly2024);
    const RtcDateTime epoch = Date(1970, 1, 1);
    ASSERT_EQ(sceRtcGetTick(&epoch, &back), 0);
    EXPECT_EQ(back, kRtcUnixEpochTick);
    EXPECT_EQ(sceRtcGetTickResolution(), 1'000'000u);
    // Every day of four centuries goes there and back.
    for (uint64_t day = 0; day < 146097 * 2; day += 7) {
        // Starting in 1970, the loop takes one day in seven through twice 146097 days, the length
        // of 400 Gregorian years. The added 3'723'000'004 microseconds are 01:02:03.000004, so the
        // hour, minute, second and microsecond all differ and a mix-up between them would show.
        const uint64_t t = kRtcUnixEpochTick + day * kRtcTicksPerDay + 3'723'000'004;
        ASSERT_EQ(sceRtcSetTick(&date, &t), 0);
        ASSERT_EQ(sceRtcGetTick(&date, &back), 0) << Text(date);
        ASSERT_EQ(back, t) << Text(date);
    }
}

// One record and the code both converters must return for it; 0 marks a valid date.
struct FieldCase {
    const char* name;
    RtcDateTime date;
    uint32_t error;
};

// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the case.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class RtcFieldTest : public testing::TestWithParam<FieldCase> {};

// Both conversions must reject a record with the same code, which shows that they apply the same
// checks in the same order. The presets 12345 and 777 must survive a failure.
TEST_P(RtcFieldTest, FirstFailingFieldIsReported) {
    uint64_t tick = 12345;
    EXPECT_EQ(static_cast<uint32_t>(sceRtcGetTick(&GetParam().date, &tick)), GetParam().error);
    int64_t seconds = 777;
    EXPECT_EQ(static_cast<uint32_t>(sceRtcGetTime_t(&GetParam().date, &seconds)), GetParam().error);
    if (GetParam().error != 0) {
        EXPECT_EQ(tick, 12345u); // nothing stored
        EXPECT_EQ(seconds, 777);
    }
}

// 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one. Two rows
// break two fields at once to pin the order of the checks: month 0 with day 0, and month 13 with
// hour 25, both report the month. The names become part of the test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fields, RtcFieldTest,
    testing::Values(FieldCase{"leap_2000", Date(2000, 2, 29), 0}, FieldCase{"leap_1900", Date(1900, 2, 29), kRtcErrorDay},
                    FieldCase{"leap_2024", Date(2024, 2, 29), 0}, FieldCase{"leap_2023", Date(2023, 2, 29), kRtcErrorDay},
                    FieldCase{"year_0", Date(0, 1, 1), kRtcErrorYear}, FieldCase{"year_10000", Date(10000, 1, 1), kRtcErrorYear},
                    FieldCase{"year_9999", Date(9999, 12, 31, 23, 59, 59, 999999), 0},
                    FieldCase{"month_13", Date(2024, 13, 1), kRtcErrorMonth}, FieldCase{"month_0", Date(2024, 0, 0), kRtcErrorMonth},
                    FieldCase{"april_31", Date(2024, 4, 31), kRtcErrorDay}, FieldCase{"hour_24", Date(2024, 1, 1, 24), kRtcErrorHour},
                    FieldCase{"minute_60", Date(2024, 1, 1, 0, 60), kRtcErrorMinute},
                    FieldCase{"second_60", Date(2024, 1, 1, 0, 0, 60), kRtcErrorSecond},
                    FieldCase{"microsecond", Date(2024, 1, 1, 0, 0, 0, 1'000'000), kRtcErrorMicrosecond},
                    FieldCase{"order_month_before_hour", Date(2024, 13, 1, 25), kRtcErrorMonth}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RtcTickTest, UnixTimeArithmeticAndNullPointers) {
    int64_t seconds = -1;
    // One second before 1970 gives 0 and not -1. The output starts at -1, so neither an untouched
    // output nor a negative result would pass.
    const RtcDateTime before = Date(1969, 12, 31, 23, 59, 59);
    EXPECT_EQ(sceRtcGetTime_t(&before, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    const RtcDateTime y2038 = Date(2038, 1, 19, 3, 14, 8);
    EXPECT_EQ(sceRtcGetTime_t(&y2038, &seconds), 0);
    // This is 2 to the power 31, the first second that a signed 32-bit time cannot hold.
    EXPECT_EQ(seconds, 2147483648);
    uint64_t out = 0;
    const uint64_t tick = kJuly2024;
    EXPECT_EQ(sceRtcTickAddHours(&out, &tick, -25), 0);
    EXPECT_EQ(out, kJuly2024 - 25 * 3'600'000'000ull);
    // No 29 February lies between the two dates, so 366 days lead to 8 July of the next year and
    // not to 7 July.
    EXPECT_EQ(sceRtcTickAddSeconds(&out, &tick, 86400LL * 366), 0);
    RtcDateTime date{};
    ASSERT_EQ(sceRtcSetTick(&date, &out), 0);
    EXPECT_EQ(Text(date), "2025-07-08 10:50:45.123456");
    const uint64_t zero = 0;
    EXPECT_EQ(sceRtcTickAddSeconds(&out, &zero, -1), 0); // wraps, no range check
    // Unsigned arithmetic wraps below tick 0, giving 2 to the power 64 less one million.
    EXPECT_EQ(out, 0 - 1'000'000ull);
    // Each call below has one null pointer, with its other pointer, if it takes one, valid, so the
    // error can only come from the null one.
    EXPECT_EQ(sceRtcGetCurrentTick(nullptr), kNull);
    EXPECT_EQ(sceRtcGetCurrentClockLocalTime(nullptr), kNull);
    EXPECT_EQ(sceRtcSetTick(nullptr, &tick), kNull);
    EXPECT_EQ(sceRtcSetTick(&date, nullptr), kNull);
    EXPECT_EQ(sceRtcGetTick(nullptr, &out), kNull);
    EXPECT_EQ(sceRtcGetTime_t(&date, nullptr), kNull);
    EXPECT_EQ(sceRtcTickAddHours(nullptr, &tick, 1), kNull);
    EXPECT_EQ(sceRtcTickAddSeconds(&out, nullptr, 1), kNull);
    EXPECT_EQ(sceRtcFormatRFC3339(nullptr, &tick, 0), kNull);
    EXPECT_EQ(sceRtcParseDateTime(&out, nullptr), kNull);
    EXPECT_EQ(sceRtcParseRFC3339(nullptr, "2024-07-07T10:50:45Z"), kNull);
}

TEST(RtcClockTest, CurrentTickAndLocalTimeFollowTheHostClock) {
    const auto now_us = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    const uint64_t before = now_us();
    uint64_t tick = 0;
    ASSERT_EQ(sceRtcGetCurrentTick(&tick), 0);
    const uint64_t after = now_us();
    // The host clock is read before and after the call, so the tick must lie between the two
    // readings. A tick from before 1970 would wrap to a huge value here and fail the upper bound.
    EXPECT_GE(tick - kRtcUnixEpochTick, before);
    EXPECT_LE(tick - kRtcUnixEpochTick, after);
    // Local time in a zone with a fixed offset: five and a half hours ahead.
    setenv("TZ", "IST-5:30", 1);
    // POSIX writes offsets west of UTC as positive, so the minus sign in the zone puts it ahead of
    // UTC.
    RtcDateTime local{};
    ASSERT_EQ(sceRtcGetCurrentClockLocalTime(&local), 0);
    ASSERT_EQ(sceRtcGetCurrentTick(&tick), 0);
    unsetenv("TZ");
    uint64_t local_tick = 0;
    ASSERT_EQ(sceRtcGetTick(&local, &local_tick), 0);
    const int64_t difference = static_cast<int64_t>(local_tick - tick);
    // The two clock readings are taken one after the other, so the difference may fall slightly
    // short of 19'800 seconds; five seconds are allowed.
    EXPECT_NEAR(static_cast<double>(difference), 5.5 * 3600e6, 5e6);
}

// The offset is in minutes and shifts the printed time as well as the zone: -90 turns 10:50 into
// 09:20-01:30.
struct FormatCase {
    uint64_t tick;
    int32_t offset;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.text;
}

class RtcFormatTest : public testing::TestWithParam<FormatCase> {};

// The buffer is filled with x first, so a write beyond the first 32 bytes would change the byte
// checked last.
TEST_P(RtcFormatTest, Rfc3339Text) {
    char text[40];
    std::memset(text, 'x', sizeof(text));
    ASSERT_EQ(sceRtcFormatRFC3339(text, &GetParam().tick, GetParam().offset), 0);
    EXPECT_STREQ(text, GetParam().text);
    EXPECT_EQ(text[32], 'x'); // 32 bytes at most
}

// The fraction is cut to two digits, so .123456 prints as .12. In the last row 6000000 minutes are
// 100000 hours; the text stops after 31 characters, which with the terminator fill the 32 bytes,
// so the final zero of the minutes is lost.
INSTANTIATE_TEST_SUITE_P(Texts, RtcFormatTest,
                         testing::Values(FormatCase{kJuly2024, 0, "2024-07-07T10:50:45.12Z"},
                                         FormatCase{kJuly2024, -90, "2024-07-07T09:20:45.12-01:30"},
                                         FormatCase{kJuly2024, 540, "2024-07-07T19:50:45.12+09:00"},
                                         FormatCase{0, 0, "0001-01-01T00:00:00.00Z"},
                                         FormatCase{kRtcUnixEpochTick, -1, "1969-12-31T23:59:00.00-00:01"},
                                         // A zone too wide for 32 bytes is cut.
                                         FormatCase{kJuly2024, 6000000, "2035-12-04T02:50:45.12+100000:0"}));

struct ParseCase {
    const char* name;
    const char* text;
    int32_t result;
    const char* utc; // the stored tick as a record, when the parse succeeds
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.text;
}

class RtcParseTest : public testing::TestWithParam<ParseCase> {};

// A failed parse must leave the tick at 99. The early return is needed because failing rows hold a
// null expected text, which must not reach the string comparison.
TEST_P(RtcParseTest, StoresTheUtcTickOrFails) {
    uint64_t tick = 99;
    ASSERT_EQ(sceRtcParseDateTime(&tick, GetParam().text), GetParam().result);
    if (GetParam().result != 0) {
        EXPECT_EQ(tick, 99u);
        return;
    }
    RtcDateTime date{};
    sceRtcSetTick(&date, &tick);
    EXPECT_EQ(Text(date), GetParam().utc);
}

// A zone offset is subtracted to reach UTC: 10:50:45+09:00 is stored as 01:50:45, and digits
// beyond microseconds are dropped. Zone words are matched narrowly: GMT passes in both forms that
// carry one, UTC in neither. Text of the wrong shape gives the bad-text code, while a well-formed
// date with an impossible field gives that field's code. Year 67560 would be 2024 if cut to 16
// bits, yet it must fail with the year error; a negative day reports the year error too.
INSTANTIATE_TEST_SUITE_P(
    Texts, RtcParseTest,
    testing::Values(
        ParseCase{"rfc3339_fraction_zone", "2024-07-07T10:50:45.123456789+09:00", 0, "2024-07-07 01:50:45.123456"},
        ParseCase{"rfc3339_space_no_zone", "2024-07-07 10:50:45", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"rfc3339_lower_t_z", "2024-07-07t10:50:45.5z", 0, "2024-07-07 10:50:45.500000"},
        ParseCase{"rfc3339_negative_zone", "2024-12-31T23:30:00-01:30", 0, "2025-01-01 01:00:00.000000"},
        ParseCase{"rfc3339_zone_without_colon", "2024-07-07T10:50:45+0930", 0, "2024-07-07 01:20:45.000000"},
        ParseCase{"rfc3339_zone_trailing", "2024-07-07T10:50:45+09:00x", kBadText, nullptr},
        ParseCase{"rfc3339_utc_word", "2024-07-07T10:50:45 UTC", kBadText, nullptr},
        ParseCase{"rfc3339_gmt_word", "2024-07-07T10:50:45 GMT", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"rfc3339_bad_month", "2024-13-07T10:50:45Z", static_cast<int32_t>(kRtcErrorMonth), nullptr},
        ParseCase{"rfc3339_leap_day_1900", "1900-02-29T00:00:00Z", static_cast<int32_t>(kRtcErrorDay), nullptr},
        ParseCase{"rfc3339_second_60", "2016-12-31T23:59:60Z", static_cast<int32_t>(kRtcErrorSecond), nullptr},
        ParseCase{"date_only", "2024-07-07", kBadText, nullptr},
        ParseCase{"rfc2822_gmt", "Sun, 07 Jul 2024 10:50:45 GMT", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"rfc2822_ut", "Sun, 07 Jul 2024 10:50:45 UT", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"rfc2822_offset", "Mon, 01 Jan 2040 00:10:00 -0130", 0, "2040-01-01 01:40:00.000000"},
        ParseCase{"rfc2822_utc", "Sun, 07 Jul 2024 10:50:45 UTC", kBadText, nullptr},
        ParseCase{"rfc2822_bad_month", "Sun, 07 jul 2024 10:50:45 GMT", kBadText, nullptr},
        ParseCase{"rfc2822_year_wrapping_16_bits", "Sun, 07 Jul 67560 10:50:45 GMT", static_cast<int32_t>(kRtcErrorYear), nullptr},
        ParseCase{"rfc2822_negative_day", "Sun, -7 Jul 2024 10:50:45 GMT", static_cast<int32_t>(kRtcErrorYear), nullptr},
        ParseCase{"asctime", "Sun Jul  7 10:50:45 2024", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"asctime_single_space", "Sun Jul 7 10:50:45 2024", 0, "2024-07-07 10:50:45.000000"},
        ParseCase{"asctime_extra_word", "Sun Jul 7 10:50:45 2024 more", kBadText, nullptr},
        ParseCase{"asctime_bad_month", "Sun Foo 7 10:50:45 2024", kBadText, nullptr},
        ParseCase{"empty", "", kBadText, nullptr}, ParseCase{"garbage", "yesterday", kBadText, nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

// This parser takes only the RFC 3339 form, so it refuses the RFC 2822 text that
// sceRtcParseDateTime accepts. The input has no fraction, hence the subtraction of 123456.
TEST(RtcParseRfc3339Test, NeedsADateFirst) {
    uint64_t tick = 0;
    EXPECT_EQ(sceRtcParseRFC3339(&tick, "2024-07-07T10:50:45Z"), 0);
    EXPECT_EQ(tick, kJuly2024 - 123456);
    EXPECT_EQ(sceRtcParseRFC3339(&tick, "2024-07-07"), kBadText);
    EXPECT_EQ(sceRtcParseRFC3339(&tick, "Sun, 07 Jul 2024 10:50:45 GMT"), kBadText);
}

// The host's date program as the reference: the Unix seconds of each text, in UTC.
TEST(RtcDateReferenceTest, InstantsAgreeWithTheHostDateProgram) {
    // The instants sit where calendars and counters tend to break: leap days, 2100 without one,
    // both sides of the signed 32-bit limit in 2038, the unsigned one in 2106, and the last second
    // of year 9999. None lies before 1970, because the subtraction of the epoch below is unsigned.
    const char* const texts[] = {
        "2000-02-29T12:00:00Z", "2024-02-29T23:59:59Z", "2100-03-01T00:00:00Z", "1970-01-01T00:00:00Z",
        "2038-01-19T03:14:07Z", "2038-01-19T03:14:08Z", "2106-02-07T06:28:16Z", "2400-02-29T08:00:00Z",
        "9999-12-31T23:59:59Z", "2024-07-07T10:50:45-09:30", "2038-06-01T00:00:00-08:00",
        "1999-12-31T23:00:00-01:00", "2024-07-07T10:50:45+14:00", "2050-12-31T20:00:00-05:00"};
    for (const char* text : texts) {
        uint64_t tick = 0;
        ASSERT_EQ(sceRtcParseRFC3339(&tick, text), 0) << text;
        const RunResult run = RunProgram("/bin/date", {"-u", "-d", text, "+%s"}, {{"TZ", "UTC"}});
        ASSERT_EQ(run.exit_code, 0) << text << run.err;
        EXPECT_EQ(std::to_string((tick - kRtcUnixEpochTick) / 1'000'000) + "\n", run.out) << text;
        // And back to text, in the same zone offset as written.
        char formatted[32];
        // Offset 0 prints UTC whatever zone the input had, and no input has a fraction, so the
        // fixed .00Z in the format given to date matches.
        ASSERT_EQ(sceRtcFormatRFC3339(formatted, &tick, 0), 0);
        const RunResult utc = RunProgram("/bin/date", {"-u", "-d", text, "+%Y-%m-%dT%H:%M:%S.00Z"}, {{"TZ", "UTC"}});
        EXPECT_EQ(std::string(formatted) + "\n", utc.out) << text;
    }
}

TEST(RtcNativeTableTest, EveryRowFoundThroughItsNidInLibSceRtc) {
    size_t count = 0;
    const LibraryTableRow* rows = rtc_native_table(&count);
    ASSERT_EQ(count, 12u);
    for (size_t i = 0; i < count; ++i) {
        // The lookup key is the hash of the symbol name, a # and the library name. The same hash
        // under another library must find nothing, so the library part is shown to count.
        const std::string nid = nid_from_symbol_name(rows[i].symbol);
        EXPECT_EQ(lookup_rtc_natives((nid + "#libSceRtc").c_str()), rows[i].function) << rows[i].symbol;
        EXPECT_EQ(lookup_rtc_natives((nid + "#libkernel").c_str()), nullptr);
    }
    // Two symbols share one function. The check goes by position, so reordering the table means
    // changing these indexes.
    EXPECT_EQ(rows[1].function, rows[2].function);
}

} // namespace
