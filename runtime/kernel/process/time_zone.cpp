#include "runtime/kernel/process/time_zone.h"

#include <ctime>
#include <initializer_list>

namespace {

constexpr int64_t kDay = 86400;
// A year's worth of probes two weeks apart finds the other half of any daylight-saving rule.
constexpr int64_t kProbeStep = 14 * kDay;
constexpr int kProbeCount = 27;

bool local_time(int64_t t, std::tm* out) {
    // Picks up a changed TZ; cheap when it did not change.
    tzset();
    const time_t value = static_cast<time_t>(t);
    return localtime_r(&value, out) != nullptr;
}

// The zone's daylight shift: the local offset at the nearest daylight-saving instant within a
// year of t, minus the standard offset at t. 0 when there is none.
int32_t derived_dst_shift(int64_t t, int32_t standard_offset) {
    for (int i = 1; i <= kProbeCount; ++i) {
        for (const int64_t probe : {t + i * kProbeStep, t - i * kProbeStep}) {
            std::tm local{};
            if (local_time(probe, &local) && local.tm_isdst > 0) {
                return static_cast<int32_t>(local.tm_gmtoff) - standard_offset;
            }
        }
    }
    return 0;
}

} // namespace

int32_t utc_offset_seconds(int64_t t) {
    // The host's conversion carries the offset it applied, daylight saving included.
    std::tm local{};
    return local_time(t, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
}

LocalZoneInfo local_zone_info(int64_t t) {
    LocalZoneInfo info{};
    info.offset = utc_offset_seconds(t);
    std::tm local{};
    const bool converted = local_time(t, &local);
    info.dst_in_effect = converted && local.tm_isdst > 0;
    if (info.dst_in_effect) {
        // timezone holds UTC minus local standard time.
        info.dst_seconds = static_cast<int32_t>(timezone) + info.offset;
    } else if (converted) {
        // The host's own daylight flag also counts rules long out of use (India's 1940s war
        // time), so the zone counts as having daylight saving only when it has some near t.
        info.dst_seconds = derived_dst_shift(t, static_cast<int32_t>(local.tm_gmtoff));
    }
    return info;
}
