#include "core/libraries/avplayer/avplayer_state.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/gpu_log.h"
#include "common/thread.h"
#include "runtime/game/intro_skip.h"

namespace Libraries::AvPlayer {

namespace {

constexpr const char* kStateLog = "Lib.AvPlayer";
// How often the controller looks at the source's packet levels and its end.
constexpr auto kBufferingCheckPeriod = std::chrono::milliseconds(5);

// The event the game hears after a change into `state`, if any.
std::optional<PlayerEvent> EventForState(PlaybackState state) {
    switch (state) {
    case PlaybackState::Ready:
        return PlayerEvent::StateReady;
    case PlaybackState::Play:
        return PlayerEvent::StatePlay;
    case PlaybackState::Stop:
        return PlayerEvent::StateStop;
    case PlaybackState::Pause:
        return PlayerEvent::StatePause;
    case PlaybackState::Buffering:
        return PlayerEvent::StateBuffering;
    default:
        return std::nullopt;
    }
}

// A 4-byte language code as text: it ends at the first zero byte.
std::string_view LanguageText(const char* code) {
    return {code, strnlen(code, 4)};
}

// Adapts the movie source to the player's interface.
class MovieSource final : public PlayerSource {
public:
    explicit MovieSource(AvPlayerStateCallback& state) : source_(state) {}

    bool Init(const AvPlayerInitData& init_data, std::string_view path) override {
        return source_.Init(init_data, path);
    }
    bool LoadStreamInfo() override { return source_.LoadStreamInfo(); }
    uint32_t GetStreamCount() override { return source_.GetStreamCount(); }
    bool GetStreamInfo(uint32_t index, StreamInfo& info) override {
        return source_.GetStreamInfo(index, info);
    }
    bool EnableStream(uint32_t index) override { return source_.EnableStream(index); }
    bool Start() override { return source_.Start(); }
    bool Stop() override { return source_.Stop(); }
    void Pause() override { source_.Pause(); }
    void Resume() override { source_.Resume(); }
    void SetLooping(bool is_looping) override { source_.SetLooping(is_looping); }
    bool HasEnoughPackets(uint32_t num_frames) override {
        return source_.HasEnoughPackets(num_frames);
    }
    bool IsActive() override { return source_.IsActive(); }
    uint64_t CurrentTime() override { return source_.CurrentTime(); }
    bool GetVideoData(FrameInfo& info) override { return source_.GetVideoData(info); }
    bool GetVideoData(FrameInfoEx& info) override { return source_.GetVideoData(info); }
    bool GetAudioData(FrameInfo& info) override { return source_.GetAudioData(info); }

private:
    AvPlayerSource source_;
};

} // namespace

std::unique_ptr<PlayerSource> MakeMovieSource(AvPlayerStateCallback& state) {
    return std::make_unique<MovieSource>(state);
}

std::string_view PlaybackStateName(PlaybackState state) {
    static constexpr std::array<std::string_view, 15> kNames = {
        "Unknown", "Initial", "AddingSource", "Ready",  "Play",
        "Stop",    "EndOfFile", "Pause",      "C0x08",  "Jump",
        "TrickMode", "C0x0B", "Buffering",    "Starting", "Error",
    };
    const auto index = static_cast<uint32_t>(state);
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::string_view PlayerEventName(PlayerEvent event) {
    switch (event) {
    case PlayerEvent::StateStop:
        return "StateStop";
    case PlayerEvent::StateReady:
        return "StateReady";
    case PlayerEvent::StatePlay:
        return "StatePlay";
    case PlayerEvent::StatePause:
        return "StatePause";
    case PlayerEvent::StateBuffering:
        return "StateBuffering";
    case PlayerEvent::TimedTextDelivery:
        return "TimedTextDelivery";
    case PlayerEvent::WarningId:
        return "WarningId";
    case PlayerEvent::Encryption:
        return "Encryption";
    case PlayerEvent::DrmError:
        return "DrmError";
    }
    return "Unknown";
}

AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data, SourceFactory factory)
    : factory_(factory ? std::move(factory) : SourceFactory(MakeMovieSource)),
      init_data_(init_data), game_callback_(init_data.event_replacement) {
    // Without a game callback, or with auto start, the player chooses streams and starts.
    const bool own_choice = game_callback_.callback == nullptr || init_data.auto_start == 1;
    init_data_.event_replacement.object = this;
    init_data_.event_replacement.callback =
        own_choice ? &DefaultEventCallback : &ForwardEventCallback;
    if (init_data.default_language != nullptr) {
        std::memcpy(default_language_, init_data.default_language, sizeof(default_language_));
    }
    // The copy must not point into the game's memory once the language was read.
    init_data_.default_language = nullptr;
    SetStateDirect(PlaybackState::Initial);
    controller_.Run([this](std::stop_token stop) { ControllerLoop(stop); });
}

AvPlayerState::~AvPlayerState() {
    {
        std::unique_lock lock(source_lock_);
        source_.reset();
    }
    controller_.RequestStop();
    controller_.Join();
    std::lock_guard lock(queue_lock_);
    queue_.clear();
}

void AvPlayerState::SetStateDirect(PlaybackState new_state) {
    std::lock_guard lock(state_lock_);
    previous_state_ = current_state_.load();
    current_state_ = new_state;
}

bool AvPlayerState::SetState(PlaybackState new_state) {
    using S = PlaybackState;
    std::lock_guard lock(state_lock_);
    const S current = current_state_.load();
    auto refused = [&] {
        auto in = [&](std::initializer_list<S> states) {
            for (S s : states) {
                if (s == current) {
                    return true;
                }
            }
            return false;
        };
        switch (new_state) {
        case S::Play:
            return in({S::Stop, S::EndOfFile, S::Error});
        case S::Pause:
            return in({S::Stop, S::EndOfFile, S::Starting, S::Error});
        case S::Buffering:
            return in({S::Stop, S::EndOfFile, S::Pause, S::Starting, S::Error});
        case S::Jump:
            return in({S::Stop, S::EndOfFile, S::TrickMode, S::Starting, S::Error});
        case S::TrickMode:
            return in({S::Stop, S::EndOfFile, S::Jump, S::Starting, S::Error});
        default:
            return false;
        }
    };
    if (refused()) {
        LOG_ERROR(kStateLog, "Invalid state transition: {} -> {}", PlaybackStateName(current),
                  PlaybackStateName(new_state));
        return false;
    }
    previous_state_ = current;
    current_state_ = new_state;
    return true;
}

void AvPlayerState::EmitEvent(PlayerEvent event, void* data) {
    LOG_INFO(kStateLog, "Sending event to the game: id = {}", PlayerEventName(event));
    init_data_.event_replacement.callback(this, static_cast<int32_t>(event), 0, data);
}

void AvPlayerState::ForwardEventCallback(void* object, int32_t event_id, int32_t, void* data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (self->game_callback_.callback != nullptr) {
        self->game_callback_.callback(self->game_callback_.object, event_id, 0, data);
    }
}

void AvPlayerState::DefaultEventCallback(void* object, int32_t event_id, int32_t source_id,
                                         void* data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (event_id != static_cast<int32_t>(PlayerEvent::StateReady)) {
        ForwardEventCallback(object, event_id, source_id, data);
        return;
    }
    self->SelectStreamsAndStart();
}

void AvPlayerState::SelectStreamsAndStart() {
    const int32_t count = GetStreamCount();
    if (count <= 0) {
        Stop();
        return;
    }
    const std::string_view wanted = LanguageText(default_language_);
    std::optional<uint32_t> chosen[3];
    for (int32_t id = 0; id < count; ++id) {
        StreamInfo info{};
        if (!GetStreamInfo(static_cast<uint32_t>(id), info)) {
            Stop();
            return;
        }
        if (info.type > static_cast<uint32_t>(StreamType::TimedText)) {
            continue;
        }
        const size_t language_at =
            info.type == static_cast<uint32_t>(StreamType::TimedText) ? 8 : 20;
        char language[4];
        std::memcpy(language, reinterpret_cast<const uint8_t*>(&info) + language_at, 4);
        const bool match = !wanted.empty() && LanguageText(language) == wanted;
        // The last match wins; without one the first stream of the type stays.
        if (match || !chosen[info.type]) {
            chosen[info.type] = static_cast<uint32_t>(id);
        }
    }
    for (const std::optional<uint32_t>& id : chosen) {
        if (id) {
            std::shared_lock lock(source_lock_);
            if (source_) {
                source_->EnableStream(*id);
            }
        }
    }
    Start();
}

void AvPlayerState::PushEvent(ControllerEvent event) {
    {
        std::lock_guard lock(queue_lock_);
        queue_.push_back(event);
    }
    queue_cv_.notify_one();
}

void AvPlayerState::NotifyWarning(uint32_t code) {
    PushEvent({kControllerWarning, code});
}

void AvPlayerState::NotifyError() {
    SetStateDirect(PlaybackState::Error);
}

void AvPlayerState::NotifyEndOfFile() {
    SetStateDirect(PlaybackState::EndOfFile);
}

bool AvPlayerState::AddSource(std::string_view path, SourceType) {
    if (path.empty()) {
        LOG_ERROR(kStateLog, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock(source_lock_);
        if (source_) {
            LOG_ERROR(kStateLog, "Only one source is supported.");
            return false;
        }
        std::unique_ptr<PlayerSource> source = factory_(*this);
        if (!source->Init(init_data_, path)) {
            SetStateDirect(PlaybackState::Error);
            source.reset();
            return false;
        }
        source_ = std::move(source);
    }
    SetStateDirect(PlaybackState::AddingSource);
    PushEvent({kControllerSourceAdded, 0});
    skip_after_first_frame_ = intro_movie_skip_requested();
    return true;
}

int32_t AvPlayerState::GetStreamCount() {
    std::shared_lock lock(source_lock_);
    if (!source_) {
        LOG_ERROR(kStateLog, "Could not get stream count. No source.");
        return -1;
    }
    return static_cast<int32_t>(source_->GetStreamCount());
}

bool AvPlayerState::GetStreamInfo(uint32_t stream_index, StreamInfo& info) {
    std::shared_lock lock(source_lock_);
    if (!source_) {
        LOG_ERROR(kStateLog, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return source_->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(uint32_t stream_index) {
    std::shared_lock lock(source_lock_);
    return source_ && source_->EnableStream(stream_index);
}

void AvPlayerState::FinishDeferredStop() {
    if (source_stop_deferred_.exchange(false) && source_) {
        source_->Stop();
    }
}

bool AvPlayerState::Start() {
    bool stopped_first = false;
    {
        std::unique_lock lock(source_lock_);
        FinishDeferredStop();
        ended_after_first_frame_ = false;
        const PlaybackState current = current_state_.load();
        if (current == PlaybackState::Play || current == PlaybackState::Buffering) {
            return true;
        }
        if (current != PlaybackState::Ready && current != PlaybackState::Stop) {
            if (source_ && source_->Stop()) {
                SetStateDirect(PlaybackState::Stop);
                stopped_first = true;
            } else {
                LOG_ERROR(kStateLog, "Could not start playback.");
                return false;
            }
        }
        if (!source_) {
            LOG_ERROR(kStateLog, "Could not start playback.");
            return false;
        }
        stop_reported_ = false;
        SetStateDirect(PlaybackState::Starting);
        if (!source_->Start()) {
            LOG_ERROR(kStateLog, "Could not start playback.");
            SetStateDirect(PlaybackState::Error);
            return false;
        }
        SetState(PlaybackState::Play);
    }
    if (stopped_first) {
        EmitEvent(PlayerEvent::StateStop);
    }
    EmitEvent(PlayerEvent::StatePlay);
    return true;
}

bool AvPlayerState::Pause() {
    bool accepted = false;
    {
        std::shared_lock lock(source_lock_);
        const PlaybackState current = current_state_.load();
        if (current == PlaybackState::EndOfFile) {
            return true;
        }
        if (!source_ || current == PlaybackState::Pause || current == PlaybackState::Ready ||
            current == PlaybackState::Initial || current == PlaybackState::Unknown ||
            current == PlaybackState::AddingSource) {
            LOG_ERROR(kStateLog, "Could not pause playback.");
            return false;
        }
        source_->Pause();
        accepted = SetState(PlaybackState::Pause);
    }
    if (accepted) {
        EmitEvent(PlayerEvent::StatePause);
    }
    return accepted;
}

bool AvPlayerState::Resume() {
    PlaybackState back{};
    {
        std::shared_lock lock(source_lock_);
        if (!source_ || current_state_.load() != PlaybackState::Pause) {
            LOG_ERROR(kStateLog, "Could not resume playback.");
            return false;
        }
        source_->Resume();
        back = previous_state_.load();
        SetState(back);
    }
    if (const std::optional<PlayerEvent> event = EventForState(back)) {
        EmitEvent(*event);
    }
    return true;
}

bool AvPlayerState::Stop() {
    {
        std::shared_lock lock(source_lock_);
        if (!source_ || current_state_.load() == PlaybackState::Stop || !source_->Stop()) {
            return false;
        }
        SetStateDirect(PlaybackState::Stop);
        stop_reported_ = true;
    }
    EmitEvent(PlayerEvent::StateStop);
    return true;
}

void AvPlayerState::StopAfterFirstFrame() {
    {
        std::shared_lock lock(source_lock_);
        const PlaybackState current = current_state_.load();
        if (!source_ || current == PlaybackState::Stop || current == PlaybackState::Error) {
            return;
        }
        SetStateDirect(PlaybackState::Stop);
        stop_reported_ = true;
    }
    EmitEvent(PlayerEvent::StateStop);
}

template <typename Info>
bool AvPlayerState::FetchVideo(Info& info) {
    if (ended_after_first_frame_.load()) {
        // The game is done with the first picture; the source may now free it.
        std::unique_lock lock(source_lock_);
        FinishDeferredStop();
        return false;
    }
    std::shared_lock lock(source_lock_);
    if (!source_ || !source_->GetVideoData(info)) {
        return false;
    }
    if (skip_after_first_frame_.exchange(false)) {
        // No second picture from here on; the stop itself runs on the controller thread.
        source_stop_deferred_ = true;
        ended_after_first_frame_ = true;
        PushEvent({kControllerStopAfterFirstFrame, 0});
    }
    return true;
}

bool AvPlayerState::GetVideoData(FrameInfo& info) {
    return FetchVideo(info);
}

bool AvPlayerState::GetVideoData(FrameInfoEx& info) {
    return FetchVideo(info);
}

bool AvPlayerState::GetAudioData(FrameInfo& info) {
    std::shared_lock lock(source_lock_);
    if (ended_after_first_frame_.load()) {
        return false;
    }
    return source_ && source_->GetAudioData(info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock(source_lock_);
    const PlaybackState current = current_state_.load();
    if (!source_ || current == PlaybackState::Stop || current == PlaybackState::Error ||
        ended_after_first_frame_.load()) {
        return false;
    }
    return source_->IsActive();
}

uint64_t AvPlayerState::CurrentTime() {
    std::shared_lock lock(source_lock_);
    if (!source_) {
        LOG_ERROR(kStateLog, "Could not get current time. No source.");
        return 0;
    }
    return source_->CurrentTime();
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock(source_lock_);
    if (!source_) {
        LOG_ERROR(kStateLog, "Could not set loop flag. No source.");
        return false;
    }
    source_->SetLooping(is_looping);
    return true;
}

bool AvPlayerState::JumpToTime(uint64_t time_ms) {
    {
        std::shared_lock lock(source_lock_);
        if (!source_) {
            LOG_ERROR(kStateLog, "Could not jump to {} ms. No source.", time_ms);
            return false;
        }
    }
    if (time_ms != 0) {
        LOG_WARNING(kStateLog, "Jump to {} ms is not seeked; playback stays where it is.", time_ms);
    }
    NotifyWarning(ORBIS_AVPLAYER_ERROR_WAR_JUMP_COMPLETE);
    return true;
}

void AvPlayerState::ControllerLoop(std::stop_token stop) {
    NameCurrentThread("Vexel:AvController");
    while (!stop.stop_requested()) {
        std::optional<ControllerEvent> event;
        {
            // An event wakes the loop at once; the packet levels, which nothing signals, are
            // looked at whenever no event came for kBufferingCheckPeriod.
            std::unique_lock lock(queue_lock_);
            queue_cv_.wait_for(lock, stop, kBufferingCheckPeriod, [this] { return !queue_.empty(); });
            if (!queue_.empty()) {
                event = queue_.front();
                queue_.pop_front();
            }
        }
        if (event) {
            ProcessEvent(*event);
            continue; // checks the stop first: the state may be gone
        }
        if (stop.stop_requested()) {
            break;
        }
        CheckBuffering();
    }
}

void AvPlayerState::ProcessEvent(const ControllerEvent& event) {
    // After the event nothing of the state is touched: the game may have closed the player.
    const std::shared_ptr<std::mutex> event_lock = event_lock_;
    std::lock_guard events(*event_lock);
    switch (event.kind) {
    case kControllerWarning: {
        uint32_t code = event.payload;
        EmitEvent(PlayerEvent::WarningId, &code);
        break;
    }
    case kControllerSourceAdded: {
        bool loaded = false;
        {
            std::unique_lock lock(source_lock_);
            loaded = source_ && source_->LoadStreamInfo();
        }
        if (loaded) {
            SetState(PlaybackState::Ready);
            EmitEvent(PlayerEvent::StateReady);
        } else {
            NotifyWarning(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);
            SetStateDirect(PlaybackState::Error);
        }
        break;
    }
    case kControllerStopAfterFirstFrame:
        StopAfterFirstFrame();
        break;
    default:
        break;
    }
}

void AvPlayerState::CheckBuffering() {
    const PlaybackState current = current_state_.load();
    if (current == PlaybackState::EndOfFile) {
        CheckEnd();
        return;
    }
    std::optional<PlayerEvent> send;
    {
        std::shared_lock lock(source_lock_);
        if (!source_) {
            return;
        }
        if (current == PlaybackState::Buffering) {
            if (!source_->HasEnoughPackets(10)) {
                return;
            }
            const PlaybackState previous = previous_state_.load();
            if (static_cast<uint32_t>(previous) > static_cast<uint32_t>(PlaybackState::TrickMode)) {
                SetState(previous);
                send = EventForState(previous);
            } else {
                SetState(PlaybackState::Play);
                send = PlayerEvent::StatePlay;
            }
        } else if (current == PlaybackState::Play) {
            if (source_->HasEnoughPackets(0)) {
                return;
            }
            SetState(PlaybackState::Buffering);
            send = PlayerEvent::StateBuffering;
        }
    }
    if (send) {
        EmitEvent(*send);
    }
}

void AvPlayerState::CheckEnd() {
    bool send = false;
    {
        std::shared_lock lock(source_lock_);
        if (source_ && !source_->IsActive()) {
            send = !stop_reported_.exchange(true);
        }
    }
    if (send) {
        EmitEvent(PlayerEvent::StateStop);
    }
}

} // namespace Libraries::AvPlayer
