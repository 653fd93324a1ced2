#pragma once
// The RTC library's exports (System V): the current time, ticks and calendar records, tick
// arithmetic, RFC 3339 text and the date texts it reads. Every pointer is checked first.
#include <cstddef>
#include <cstdint>

#include "runtime/services/rtc/rtc_calendar.h"

namespace librtc {

int32_t sceRtcGetCurrentClockLocalTime(RtcDateTime* out);
int32_t sceRtcGetCurrentTick(uint64_t* out); // also sceRtcGetCurrentNetworkTick
int32_t sceRtcParseRFC3339(uint64_t* out, const char* text);
int32_t sceRtcFormatRFC3339(char* text, const uint64_t* tick, int32_t offset_minutes);
int32_t sceRtcGetTick(const RtcDateTime* date, uint64_t* out);
int32_t sceRtcSetTick(RtcDateTime* out, const uint64_t* tick);
uint32_t sceRtcGetTickResolution();
int32_t sceRtcTickAddHours(uint64_t* out, const uint64_t* tick, int32_t hours);
int32_t sceRtcTickAddSeconds(uint64_t* out, const uint64_t* tick, int64_t seconds);
int32_t sceRtcGetTime_t(const RtcDateTime* date, int64_t* out);
int32_t sceRtcParseDateTime(uint64_t* out, const char* text);

} // namespace librtc

struct LibraryTableRow;
void* lookup_rtc_natives(const char* import_name);
const LibraryTableRow* rtc_native_table(size_t* count);
