#pragma once
// The player behind one handle: its source, the playback state with its checked transitions,
// the events sent to the game, and the controller thread that finishes loading a source and
// watches buffering and the end of the movie.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/avplayer/kernel_thread.h"

namespace Libraries::AvPlayer {

enum class PlaybackState : uint32_t {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

// Empty past Error.
std::string_view PlaybackStateName(PlaybackState state);

enum class PlayerEvent : int32_t {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 16,
    WarningId = 32,
    Encryption = 48,
    DrmError = 64,
};

std::string_view PlayerEventName(PlayerEvent event);

constexpr uint32_t ORBIS_AVPLAYER_ERROR_WAR_JUMP_COMPLETE = 0x806A00A3;

// The source's operations as the player uses them; the real one wraps AvPlayerSource, tests
// put a stand-in behind it.
class PlayerSource {
public:
    virtual ~PlayerSource() = default;
    virtual bool Init(const AvPlayerInitData& init_data, std::string_view path) = 0;
    virtual bool LoadStreamInfo() = 0;
    virtual uint32_t GetStreamCount() = 0;
    virtual bool GetStreamInfo(uint32_t stream_index, StreamInfo& info) = 0;
    virtual bool EnableStream(uint32_t stream_index) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void SetLooping(bool is_looping) = 0;
    virtual bool HasEnoughPackets(uint32_t num_frames) = 0;
    virtual bool IsActive() = 0;
    virtual uint64_t CurrentTime() = 0;
    virtual bool GetVideoData(FrameInfo& info) = 0;
    virtual bool GetVideoData(FrameInfoEx& info) = 0;
    virtual bool GetAudioData(FrameInfo& info) = 0;
};

using SourceFactory = std::function<std::unique_ptr<PlayerSource>(AvPlayerStateCallback&)>;

// The movie source itself.
std::unique_ptr<PlayerSource> MakeMovieSource(AvPlayerStateCallback& state);

struct ControllerEvent {
    uint32_t kind;
    uint32_t payload;
};

enum ControllerEventKind : uint32_t {
    kControllerWarning = 22,
    kControllerSourceAdded = 40,
    // Ends the run after the first picture reached the game (intro skip), away from the
    // game's fetch, which holds the source lock and whose picture must stay valid.
    kControllerStopAfterFirstFrame = 41,
};

class AvPlayerState : public AvPlayerStateCallback {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data, SourceFactory factory = {});
    ~AvPlayerState() override;
    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    bool AddSource(std::string_view path, SourceType type);
    int32_t GetStreamCount();
    bool GetStreamInfo(uint32_t stream_index, StreamInfo& info);
    bool EnableStream(uint32_t stream_index);
    bool Start();
    bool Pause();
    bool Resume();
    bool Stop();
    bool GetVideoData(FrameInfo& info);
    bool GetVideoData(FrameInfoEx& info);
    bool GetAudioData(FrameInfo& info);
    bool IsActive();
    uint64_t CurrentTime();
    bool SetLooping(bool is_looping);
    bool JumpToTime(uint64_t time_ms);
    void SetAvSyncMode(uint32_t mode) { sync_mode_ = mode; }

    void EmitEvent(PlayerEvent event, void* data = nullptr);
    // The checked change; sends nothing.
    bool SetState(PlaybackState new_state);

    PlaybackState state() const { return current_state_.load(); }
    PlaybackState previous_state() const { return previous_state_.load(); }

    // AvPlayerStateCallback
    uint32_t CurrentSyncMode() override { return sync_mode_.load(); }
    void NotifyWarning(uint32_t code) override;
    void NotifyError() override;
    void NotifyEndOfFile() override;

private:
    static void DefaultEventCallback(void* object, int32_t event_id, int32_t source_id, void* data);
    static void ForwardEventCallback(void* object, int32_t event_id, int32_t source_id, void* data);

    void SelectStreamsAndStart();
    void SetStateDirect(PlaybackState new_state);
    void PushEvent(ControllerEvent event);
    void ControllerLoop(std::stop_token stop);
    void ProcessEvent(const ControllerEvent& event);
    void CheckBuffering();
    void CheckEnd();
    void StopAfterFirstFrame();
    // Stops a source whose run ended after its first picture; the caller holds the source
    // lock exclusive.
    void FinishDeferredStop();
    template <typename Info>
    bool FetchVideo(Info& info);

    std::unique_ptr<PlayerSource> source_;
    SourceFactory factory_;
    AvPlayerInitData init_data_{};
    GuestEventCallback game_callback_{};
    char default_language_[4]{};
    std::atomic<uint32_t> sync_mode_{0};
    std::atomic<PlaybackState> current_state_{PlaybackState::Unknown};
    std::atomic<PlaybackState> previous_state_{PlaybackState::Unknown};
    std::atomic<bool> stop_reported_{false};
    std::shared_mutex source_lock_;
    std::atomic<bool> skip_after_first_frame_{false};
    // The run ended after its first picture (intro skip). The source's own stop waits for the
    // game's next picture fetch (or close): it would free the picture the game is reading.
    std::atomic<bool> ended_after_first_frame_{false};
    std::atomic<bool> source_stop_deferred_{false};
    std::mutex state_lock_;
    // Shared with the controller thread: a game that closes the player from its event callback
    // destroys the state while the controller still holds this lock.
    std::shared_ptr<std::mutex> event_lock_ = std::make_shared<std::mutex>();
    std::mutex queue_lock_;
    std::condition_variable_any queue_cv_;
    std::deque<ControllerEvent> queue_;
    Kernel::Thread controller_;
};

} // namespace Libraries::AvPlayer
