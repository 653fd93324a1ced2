// The runtime services the VideoOut library reaches, for the fuzz build that compiles its
// sources without the runtime: registrations are dropped, the game's flip patches do nothing,
// and the game information is filled, without the HDR attribute.
#include "runtime/game/game_patches.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"

void LibraryRegistrar(HleSymbolResolver*, const char*, const char*, const char*, int, void*) {}

void game_patches_on_flip() {}

const GpuGameInfo& gpu_game_info() {
    static const GpuGameInfo info{.set = true};
    return info;
}
