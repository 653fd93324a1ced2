#pragma once
// Stand-ins for the game's side of the movie player: allocators that count what they hand out,
// a movie file held in memory behind the game's file callbacks, and a player that records what
// its source reports.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace avplayer_test {

using namespace Libraries::AvPlayer;

std::vector<uint8_t> ReadMovie(const std::string& name);

struct FakeAllocators {
    std::mutex mutex;
    std::map<void*, bool> live; // pointer -> texture memory
    uint64_t plain_allocations = 0;
    uint64_t texture_allocations = 0;
    uint64_t misaligned = 0;

    GuestAllocators Record();
    size_t Live();
};

struct MemoryFile {
    std::vector<uint8_t> bytes;
    std::mutex mutex;
    bool fail_open = false;
    bool zero_reads = false;
    std::string opened_path;
    int opens = 0;
    int closes = 0;
    int reads = 0;

    GuestFileCallbacks Record();
};

class FakePlayer : public AvPlayerStateCallback {
public:
    explicit FakePlayer(uint32_t sync_mode = 1) : sync_mode_(sync_mode) {}

    uint32_t CurrentSyncMode() override { return sync_mode_; }
    void NotifyWarning(uint32_t code) override;
    void NotifyError() override;
    void NotifyEndOfFile() override;

    // Waits until an end of file or an error was reported.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    int errors();
    int end_of_files();
    std::vector<uint32_t> warnings();

private:
    uint32_t sync_mode_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int errors_ = 0;
    int end_of_files_ = 0;
    std::vector<uint32_t> warnings_;
};

// What a game would see playing a movie to its end.
struct Playback {
    std::vector<FrameInfoEx> video;
    std::vector<std::vector<uint8_t>> luma; // the picture's rows, pitch removed
    std::vector<FrameInfo> audio;
    std::vector<int16_t> samples;
    bool finished = false; // IsActive turned false
};

struct Harness {
    FakeAllocators allocators;
    MemoryFile file;
    AvPlayerInitData init{};

    explicit Harness(std::vector<uint8_t> bytes, int32_t frame_buffers = 4);
};

// Takes every frame as soon as it is ready until the source is inactive, the player reported
// an error, `max_video` pictures were taken, or the deadline passed.
Playback Drain(AvPlayerSource& source, FakePlayer& player, size_t max_video = SIZE_MAX,
               std::chrono::seconds deadline = std::chrono::seconds(30));

} // namespace avplayer_test
