/*
 * Gives the player tests a scripted source and an event log in place of real media and a real
 * game. A test fills a FakeSourceControl and passes its Factory to the player; the source made
 * there answers from that control and counts calls back into it. Polls and heard events signal
 * condition variables, so a test waits for progress instead of sleeping. The stream builders make
 * entries for the control's stream list. The source and the callback keep plain references to the
 * control and the recorder, so both must outlive the player that uses them.
 */
#include "player_harness.h"

#include <cstring>

#include "common/thread.h"

namespace avplayer_test {

namespace {

// Keeps no state of its own: a test can change the answers while the player runs and read the
// counters after the source is gone.
class FakeSource final : public PlayerSource {
public:
    FakeSource(FakeSourceControl& control, AvPlayerStateCallback& player) : c_(control) {
        std::lock_guard lock(c_.mutex);
        // Lets the test call the player as a source would. A second source from the same factory
        // overwrites it.
        c_.player = &player;
    }

    bool Init(const AvPlayerInitData&, std::string_view) override {
        std::lock_guard lock(c_.mutex);
        return c_.init_ok;
    }
    bool LoadStreamInfo() override {
        std::lock_guard lock(c_.mutex);
        return c_.load_ok;
    }
    uint32_t GetStreamCount() override {
        std::lock_guard lock(c_.mutex);
        return static_cast<uint32_t>(c_.streams.size());
    }
    bool GetStreamInfo(uint32_t index, StreamInfo& info) override {
        std::lock_guard lock(c_.mutex);
        if (index >= c_.streams.size()) {
            return false;
        }
        info = c_.streams[index];
        return true;
    }
    bool EnableStream(uint32_t index) override {
        std::lock_guard lock(c_.mutex);
        // Recorded before the range check, so a refused index appears in the list too.
        c_.enabled.push_back(index);
        return index < c_.streams.size();
    }
    bool Start() override {
        std::lock_guard lock(c_.mutex);
        c_.starts++;
        return c_.start_ok;
    }
    bool Stop() override {
        std::lock_guard lock(c_.mutex);
        c_.stops++;
        return c_.stop_ok;
    }
    void Pause() override {}
    void Resume() override {}
    void SetLooping(bool) override {}
    bool HasEnoughPackets(uint32_t num_frames) override {
        std::lock_guard lock(c_.mutex);
        // Both poll methods feed this one counter, which WaitForPolls watches.
        c_.polls++;
        c_.cv.notify_all();
        // Strictly more: the default 20 packets satisfy a request for 19 but not for 20, unless
        // the demuxer is at its end.
        return c_.video_packets.load() > num_frames || c_.demuxer_at_end.load();
    }
    bool IsActive() override {
        std::lock_guard lock(c_.mutex);
        c_.polls++;
        c_.cv.notify_all();
        return c_.active.load();
    }
    uint64_t CurrentTime() override { return 1234; }
    bool GetVideoData(FrameInfo& info) override {
        if (c_.frames.load() <= 0) {
            return false;
        }
        c_.frames--;
        info = {};
        info.timestamp = 40;
        return true;
    }
    bool GetVideoData(FrameInfoEx& info) override {
        FrameInfo plain{};
        // Goes through the other overload so that both kinds of fetch draw on the same picture
        // count.
        if (!GetVideoData(plain)) {
            return false;
        }
        info = {};
        info.timestamp = plain.timestamp;
        return true;
    }
    bool GetAudioData(FrameInfo&) override { return false; }

private:
    FakeSourceControl& c_;
};

} // namespace

SourceFactory FakeSourceControl::Factory() {
    return [this](AvPlayerStateCallback& player) -> std::unique_ptr<PlayerSource> {
        return std::make_unique<FakeSource>(*this, player);
    };
}

bool FakeSourceControl::WaitForPolls(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // Counted from now, under the mutex: with 7 polls so far and a count of 2, the wait ends at 9.
    const uint64_t target = polls + static_cast<uint64_t>(count);
    return cv.wait_for(lock, timeout, [&] { return polls >= target; });
}

GuestEventCallback EventRecorder::Record() {
    GuestEventCallback record{};
    record.object = this;
    record.callback = [](void* object, int32_t id, int32_t, void* data) {
        auto* self = static_cast<EventRecorder*>(object);
        // Runs without the mutex, so the hook may call Ids. Waiting there for this very event
        // would time out, since it is stored only afterwards.
        if (self->on_event) {
            self->on_event(id);
        }
        HeardEvent heard{id, 0, CurrentThreadName()};
        // Only a warning with data has its four bytes read; for other events the code stays 0.
        if (id == static_cast<int32_t>(PlayerEvent::WarningId) && data != nullptr) {
            std::memcpy(&heard.warning, data, 4);
        }
        std::lock_guard lock(self->mutex);
        self->events.push_back(heard);
        self->cv.notify_all();
    };
    return record;
}

bool EventRecorder::WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= count; });
}

bool EventRecorder::WaitForId(int32_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
        // Searches the whole history, so an event heard before the call ends the wait at once.
        for (const HeardEvent& e : events) {
            if (e.id == id) {
                return true;
            }
        }
        return false;
    });
}

std::vector<int32_t> EventRecorder::Ids() {
    std::lock_guard lock(mutex);
    std::vector<int32_t> ids;
    for (const HeardEvent& e : events) {
        ids.push_back(e.id);
    }
    return ids;
}

} // namespace avplayer_test

namespace {

// Copies up to four bytes of a language code; the rest stays zero.
void SetLanguage(char* code, const char* language) {
    // A four-letter code fills the field without a terminator. For a shorter one the zero bytes
    // come from the builders, which clear the whole StreamInfo first.
    std::memcpy(code, language, strnlen(language, 4));
}

} // namespace

namespace avplayer_test {

StreamInfo AudioStream(const char* language, uint32_t sample_rate) {
    StreamInfo info{};
    info.type = static_cast<uint32_t>(StreamType::Audio);
    info.details.audio.channel_count = 2;
    info.details.audio.sample_rate = sample_rate;
    SetLanguage(info.details.audio.language_code, language);
    return info;
}

StreamInfo VideoStream(const char* language) {
    StreamInfo info{};
    info.type = static_cast<uint32_t>(StreamType::Video);
    info.details.video.width = 320;
    info.details.video.height = 180;
    SetLanguage(info.details.video.language_code, language);
    return info;
}

StreamInfo TextStream(const char* language) {
    StreamInfo info{};
    info.type = static_cast<uint32_t>(StreamType::TimedText);
    SetLanguage(reinterpret_cast<char*>(info.details.raw), language);
    return info;
}

} // namespace avplayer_test
