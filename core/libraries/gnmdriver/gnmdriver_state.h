#pragma once
// Module state shared by the GnmDriver exports.
#include <cstdint>

namespace Libraries::GnmDriver {

// The SDK version the game was built with, 0 when it cannot be obtained; chooses the
// default-state packets. Set once at registration, before the game runs.
extern uint32_t game_sdk_version;

// Test seam: stands in for the registration step that reads the game's SDK version.
void SetGameSdkVersionForTesting(uint32_t version);

} // namespace Libraries::GnmDriver
