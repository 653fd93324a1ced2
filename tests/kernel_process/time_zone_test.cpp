// Time-zone answers under several host zones, at a northern summer and a northern winter
// instant. Lord Howe Island shifts by 30 minutes, so its answers show the shift is read from
// the zone rather than taken as an hour.
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/process/time_zone.h"

namespace {

using namespace libkernel;

constexpr int64_t kJuly = 1719835200;   // 2024-07-01 12:00 UTC
constexpr int64_t kJanuary = 1705320000; // 2024-01-15 12:00 UTC

// Sets TZ for one test and puts the old value back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

struct ZoneCase {
    const char* zone;
    int64_t instant;
    int32_t offset;
    bool dst_in_effect;
    int32_t dst_seconds;
};

void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.zone << " at " << c.instant;
}

const ZoneCase kZoneCases[] = {
    {"UTC", kJuly, 0, false, 0},
    {"UTC", kJanuary, 0, false, 0},
    {"Asia/Kolkata", kJuly, 19800, false, 0},
    {"Asia/Kolkata", kJanuary, 19800, false, 0},
    {"Europe/Berlin", kJuly, 7200, true, 3600},
    {"Europe/Berlin", kJanuary, 3600, false, 3600},
    {"Australia/Lord_Howe", kJuly, 37800, false, 1800},
    {"Australia/Lord_Howe", kJanuary, 39600, true, 1800},
};

class ZoneTest : public testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override {
        // Without the zone files every zone silently reads as UTC.
        const std::string file = std::string("/usr/share/zoneinfo/") + GetParam().zone;
        ASSERT_EQ(access(file.c_str(), R_OK), 0) << file << " is missing: install tzdata";
    }
};

TEST_P(ZoneTest, OffsetFlagAndShift) {
    const ZoneCase& c = GetParam();
    ScopedZone zone(c.zone);
    EXPECT_EQ(utc_offset_seconds(c.instant), c.offset);
    const LocalZoneInfo info = local_zone_info(c.instant);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.dst_in_effect, c.dst_in_effect);
    EXPECT_EQ(info.dst_seconds, c.dst_seconds);
}

TEST_P(ZoneTest, UtcToLocalTime) {
    const ZoneCase& c = GetParam();
    ScopedZone zone(c.zone);
    const int32_t applied = c.dst_in_effect ? c.dst_seconds : 0;
    int64_t local = 0;
    GuestZoneRecord record{};
    int64_t dst = -1;
    ASSERT_EQ(sceKernelConvertUtcToLocaltime(c.instant, &local, &record, &dst), 0);
    EXPECT_EQ(local, c.instant + c.offset);
    EXPECT_EQ(record.time, c.instant);
    EXPECT_EQ(record.west_seconds, c.offset - applied);
    EXPECT_EQ(record.dst_seconds, applied);
    EXPECT_EQ(dst, applied);
    // Only the local-time cell is required.
    EXPECT_EQ(sceKernelConvertUtcToLocaltime(c.instant, &local, nullptr, nullptr), 0);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelConvertUtcToLocaltime(c.instant, nullptr, &record, &dst)),
              0x80020016u);
}

TEST_P(ZoneTest, LocalTimeBackToUtc) {
    const ZoneCase& c = GetParam();
    ScopedZone zone(c.zone);
    const int32_t applied = c.dst_in_effect ? c.dst_seconds : 0;
    int64_t utc = 0;
    GuestZoneRecord record{};
    int32_t dst = -1;
    ASSERT_EQ(sceKernelConvertLocaltimeToUtc(c.instant + c.offset, 0, &utc, &record, &dst), 0);
    EXPECT_EQ(utc, c.instant);
    EXPECT_EQ(record.time, c.instant);
    EXPECT_EQ(record.west_seconds, c.offset - applied);
    EXPECT_EQ(record.dst_seconds, applied);
    // The separate cell carries the zone's shift even when it is not in effect.
    EXPECT_EQ(dst, c.dst_seconds);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelConvertLocaltimeToUtc(c.instant, 0, &utc, nullptr, &dst)),
              0x80020016u);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, testing::ValuesIn(kZoneCases));

struct FixedZoneCase {
    const char* zone;
    int32_t minutes_west;
};

class FixedZoneTest : public testing::TestWithParam<FixedZoneCase> {};

TEST_P(FixedZoneTest, TimeOfDayAndTimezoneRecords) {
    ScopedZone zone(GetParam().zone);
    GuestTimeval time{};
    GuestTimezone record{7, 7};
    ASSERT_EQ(guest_gettimeofday(&time, &record), 0);
    EXPECT_EQ(record.minutes_west, GetParam().minutes_west);
    EXPECT_EQ(record.dst_time, 0);
    EXPECT_NEAR(static_cast<double>(time.seconds), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_GE(time.microseconds, 0);
    EXPECT_LT(time.microseconds, 1'000'000);
    record = {7, 7};
    ASSERT_EQ(sceKernelGettimezone(&record), 0);
    EXPECT_EQ(record.minutes_west, GetParam().minutes_west);
    // Either pointer of gettimeofday may be null; the sce forms refuse null.
    EXPECT_EQ(guest_gettimeofday(nullptr, nullptr), 0);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelGettimezone(nullptr)), 0x80020016u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelGettimeofday(nullptr)), 0x80020016u);
    ASSERT_EQ(sceKernelGettimeofday(&time), 0);
    EXPECT_NEAR(static_cast<double>(time.seconds), static_cast<double>(std::time(nullptr)), 2.0);
    int64_t stored = 0;
    const int64_t now = guest_time(&stored);
    EXPECT_EQ(stored, now);
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_EQ(guest_time(nullptr) >= now, true);
}

// Zones without daylight saving, whose record does not depend on the date.
INSTANTIATE_TEST_SUITE_P(Zones, FixedZoneTest,
                         testing::Values(FixedZoneCase{"UTC", 0}, FixedZoneCase{"Asia/Kolkata", -330}));

} // namespace
