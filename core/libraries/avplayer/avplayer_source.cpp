/*
 * Plays one movie: opens it with FFmpeg, lists its streams, runs a demuxer and two decoder
 * threads, and hands decoded frames to the game. The order is Init, LoadStreamInfo, EnableStream
 * for each wanted stream, then Start; Stop returns to the point before Start. Packets and frames
 * pass through queues, and frame memory comes from the game's allocators and circulates between
 * the free-buffer queues and the frames. state_mutex_ keeps Start and Stop apart, while
 * clock_mutex_ guards the times from which CurrentTime paces video.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/libraries/avplayer/ffmpeg_log.h"
#include "runtime/kernel/files/guest_paths.h"
#include "core/libraries/videodec/video_utils.h"

namespace Libraries::AvPlayer {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr uint32_t kVideoBufferAlignment = 256;
constexpr uint32_t kAudioBufferAlignment = 16;

bool IsSupportedCodec(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC;
}

StreamType CodecTypeToStreamType(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return StreamType::Video;
    case AVMEDIA_TYPE_AUDIO:
        return StreamType::Audio;
    case AVMEDIA_TYPE_SUBTITLE:
        return StreamType::TimedText;
    default:
        return StreamType::Unknown;
    }
}

uint64_t StreamDurationMs(const AVFormatContext& context, const AVStream& stream) {
    // The checks for positive values also reject FFmpeg's "no timestamp" value, which is negative.
    // A duration of 900000 ticks with a time base of 1/90000 gives 10000 ms.
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const int64_t ms = av_rescale_q(stream.duration, stream.time_base, AVRational{1, 1000});
        if (ms > 0) {
            return static_cast<uint64_t>(ms);
        }
    }
    // The container's duration is in AV_TIME_BASE units, microseconds: 2500000 becomes 2500 ms. A
    // result of 0 means that neither duration is known.
    if (context.duration > 0) {
        return static_cast<uint64_t>(av_rescale(context.duration, kMsPerSecond, AV_TIME_BASE));
    }
    return 0;
}

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    // Works for powers of two only. With alignment 16, 1080 + 15 = 1095, and clearing the low four
    // bits gives 1088; 1920 stays as it is.
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace

// Owns one block of game memory. It keeps the pointer to the allocators, not a copy, so that
// record has to outlive the buffer. A failed allocation trips the assertion instead of leaving an
// empty buffer.
GuestBuffer::GuestBuffer(const GuestAllocators* allocators, uint32_t alignment, uint32_t size,
                         Kind kind)
    : allocators_(allocators), size_(size), kind_(kind) {
    const AllocateFn allocate = kind == Texture ? allocators->allocate_texture : allocators->allocate;
    pointer_ = static_cast<uint8_t*>(allocate(allocators->object, alignment, size));
    ASSERT_MSG(pointer_ != nullptr, "Could not allocate frame buffer.");
}

// The source is left with a null pointer, so its destructor frees nothing and the block has one
// owner.
GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : allocators_(other.allocators_), pointer_(std::exchange(other.pointer_, nullptr)),
      size_(std::exchange(other.size_, 0)), kind_(other.kind_) {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    // Without this test a self-move would free the block and then keep none.
    if (this != &other) {
        Release();
        allocators_ = other.allocators_;
        pointer_ = std::exchange(other.pointer_, nullptr);
        size_ = std::exchange(other.size_, 0);
        kind_ = other.kind_;
    }
    return *this;
}

GuestBuffer::~GuestBuffer() {
    Release();
}

// kind_ picks the deallocator that matches the allocator used in the constructor. Clearing the
// pointer lets Release run again without a second free.
void GuestBuffer::Release() {
    if (pointer_ != nullptr) {
        const DeallocateFn deallocate =
            kind_ == Texture ? allocators_->deallocate_texture : allocators_->deallocate;
        deallocate(allocators_->object, pointer_);
        pointer_ = nullptr;
    }
}

// Taking the mutex closes a gap: a waiter that has just found its condition false holds the lock
// until it sleeps, so the notification cannot fall between the two. Change the awaited state
// before calling this.
void AvPlayerSource::WakeUp::Notify() {
    std::lock_guard lock(mutex);
    cv.notify_all();
}

// Returns the last result of ready, so false means that a stop was requested while there was still
// nothing to do. If ready already holds, the result is true even after a stop request.
bool AvPlayerSource::WakeUp::Wait(std::stop_token stop, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex);
    return cv.wait(lock, stop, ready);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state) : state_(state) {
    RouteFfmpegLog();
}

AvPlayerSource::~AvPlayerSource() {
    // The threads must be joined before the contexts they use are freed. The test also avoids
    // Stop's "already stopped" warning.
    if (AnyThreadRunning()) {
        Stop();
    }
    if (sws_context_ != nullptr) {
        sws_freeContext(sws_context_);
    }
    swr_free(&swr_context_);
    avcodec_free_context(&audio_codec_context_);
    avcodec_free_context(&video_codec_context_);
    if (avformat_context_ != nullptr) {
        // With AVFMT_FLAG_CUSTOM_IO set, FFmpeg leaves pb alone here; the streamer frees it at the
        // end of this destructor.
        avformat_close_input(&avformat_context_);
    }
    // The frames and buffers go back to the game before its file is closed with the streamer.
    current_video_frame_.reset();
    current_audio_frame_.reset();
    retired_video_buffers_.clear();
    video_frames_.Clear();
    audio_frames_.Clear();
    video_buffers_.Clear();
    audio_buffers_.Clear();
    up_data_streamer_.reset();
}

bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    // Kept as a member because each GuestBuffer points at this copy.
    allocators_ = init_data.memory_replacement;
    // The game's count is held between 2 and 16: 0 becomes 2 and 40 becomes 16. Clamping before
    // the cast keeps a negative count from turning into a huge one.
    num_output_video_framebuffers_ =
        static_cast<uint32_t>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR("Lib.AvPlayer", "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    int result = 0;
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO("Lib.AvPlayer", "Opening {} through the game-provided file replacement", path);
        auto streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!streamer->OpenPath(path)) {
            // FFmpeg has not taken the context over yet, so it is freed here; the local streamer
            // closes its file on the way out.
            avformat_free_context(context);
            return false;
        }
        // The I/O context has to be in place before avformat_open_input, which then reads through
        // it and needs no URL.
        context->pb = streamer->IoContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Moving the pointer leaves the streamer object where it is, so the address FFmpeg holds
        // as opaque stays valid.
        up_data_streamer_ = std::move(streamer);
        result = avformat_open_input(&context, nullptr, nullptr, nullptr);
    } else {
        const std::string guest_path(path);
        char host_path[1024];
        if (guest_path_to_host(guest_path.c_str(), host_path, sizeof(host_path)) != 0) {
            LOG_ERROR("Lib.AvPlayer", "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        LOG_INFO("Lib.AvPlayer", "Opening {} from host path {}", path, host_path);
        result = avformat_open_input(&context, host_path, nullptr, nullptr);
    }
    if (result < 0) {
        return false; // FFmpeg freed the context
    }
    // Set on success alone, so a null avformat_context_ tells the other methods that no movie is
    // open.
    avformat_context_ = context;
    return true;
}

// Reads the stream headers and fills streams_ with the streams that can be decoded. Returns false
// when probing fails or when no stream has a supported codec.
bool AvPlayerSource::LoadStreamInfo() {
    if (avformat_context_ == nullptr ||
        avformat_find_stream_info(avformat_context_, nullptr) < 0) {
        return false;
    }
    const AVFormatContext& context = *avformat_context_;
    for (uint32_t index = 0; index < context.nb_streams; ++index) {
        const AVStream& stream = *context.streams[index];
        const AVCodecParameters& parameters = *stream.codecpar;
        const uint64_t stream_duration = StreamDurationMs(context, stream);
        // Done before the codec check, so duration_ is the longest of all streams, including those
        // that are not listed.
        duration_ = std::max(duration_, stream_duration);
        // Skipped streams make the game's numbering differ from FFmpeg's: with H.264, a subtitle
        // track and AAC, the game sees streams 0 and 1, whose ffmpeg_index values are 0 and 2.
        if (!IsSupportedCodec(parameters.codec_id)) {
            continue;
        }
        StreamEntry entry{index, {}};
        StreamInfo& info = entry.info;
        info.type = static_cast<uint32_t>(CodecTypeToStreamType(parameters.codec_type));
        info.duration = stream_duration;
        // Four zero bytes of which at most three are overwritten, so the code stays terminated: a
        // tag "english" becomes "eng".
        char language[4] = {};
        if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "language", nullptr, 0)) {
            std::strncpy(language, tag->value, 3);
            LOG_INFO("Lib.AvPlayer", "Stream {} language = {}", index, language);
        } else {
            LOG_WARNING("Lib.AvPlayer", "Stream {} language is unknown", index);
        }
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
            LOG_INFO("Lib.AvPlayer", "Stream {} is a video stream.", index);
            // The reported size is rounded up to 16, so 1920x1080 is listed as 1920x1088. The
            // aspect ratio uses the unrounded values and stays about 1.78.
            info.details.video.width = AlignUp(static_cast<uint32_t>(parameters.width), 16);
            info.details.video.height = AlignUp(static_cast<uint32_t>(parameters.height), 16);
            info.details.video.aspect_ratio =
                parameters.height > 0
                    ? static_cast<float>(parameters.width) / static_cast<float>(parameters.height)
                    : 0.0f;
            std::memcpy(info.details.video.language_code, language, sizeof(language));
        } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
            LOG_INFO("Lib.AvPlayer", "Stream {} is an audio stream.", index);
            info.details.audio.channel_count = static_cast<uint16_t>(parameters.ch_layout.nb_channels);
            info.details.audio.sample_rate = static_cast<uint32_t>(parameters.sample_rate);
            info.details.audio.size = 0;
            std::memcpy(info.details.audio.language_code, language, sizeof(language));
        }
        streams_.push_back(entry);
    }
    return !streams_.empty();
}

uint32_t AvPlayerSource::GetStreamCount() {
    LOG_INFO("Lib.AvPlayer", "Stream Count: {}", streams_.size());
    return static_cast<uint32_t>(streams_.size());
}

// stream_index is a position in streams_, not FFmpeg's stream number.
bool AvPlayerSource::GetStreamInfo(uint32_t stream_index, StreamInfo& info) {
    if (stream_index >= streams_.size()) {
        LOG_ERROR("Lib.AvPlayer", "Could not get stream {} info.", stream_index);
        return false;
    }
    info = streams_[stream_index].info;
    return true;
}

// Records which stream Start will open a decoder for. There is one slot for audio and one for
// video, so enabling a second audio stream replaces the first. Other types are logged and change
// nothing, yet the call still succeeds.
bool AvPlayerSource::EnableStream(uint32_t stream_index) {
    if (avformat_context_ == nullptr || stream_index >= streams_.size()) {
        return false;
    }
    const uint32_t index = streams_[stream_index].ffmpeg_index;
    const AVMediaType type = avformat_context_->streams[index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        audio_stream_index_ = index;
        LOG_INFO("Lib.AvPlayer", "Audio stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_VIDEO:
        video_stream_index_ = index;
        LOG_INFO("Lib.AvPlayer", "Video stream {} enabled", index);
        break;
    default: {
        const char* name = av_get_media_type_string(type);
        LOG_WARNING("Lib.AvPlayer", "Unknown stream type {} for stream {}",
                    name == nullptr ? "unknown" : name, index);
        break;
    }
    }
    return true;
}

// Opens a decoder for FFmpeg's stream index and stores it in *context. After a failure a
// half-prepared context may remain there; the next call or the destructor frees it.
bool AvPlayerSource::OpenDecoder(uint32_t index, const char* kind, AVCodecContext** context) {
    AVStream* stream = avformat_context_->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    // Stop keeps the decoder contexts, so a restart finds the old one here and has to release it
    // first. On a null context this does nothing.
    avcodec_free_context(context);
    *context = avcodec_alloc_context3(decoder);
    if (*context == nullptr) {
        return false;
    }
    if (avcodec_parameters_to_context(*context, stream->codecpar) < 0) {
        LOG_ERROR("Lib.AvPlayer", "Could not copy stream {} avcodec parameters to context.", index);
        return false;
    }
    (*context)->pkt_timebase = stream->time_base;
    if (avcodec_open2(*context, decoder, nullptr) < 0) {
        LOG_ERROR("Lib.AvPlayer", "Could not open avcodec for {} stream {}.", kind, index);
        return false;
    }
    return true;
}

// Opens the decoders for the enabled streams, allocates the frame buffers and starts the threads.
// state_mutex_ is held throughout, so Stop cannot run against a half-started player.
bool AvPlayerSource::Start() {
    std::lock_guard lock(state_mutex_);
    if (avformat_context_ == nullptr) {
        return false;
    }
    if (video_stream_index_) {
        if (!OpenDecoder(*video_stream_index_, "video", &video_codec_context_)) {
            return false;
        }
        const uint32_t width = static_cast<uint32_t>(video_codec_context_->width);
        const uint32_t height = static_cast<uint32_t>(video_codec_context_->height);
        LOG_INFO("Lib.AvPlayer", "{}x{} video, {} frame buffers (+{} retired)", width, height,
                 num_output_video_framebuffers_, kRetiredVideoBuffers);
        const uint64_t size = Videodec::Nv12LayoutFor(width, height).total_size;
        // The extra buffers make up for those GetVideoData holds back after use, so the decoder
        // still has the requested number to work with.
        for (uint32_t i = 0; i < num_output_video_framebuffers_ + kRetiredVideoBuffers; ++i) {
            video_buffers_.Push(GuestBuffer(&allocators_, kVideoBufferAlignment,
                                            static_cast<uint32_t>(size), GuestBuffer::Texture));
        }
    }
    if (audio_stream_index_) {
        if (!OpenDecoder(*audio_stream_index_, "audio", &audio_codec_context_)) {
            return false;
        }
        // Twice the clamped video count, so between 4 and 32 buffers.
        for (uint32_t i = 0; i < 2 * num_output_video_framebuffers_; ++i) {
            audio_buffers_.Push(GuestBuffer(&allocators_, kAudioBufferAlignment, kAudioBufferSize,
                                            GuestBuffer::Plain));
        }
    }
    if (!video_stream_index_ && !audio_stream_index_) {
        LOG_ERROR("Lib.AvPlayer", "Could not start playback. No streams.");
        return false;
    }
    // The format context stays open across Stop, so a restart would otherwise continue from where
    // the last run stopped reading.
    SeekToMovieStart(avformat_context_, video_stream_index_, audio_stream_index_);
    // The decoders first: a short movie's demuxer may reach the end and join them at once.
    video_decoder_thread_.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    audio_decoder_thread_.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    demuxer_thread_.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    // clock_mutex_ is taken inside state_mutex_, the same order as in Stop; reversing it in one
    // place could deadlock. Until start_time_ is set, CurrentTime returns 0.
    std::lock_guard clock(clock_mutex_);
    start_time_ = Clock::now();
    return true;
}

bool AvPlayerSource::AnyThreadRunning() {
    return demuxer_thread_.IsJoinable() || video_decoder_thread_.IsJoinable() ||
           audio_decoder_thread_.IsJoinable();
}

// Ends the threads, returns the frame buffers to the game and resets the clock. The open movie,
// the stream list and the enabled streams are kept, so Start can follow directly. Returns false
// when nothing was running.
bool AvPlayerSource::Stop() {
    std::lock_guard lock(state_mutex_);
    if (!AnyThreadRunning()) {
        LOG_WARNING("Lib.AvPlayer", "Could not stop playback: already stopped.");
        return false;
    }
    if (up_data_streamer_ != nullptr) {
        up_data_streamer_->Reset();
    }
    // The decoders first: the demuxer joins them itself when it ends.
    video_decoder_thread_.RequestStop();
    audio_decoder_thread_.RequestStop();
    // All three threads are asked to stop before the first join, so they wind down together.
    demuxer_thread_.RequestStop();
    video_decoder_thread_.Join();
    audio_decoder_thread_.Join();
    demuxer_thread_.Join();

    // Safe to empty only now that no thread uses the queues. The last frames handed out go as
    // well, so the game must not use their data pointers after Stop.
    current_audio_frame_.reset();
    current_video_frame_.reset();
    retired_video_buffers_.clear();
    audio_buffers_.Clear();
    video_buffers_.Clear();
    audio_packets_.Clear();
    video_packets_.Clear();
    audio_frames_.Clear();
    video_frames_.Clear();

    std::lock_guard clock(clock_mutex_);
    last_audio_ts_.reset();
    audio_handed_out_.reset();
    start_time_.reset();
    pause_time_ = {};
    pause_duration_ = {};
    is_paused_ = false;
    // Clearing both flags makes Finished() false again; otherwise a second run would refuse to
    // hand out frames from the start.
    is_eof_ = false;
    decoders_done_ = false;
    return true;
}

// Marks the moment at which CurrentTime freezes; while is_paused_ is set, both frame getters
// return false.
void AvPlayerSource::Pause() {
    std::lock_guard clock(clock_mutex_);
    pause_time_ = Clock::now();
    is_paused_ = true;
}

void AvPlayerSource::Resume() {
    std::lock_guard clock(clock_mutex_);
    // A pause from second 5 to second 8 adds 3 seconds to pause_duration_. Without this test, a
    // Resume with no Pause before it would add time measured from a stale pause_time_.
    if (is_paused_) {
        pause_duration_ += Clock::now() - pause_time_;
    }
    is_paused_ = false;
}

void AvPlayerSource::SetLooping(bool is_looping) {
    is_looping_ = is_looping;
}

bool AvPlayerSource::HasEnoughPackets(uint32_t num_frames) {
    // The comparison is strict: for num_frames 8, nine packets must be queued. End of file counts
    // as enough, since waiting would bring no more.
    return video_packets_.Size() > num_frames || is_eof_;
}

bool AvPlayerSource::AllQueuesEmpty() {
    return audio_packets_.Empty() && video_packets_.Empty() && audio_frames_.Empty() &&
           video_frames_.Empty();
}

bool AvPlayerSource::Finished() {
    // Empty queues alone do not prove the end, because a decoder may still be working on a packet
    // it has already taken out. decoders_done_ covers that gap, and is_eof_ covers packets not yet
    // read.
    return is_eof_ && decoders_done_ && AllQueuesEmpty();
}

// Returns true for a queued frame or for the end of the movie, and false on timeout. A true result
// therefore does not promise a frame; GetVideoData still has to be checked.
bool AvPlayerSource::WaitForVideoFrame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(video_frames_cv_.mutex);
    return video_frames_cv_.cv.wait_for(lock, timeout,
                                        [this] { return !video_frames_.Empty() || Finished(); });
}

bool AvPlayerSource::IsActive() {
    return !Finished();
}

// Playback position in milliseconds. With an audio stream it runs on from the timestamp of the
// last audio frame handed out; without one it is the time since Start minus the pauses.
uint64_t AvPlayerSource::CurrentTime() {
    std::lock_guard clock(clock_mutex_);
    if (!start_time_) {
        return 0;
    }
    if (Finished()) {
        return duration_;
    }
    const Clock::time_point now = is_paused_ ? pause_time_ : Clock::now();
    if (audio_stream_index_) {
        // The clock stands at 0 until the game takes its first audio frame, so in sync mode 0
        // video frames with later timestamps wait for audio to begin.
        if (!last_audio_ts_ || !audio_handed_out_) {
            return 0;
        }
        // An audio frame stamped 2000 and handed out 15 ms ago gives 2015. pause_duration_ covers
        // just the pauses since that frame, as GetAudioData clears it.
        const auto since = now - *audio_handed_out_ - pause_duration_;
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return *last_audio_ts_ + static_cast<uint64_t>(std::max<int64_t>(ms, 0));
    }
    // Ten seconds after Start with 3 seconds of pauses gives 7000.
    const auto elapsed = now - (*start_time_ + pause_duration_);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 1) {
        return 0;
    }
    const uint64_t time = static_cast<uint64_t>(ms);
    // A duration_ of 0 means unknown, so it must not act as a limit.
    return duration_ != 0 ? std::min(time, duration_) : time;
}

// Hands out the next video frame when it is due and recycles an older buffer. The data pointer in
// video_info belongs to current_video_frame_, so it stays usable until that buffer has passed
// through the retired list and is decoded into again.
bool AvPlayerSource::GetVideoData(FrameInfoEx& video_info) {
    if (Finished() || is_paused_) {
        return false;
    }
    uint64_t first_timestamp = 0;
    {
        // Looks at the front frame without removing it. The lock ends with this block because
        // CurrentTime below comes back to this queue through Finished().
        std::lock_guard lock(video_frames_.mutex);
        if (video_frames_.items.empty()) {
            return false;
        }
        first_timestamp = video_frames_.items.front().info.timestamp;
    }
    // In sync mode 0 a frame stamped 2040 stays queued while the clock reads 2015 and is delivered
    // once it reaches 2040. Other modes skip the wait.
    if (state_.CurrentSyncMode() == 0 && first_timestamp > CurrentTime()) {
        return false;
    }
    // The previous frame's buffer is held back for a while, since the game may still be showing
    // it. If kRetiredVideoBuffers were 2, the buffer of frame 1 would retire on the call that
    // fetches frame 2 and become free on the one that fetches frame 4.
    if (current_video_frame_) {
        retired_video_buffers_.push_back(std::move(current_video_frame_->buffer));
        current_video_frame_.reset();
        if (retired_video_buffers_.size() > kRetiredVideoBuffers) {
            video_buffers_.Push(std::move(retired_video_buffers_.front()));
            retired_video_buffers_.pop_front();
            video_buffers_cv_.Notify();
        }
    }
    std::optional<FrameEntry> entry = video_frames_.Pop();
    // The lock was released after the look at the front, so the queue may have been emptied since.
    if (!entry) {
        return false;
    }
    video_info = entry->info;
    current_video_frame_ = std::move(entry);
    return true;
}

// Serves the smaller record by fetching the extended one and copying the shared fields, so pacing
// and buffer recycling are identical. Fields without a counterpart are left zero.
bool AvPlayerSource::GetVideoData(FrameInfo& video_info) {
    FrameInfoEx info{};
    if (!GetVideoData(info)) {
        return false;
    }
    video_info = {};
    video_info.data = info.data;
    video_info.timestamp = info.timestamp;
    video_info.details.video.width = info.width;
    video_info.details.video.height = info.height;
    video_info.details.video.aspect_ratio = info.aspect_ratio;
    return true;
}

// Hands out the next audio frame with no check against the clock, because audio is what drives it.
bool AvPlayerSource::GetAudioData(FrameInfo& audio_info) {
    if (Finished() || is_paused_ || audio_frames_.Empty()) {
        return false;
    }
    if (current_audio_frame_) {
        // Unlike video, the previous audio buffer is free for reuse at once, so the game has to be
        // done with its samples before asking for the next frame.
        audio_buffers_.Push(std::move(current_audio_frame_->buffer));
        current_audio_frame_.reset();
        audio_buffers_cv_.Notify();
    }
    std::optional<FrameEntry> entry = audio_frames_.Pop();
    if (!entry) {
        return false;
    }
    {
        // Timestamp, hand-out time and pause total change under one lock, so CurrentTime never
        // combines values from two frames. Earlier pauses are dropped because counting restarts at
        // this frame.
        std::lock_guard clock(clock_mutex_);
        last_audio_ts_ = entry->info.timestamp;
        audio_handed_out_ = Clock::now();
        pause_duration_ = {};
    }
    // Audio entries keep the FrameInfo layout in the first 40 bytes of their record.
    std::memcpy(&audio_info, &entry->info, sizeof(FrameInfo));
    // Keeps the buffer owned while the game reads the samples; moving the entry does not move the
    // memory that audio_info points to.
    current_audio_frame_ = std::move(entry);
    return true;
}

} // namespace Libraries::AvPlayer
