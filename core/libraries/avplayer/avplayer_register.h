#pragma once

struct HleSymbolResolver;

namespace Libraries::AvPlayer {

// Registers the libSceAvPlayer exports through LibraryRegistrar. The movie player is not built
// yet, so nothing is registered and its imports stay on their trap stubs.
void RegisterLib(HleSymbolResolver* resolver);

} // namespace Libraries::AvPlayer
