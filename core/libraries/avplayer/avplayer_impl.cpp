/*
 * Builds and destroys the player handle and puts a layer of forwarders between the player and the
 * game's callbacks. CreateHandle keeps the game's init data in game_init and gives the player a
 * copy whose callbacks are the forwarders, with the handle as their object. Each forwarder finds
 * the handle from that object and calls the game's function with the game's own object; the file
 * forwarders also take file_lock. The remaining code classifies paths by extension and holds a
 * replaceable source factory.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include <algorithm>
#include <cctype>

namespace Libraries::AvPlayer {

namespace {

AvPlayerHandle* HandleOf(void* object) {
    return static_cast<AvPlayerHandle*>(object);
}

// Allocator forwarders: the game's own object and function, no lock.
void* ForwardAllocate(void* object, uint32_t alignment, uint32_t size) {
    // game_init has to be used here: wrapped_init holds this very forwarder, and going through it
    // would recurse without end.
    const GuestAllocators& game = HandleOf(object)->game_init.memory_replacement;
    return game.allocate(game.object, alignment, size);
}

void ForwardDeallocate(void* object, void* pointer) {
    const GuestAllocators& game = HandleOf(object)->game_init.memory_replacement;
    game.deallocate(game.object, pointer);
}

void* ForwardAllocateTexture(void* object, uint32_t alignment, uint32_t size) {
    const GuestAllocators& game = HandleOf(object)->game_init.memory_replacement;
    return game.allocate_texture(game.object, alignment, size);
}

void ForwardDeallocateTexture(void* object, void* pointer) {
    const GuestAllocators& game = HandleOf(object)->game_init.memory_replacement;
    game.deallocate_texture(game.object, pointer);
}

// File forwarders: one game file callback at a time per player. A callback the game left
// null answers as a failed call.
int32_t ForwardOpen(void* object, const char* path) {
    AvPlayerHandle* handle = HandleOf(object);
    const GuestFileCallbacks& game = handle->game_init.file_replacement;
    // std::mutex is not recursive, so a game callback must not come back into a file forwarder of
    // the same player on the same thread.
    std::lock_guard lock(handle->file_lock);
    return game.open != nullptr ? game.open(game.object, path) : -1;
}

int32_t ForwardClose(void* object) {
    AvPlayerHandle* handle = HandleOf(object);
    const GuestFileCallbacks& game = handle->game_init.file_replacement;
    std::lock_guard lock(handle->file_lock);
    return game.close != nullptr ? game.close(game.object) : -1;
}

int32_t ForwardReadOffset(void* object, uint8_t* buffer, uint64_t position, uint32_t length) {
    AvPlayerHandle* handle = HandleOf(object);
    const GuestFileCallbacks& game = handle->game_init.file_replacement;
    std::lock_guard lock(handle->file_lock);
    // The -1 reaches ReadPacket as a failed read, which it logs and turns into end of file.
    return game.read_offset != nullptr ? game.read_offset(game.object, buffer, position, length)
                                       : -1;
}

uint64_t ForwardSize(void* object) {
    AvPlayerHandle* handle = HandleOf(object);
    const GuestFileCallbacks& game = handle->game_init.file_replacement;
    std::lock_guard lock(handle->file_lock);
    // With a size of 0 the streamer's first read already reports end of file.
    return game.size != nullptr ? game.size(game.object) : 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter since std::tolower is undefined for negative char values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

SourceFactory& FactorySlot() {
    // A local static is constructed on first use, so the slot does not depend on the
    // initialisation order of other globals.
    static SourceFactory factory;
    return factory;
}

} // namespace

bool HasAllAllocators(const GuestAllocators& allocators) {
    return allocators.allocate != nullptr && allocators.deallocate != nullptr &&
           allocators.allocate_texture != nullptr && allocators.deallocate_texture != nullptr;
}

AvPlayerHandle* CreateHandle(const AvPlayerInitData& game_init, SourceFactory factory) {
    auto* handle = new AvPlayerHandle;
    handle->game_init = game_init;
    AvPlayerInitData& wrapped = handle->wrapped_init;
    // The whole record is copied first so that the event callback, buffer count and other plain
    // fields pass through unchanged; the callbacks that need wrapping are then replaced.
    wrapped = game_init;
    wrapped.memory_replacement = {handle, ForwardAllocate, ForwardDeallocate,
                                  ForwardAllocateTexture, ForwardDeallocateTexture};
    const GuestFileCallbacks& files = game_init.file_replacement;
    // One callback is enough to wrap all four. If the game sets read_offset but not open, the
    // player still sees an open function, which answers -1, and opening fails instead of falling
    // back to a host file.
    if (files.open != nullptr || files.close != nullptr || files.read_offset != nullptr ||
        files.size != nullptr) {
        wrapped.file_replacement = {handle, ForwardOpen, ForwardClose, ForwardReadOffset,
                                    ForwardSize};
    } else {
        // A null open is what makes AvPlayerSource::Init translate the path and open the host file
        // itself.
        wrapped.file_replacement = {};
    }
    // Comes last because the forwarders passed in wrapped read game_init through the handle.
    handle->state = std::make_unique<AvPlayerState>(wrapped, std::move(factory));
    return handle;
}

void DestroyHandle(AvPlayerHandle* handle) {
    std::unique_ptr<AvPlayerState> state = std::move(handle->state);
    state.reset();
    delete handle;
}

SourceType SourceTypeFromPath(std::string_view path) {
    if (path.empty()) {
        return SourceType::Unknown;
    }
    if (path.find("://") != std::string_view::npos) {
        // Cuts the query or fragment, so a URL ending in a.m3u8?k=1 is judged by .m3u8. Plain
        // paths skip this because # and ? may be part of a file name.
        path = path.substr(0, path.find_first_of("#?"));
        if (path.empty()) {
            return SourceType::Unknown;
        }
    }
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return SourceType::Unknown;
    }
    std::string_view extension = path.substr(dot);
    // The last dot may belong to a directory: "/clip.mp4/x" yields ".mp4/x", cut to ".mp4" and
    // taken as a file, while "/dir.v1/movie" yields ".v1" and stays Unknown.
    extension = extension.substr(0, extension.find('/'));
    for (const char* file : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (EqualsNoCase(extension, file)) {
            return SourceType::File;
        }
    }
    return EqualsNoCase(extension, ".m3u8") ? SourceType::Hls : SourceType::Unknown;
}

void SetSourceFactoryForTest(SourceFactory factory) {
    FactorySlot() = std::move(factory);
}

const SourceFactory& CurrentSourceFactory() {
    return FactorySlot();
}

} // namespace Libraries::AvPlayer
