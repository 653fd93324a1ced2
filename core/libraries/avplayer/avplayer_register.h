#pragma once

struct HleSymbolResolver;

namespace Libraries::AvPlayer {

// Registers the 26 libSceAvPlayer exports through LibraryRegistrar (library and module
// "libSceAvPlayer", version 0); sceAvPlayerPrintf is not among them.
void RegisterLib(HleSymbolResolver* resolver);

} // namespace Libraries::AvPlayer
