#pragma once
// The host's time zone as the console reports it: offsets from UTC and the daylight-saving
// shift at a given instant.
#include <cstdint>

// Local time minus UTC at t, in seconds, daylight saving included; 0 when t cannot be
// converted.
int32_t utc_offset_seconds(int64_t t);

struct LocalZoneInfo {
    int32_t offset;      // utc_offset_seconds(t)
    bool dst_in_effect;  // daylight saving is in effect at t
    int32_t dst_seconds; // the zone's daylight-saving shift (also when not in effect), else 0
};

// The zone at t. The shift is the zone's own (1800 in a zone that moves by half an hour),
// found from the zone's rules rather than assumed.
LocalZoneInfo local_zone_info(int64_t t);
