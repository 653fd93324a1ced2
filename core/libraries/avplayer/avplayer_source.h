#pragma once
// One movie played for one player: opened through FFmpeg (through the game's file callbacks or
// by host path), its H.264, HEVC and AAC streams listed for the game, and, once started, a
// demuxer and two decoder threads that fill frame buffers allocated from the game's memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/kernel_thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

enum class StreamType : uint32_t { Video = 0, Audio = 1, TimedText = 2, Unknown = 3 };

struct VideoStreamDetails {
    uint32_t width;
    uint32_t height;
    float aspect_ratio;
    char language_code[4];
};

struct AudioStreamDetails {
    uint16_t channel_count;
    uint16_t reserved;
    uint32_t sample_rate;
    uint32_t size;
    char language_code[4];
};

struct StreamInfo {
    uint32_t type;
    uint32_t reserved;
    union {
        VideoStreamDetails video;
        AudioStreamDetails audio;
        uint8_t raw[16];
    } details;
    uint64_t duration;
    uint64_t start_time;
};
static_assert(sizeof(StreamInfo) == 40);

struct FrameInfoEx {
    void* data;
    uint64_t reserved0;
    uint64_t timestamp;
    uint32_t width;
    uint32_t height;
    float aspect_ratio;
    uint8_t reserved1[8];
    uint32_t crop_left;
    uint32_t crop_right;
    uint32_t crop_top;
    uint32_t crop_bottom;
    uint32_t pitch;
    uint8_t luma_bit_depth;
    uint8_t chroma_bit_depth;
    uint8_t reserved2[38];
};
static_assert(sizeof(FrameInfoEx) == 104);
static_assert(offsetof(FrameInfoEx, crop_left) == 44);
static_assert(offsetof(FrameInfoEx, pitch) == 60);
static_assert(offsetof(FrameInfoEx, luma_bit_depth) == 64);

struct FrameInfo {
    void* data;
    uint64_t reserved0;
    uint64_t timestamp;
    union {
        struct {
            uint32_t width;
            uint32_t height;
            float aspect_ratio;
            uint32_t reserved;
        } video;
        struct {
            uint16_t channel_count;
            uint16_t reserved0;
            uint32_t sample_rate;
            uint32_t size;
            uint32_t reserved1;
        } audio;
    } details;
};
static_assert(sizeof(FrameInfo) == 40);

// Memory from the game's allocators; returned through the matching deallocate callback.
class GuestBuffer {
public:
    enum Kind : uint8_t { Plain = 0, Texture = 1 };

    GuestBuffer() = default;
    // A null answer from the game's allocator stops the process.
    GuestBuffer(const GuestAllocators* allocators, uint32_t alignment, uint32_t size, Kind kind);
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    ~GuestBuffer();

    uint8_t* data() const { return pointer_; }
    uint64_t size() const { return size_; }

private:
    void Release();

    const GuestAllocators* allocators_ = nullptr;
    uint8_t* pointer_ = nullptr;
    uint64_t size_ = 0;
    Kind kind_ = Plain;
};

struct FrameEntry {
    GuestBuffer buffer;
    FrameInfoEx info{}; // audio entries use its first fields in the FrameInfo audio layout
};

constexpr uint32_t kAudioBufferSize = 32768;
constexpr uint32_t kMaxAudioSamplesPerFrame = 1024;
constexpr uint32_t kRetiredVideoBuffers = 3;

// Seeks the movie back to the start of one stream. AAC's first packet lies before time 0 (the
// encoder's priming): a seek to exactly 0 would skip it and garble the first audio frame.
int SeekToStreamStart(AVFormatContext* context, uint32_t stream);

// Seeks the movie back to where no enabled stream has passed its first keyframe. A format of
// interleaved packets without an index (MPEG-TS, MPEG-PS) goes back to its first byte: a time
// seek of one stream there can land past the other stream's only keyframe. Other formats seek
// each enabled stream to its start.
int SeekToMovieStart(AVFormatContext* context, std::optional<uint32_t> video,
                     std::optional<uint32_t> audio);

// Copies an NV12 picture into a video buffer and fills its record. False (nothing written)
// when the picture does not fit the buffer: the stream's pictures grew past its first size.
bool PrepareVideoFrame(FrameEntry& entry, const AVFrame& picture, const AVRational& time_base);

// Hands an interleaved signed 16-bit frame to the audio queue, split into pieces of at most
// 1024 samples that fit one buffer each (HE-AAC decodes 2048 samples per frame). take_buffer
// waits for a free buffer and answers nullopt when stopping; push queues a finished entry.
// False when the frame is not signed 16-bit or take_buffer gave up.
using TakeAudioBuffer = std::function<std::optional<GuestBuffer>()>;
using PushAudioFrame = std::function<void(FrameEntry&&)>;
bool PrepareAudioFrames(const AVFrame& frame, const AVRational& time_base,
                        const TakeAudioBuffer& take_buffer, const PushAudioFrame& push);

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource();
    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    bool LoadStreamInfo();
    uint32_t GetStreamCount();
    bool GetStreamInfo(uint32_t stream_index, StreamInfo& info);
    bool EnableStream(uint32_t stream_index);
    bool Start();
    bool Stop();
    void Pause();
    void Resume();
    void SetLooping(bool is_looping);
    bool HasEnoughPackets(uint32_t num_frames);
    bool IsActive();
    uint64_t CurrentTime();
    bool GetVideoData(FrameInfo& video_info);
    bool GetVideoData(FrameInfoEx& video_info);
    bool GetAudioData(FrameInfo& audio_info);

    uint32_t FrameBufferCount() const { return num_output_video_framebuffers_; }
    // Blocks until a picture is queued or the movie is over, for a consumer that would rather
    // wait than poll (the game polls once per display frame; tests and benchmarks take every
    // picture at once). False on timeout.
    bool WaitForVideoFrame(std::chrono::milliseconds timeout);
    // Tests, before Start: called each time the demuxer, both packet queues full, goes to sleep,
    // with the number of packets the decoders have taken so far.
    void SetDemuxerWaitHookForTest(std::function<void(uint64_t)> hook) {
        demuxer_wait_hook_ = std::move(hook);
    }

private:
    using Clock = std::chrono::steady_clock;
    using PacketPtr = std::unique_ptr<AVPacket, void (*)(AVPacket*)>;

    template <typename T>
    struct Queue {
        std::mutex mutex;
        std::deque<T> items;

        void Push(T&& item) {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        std::optional<T> Pop() {
            std::lock_guard lock(mutex);
            if (items.empty()) {
                return std::nullopt;
            }
            std::optional<T> item(std::move(items.front()));
            items.pop_front();
            return item;
        }
        size_t Size() {
            std::lock_guard lock(mutex);
            return items.size();
        }
        bool Empty() { return Size() == 0; }
        // The items are destroyed outside the lock: buffers go back to the game's allocator.
        void Clear() {
            std::deque<T> old;
            std::lock_guard lock(mutex);
            old.swap(items);
        }
    };

    struct WakeUp {
        std::mutex mutex;
        std::condition_variable_any cv;

        void Notify();
        // Waits until `ready` holds or stop is requested; false on stop.
        bool Wait(std::stop_token stop, const std::function<bool()>& ready);
    };

    struct StreamEntry {
        uint32_t ffmpeg_index;
        StreamInfo info;
    };

    bool AllQueuesEmpty();
    bool Finished();
    bool AnyThreadRunning();
    std::optional<AVRational> StreamTimeBase(std::optional<uint32_t> stream) const;
    bool OpenDecoder(uint32_t stream, const char* kind, AVCodecContext** context);

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    // Receives every frame the video decoder has ready; false when the thread is to end.
    bool ReceiveVideoFrames(std::stop_token stop);
    bool ReceiveAudioFrames(std::stop_token stop);
    AVFrame* ConvertVideoFrame(const AVFrame& frame);
    AVFrame* ConvertAudioFrame(const AVFrame& frame);

    AvPlayerStateCallback& state_;
    std::vector<StreamEntry> streams_;
    uint64_t duration_ = 0;
    GuestAllocators allocators_{};
    uint32_t num_output_video_framebuffers_ = 2;
    std::atomic<bool> is_looping_{false};
    std::atomic<bool> is_paused_{false};
    std::atomic<bool> is_eof_{false};
    // Raised once both decoders have drained after the end of the input: until then the
    // frame queues may be empty while the last reordered pictures are still coming.
    std::atomic<bool> decoders_done_{false};
    std::unique_ptr<IDataStreamer> up_data_streamer_;

    Queue<GuestBuffer> audio_buffers_;
    Queue<GuestBuffer> video_buffers_;
    Queue<PacketPtr> audio_packets_;
    Queue<PacketPtr> video_packets_;
    Queue<FrameEntry> audio_frames_;
    Queue<FrameEntry> video_frames_;

    std::optional<FrameEntry> current_video_frame_;
    std::optional<FrameEntry> current_audio_frame_;
    std::deque<GuestBuffer> retired_video_buffers_;

    std::optional<uint32_t> video_stream_index_;
    std::optional<uint32_t> audio_stream_index_;

    WakeUp audio_packets_cv_;
    WakeUp audio_frames_cv_;
    WakeUp audio_buffers_cv_;
    WakeUp video_packets_cv_;
    WakeUp video_frames_cv_;
    WakeUp video_buffers_cv_;
    // Room in a packet queue: the decoders wake the demuxer after each packet they take.
    WakeUp packet_room_cv_;
    std::atomic<uint64_t> packets_taken_{0};
    std::function<void(uint64_t)> demuxer_wait_hook_;

    std::mutex state_mutex_;
    Kernel::Thread demuxer_thread_;
    Kernel::Thread video_decoder_thread_;
    Kernel::Thread audio_decoder_thread_;

    AVFormatContext* avformat_context_ = nullptr;
    AVCodecContext* video_codec_context_ = nullptr;
    AVCodecContext* audio_codec_context_ = nullptr;
    SwrContext* swr_context_ = nullptr;
    SwsContext* sws_context_ = nullptr;

    std::mutex clock_mutex_;
    std::optional<uint64_t> last_audio_ts_;
    std::optional<Clock::time_point> audio_handed_out_;
    std::optional<Clock::time_point> start_time_;
    Clock::time_point pause_time_{};
    Clock::duration pause_duration_{};
};

} // namespace Libraries::AvPlayer
