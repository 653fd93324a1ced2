/*
 * Registers the library's functions with the resolver: each AVPLAYER_EXPORT entry in the included
 * list expands, inside RegisterLib, to one LibraryRegistrar call that uses its resolver parameter.
 */
#include "core/libraries/avplayer/avplayer_register.h"

#include "core/libraries/avplayer/avplayer.h"
#include "runtime/hle/hle_symbol.h"

namespace Libraries::AvPlayer {

void RegisterLib(HleSymbolResolver* resolver) {
#define AVPLAYER_EXPORT(nid, function)                                                             \
    LibraryRegistrar(resolver, nid, "libSceAvPlayer", "libSceAvPlayer", 0,                        \
                     reinterpret_cast<void*>(&function));
#include "core/libraries/avplayer/avplayer_exports.inc"
#undef AVPLAYER_EXPORT
}

} // namespace Libraries::AvPlayer
