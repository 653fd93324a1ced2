#include "core/libraries/avplayer/avplayer_register.h"

namespace Libraries::AvPlayer {

void RegisterLib(HleSymbolResolver* resolver) {}

} // namespace Libraries::AvPlayer
