#include "core/libraries/gnmdriver/gnmdriver_state.h"

namespace Libraries::GnmDriver {

uint32_t game_sdk_version = 0;

void SetGameSdkVersionForTesting(uint32_t version) {
    game_sdk_version = version;
}

} // namespace Libraries::GnmDriver
