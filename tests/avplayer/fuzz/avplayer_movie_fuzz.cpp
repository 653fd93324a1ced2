// libFuzzer target: random bytes as a movie, read through memory-backed game file callbacks,
// through init, add source, start, picture and audio polls and close. Every failure must come
// back as an event or a code; every block the player took from the game's allocators must be
// returned by close; no input may keep the player busy past its bounds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

struct Game {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::set<void*> live;
    int ready = 0, play = 0, stop = 0, warnings = 0;
};

void* Allocate(void* object, uint32_t alignment, uint32_t size) {
    auto* game = static_cast<Game*>(object);
    const size_t align = alignment < 16 ? 16 : alignment;
    void* pointer = std::aligned_alloc(align, (size + align - 1) / align * align + align);
    std::lock_guard lock(game->mutex);
    game->live.insert(pointer);
    return pointer;
}

void Deallocate(void* object, void* pointer) {
    auto* game = static_cast<Game*>(object);
    {
        std::lock_guard lock(game->mutex);
        if (game->live.erase(pointer) != 1) {
            std::abort(); // freed twice or never handed out
        }
    }
    std::free(pointer);
}

int32_t Open(void*, const char*) {
    return 0;
}

int32_t Close(void*) {
    return 0;
}

int32_t Read(void* object, uint8_t* buffer, uint64_t position, uint32_t length) {
    auto* game = static_cast<Game*>(object);
    if (position >= game->size) {
        return 0;
    }
    const size_t count = std::min<size_t>(length, game->size - position);
    std::memcpy(buffer, game->bytes + position, count);
    return static_cast<int32_t>(count);
}

uint64_t Size(void* object) {
    return static_cast<Game*>(object)->size;
}

void OnEvent(void* object, int32_t id, int32_t, void*) {
    auto* game = static_cast<Game*>(object);
    std::lock_guard lock(game->mutex);
    switch (id) {
    case 1:
        game->stop++;
        break;
    case 2:
        game->ready++;
        break;
    case 3:
        game->play++;
        break;
    case 32:
        game->warnings++;
        break;
    default:
        break;
    }
    game->cv.notify_all();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Game game;
    game.bytes = data;
    game.size = size;
    AvPlayerInitData init{};
    init.memory_replacement = {&game, Allocate, Deallocate, Allocate, Deallocate};
    init.file_replacement = {&game, Open, Close, Read, Size};
    init.event_replacement = {&game, OnEvent};
    init.num_output_video_framebuffers = 2;
    AvPlayerHandle* player = sceAvPlayerInit(&init);
    if (player == nullptr) {
        std::abort();
    }
    sceAvPlayerSetAvSyncMode(player, 1);
    const int32_t added = sceAvPlayerAddSource(player, "/app0/fuzz.mp4");
    if (added == 0) {
        // The controller answers with StateReady or a warning; either ends the wait.
        std::unique_lock lock(game.mutex);
        if (!game.cv.wait_for(lock, std::chrono::seconds(5),
                              [&] { return game.ready > 0 || game.warnings > 0; })) {
            std::abort(); // a source that neither loads nor fails
        }
    } else if (added != static_cast<int32_t>(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED)) {
        std::abort();
    }
    const int32_t started = sceAvPlayerStart(player);
    if (started != 0 && started != static_cast<int32_t>(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED)) {
        std::abort();
    }
    sceAvPlayerStreamCount(player);
    StreamInfo info{};
    sceAvPlayerGetStreamInfo(player, 0, &info);
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    FrameInfoEx picture{};
    FrameInfo audio{};
    uint64_t touched = 0;
    while (sceAvPlayerIsActive(player) && Clock::now() < deadline) {
        if (sceAvPlayerGetVideoDataEx(player, &picture) && picture.data != nullptr) {
            touched += static_cast<const uint8_t*>(picture.data)[0];
        }
        if (sceAvPlayerGetAudioData(player, &audio) && audio.data != nullptr &&
            audio.details.audio.size != 0) {
            touched += static_cast<const uint8_t*>(audio.data)[audio.details.audio.size - 1];
        }
        sceAvPlayerCurrentTime(player);
    }
    if (sceAvPlayerClose(player) != 0) {
        std::abort();
    }
    std::lock_guard lock(game.mutex);
    if (!game.live.empty()) {
        std::abort(); // the player kept some of the game's memory
    }
    return static_cast<int>(touched & 0);
}
