#pragma once
// RFC 3339 text of a tick, and the three date texts the library reads: RFC 3339, RFC 2822 and
// C asctime.
#include <cstdint>

// "YYYY-MM-DDThh:mm:ss.hh" and the zone ("Z" or "+hh:mm"/"-hh:mm") of tick + offset minutes,
// cut to 31 characters and a NUL in `text` (32 bytes).
void rtc_format_rfc3339(char* text, uint64_t tick, int32_t offset_minutes);

// 0 and the UTC tick, kRtcErrorBadText, or a field's error code.
uint32_t rtc_parse_date_time(const char* text, uint64_t* tick);
// Only texts that begin with a date "%4d-%2d-%2d"; then as rtc_parse_date_time.
uint32_t rtc_parse_rfc3339(const char* text, uint64_t* tick);
