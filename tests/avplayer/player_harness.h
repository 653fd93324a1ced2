#pragma once
// A stand-in source whose answers the test sets and which reports back through the player's
// callback interface, and a game event callback that records what the game hears.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/libraries/avplayer/avplayer_state.h"

namespace avplayer_test {

using namespace Libraries::AvPlayer;

struct FakeSourceControl {
    std::mutex mutex;
    std::condition_variable cv;
    bool init_ok = true;
    bool load_ok = true;
    bool start_ok = true;
    bool stop_ok = true;
    std::vector<StreamInfo> streams;
    std::atomic<uint32_t> video_packets{20};
    std::atomic<bool> demuxer_at_end{false};
    std::atomic<bool> active{true};
    std::atomic<int> frames{0}; // pictures the next fetches hand out
    // Counters
    std::vector<uint32_t> enabled;
    int starts = 0;
    int stops = 0;
    uint64_t polls = 0;
    AvPlayerStateCallback* player = nullptr;

    SourceFactory Factory();
    // Waits until the controller asked IsActive or HasEnoughPackets `count` more times than
    // now: that many buffering or end checks ran.
    bool WaitForPolls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

struct HeardEvent {
    int32_t id;
    uint32_t warning; // the code of a WarningId
    std::string thread;
};

struct EventRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HeardEvent> events;
    // Called from inside the callback, once per event, before it is recorded.
    std::function<void(int32_t)> on_event;

    GuestEventCallback Record();
    // Waits until `count` events were heard.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the event `id` was heard.
    bool WaitForId(int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::vector<int32_t> Ids();
};

StreamInfo AudioStream(const char* language, uint32_t sample_rate = 48000);
StreamInfo VideoStream(const char* language);
StreamInfo TextStream(const char* language);

} // namespace avplayer_test
