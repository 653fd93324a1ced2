#pragma once
// The handle the game gets from sceAvPlayerInit: its init data with the game's callbacks
// wrapped so that host threads can call them, the lock that serialises its file callbacks, and
// the player behind it.
#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

struct AvPlayerHandle {
    AvPlayerInitData wrapped_init{};
    AvPlayerInitData game_init{};
    std::mutex file_lock;
    std::unique_ptr<AvPlayerState> state;
};

// False when one of the four allocators is missing.
bool HasAllAllocators(const GuestAllocators& allocators);

// Builds a handle over the game's init data (all four allocators present). `factory` makes
// the player's source (the movie source when empty).
AvPlayerHandle* CreateHandle(const AvPlayerInitData& game_init, SourceFactory factory = {});

// Destroys the player (stopping and joining everything) while the handle's forwarders still
// work, then the handle.
void DestroyHandle(AvPlayerHandle* handle);

// The source type a path or URL names by its extension; case is ignored.
SourceType SourceTypeFromPath(std::string_view path);

// The player's sources for handles made after this call (tests and the fuzz target); an empty
// factory restores the movie source.
void SetSourceFactoryForTest(SourceFactory factory);
const SourceFactory& CurrentSourceFactory();

} // namespace Libraries::AvPlayer
