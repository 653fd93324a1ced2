#pragma once

// The identifiers the offline libraries hand out: unique across threads, never reused.

#include <cstdint>

enum class OfflineIdentifier { Http, HttpByUrl, NpHandle, VoicePort, NpAuthRequest, Count };

int32_t take_identifier(OfflineIdentifier kind);
void reset_offline_identifiers_for_test();
