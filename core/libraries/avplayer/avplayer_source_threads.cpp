// The source's demuxer and decoder threads, and the preparation of the frames they queue.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "runtime/gpu_services/memory_manager.h"
#include "core/libraries/videodec/video_utils.h"

namespace Libraries::AvPlayer {

namespace {

// Read-ahead bounds of the demuxer.
constexpr size_t kMaxVideoPackets = 31;
// Tested before each read rather than enforced on a push, so a queue can briefly hold more than
// its bound while the other stream still needs packets.
constexpr size_t kMaxAudioPackets = 9;

enum class Receive { MoreInput, End, Failed };

// av_frame_free wants the address of the pointer so it can null it; here that only clears the
// local copy, which is enough because unique_ptr never uses the pointer again.
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// The buffer starts zeroed and av_strerror gets its full size, so the returned string is
// terminated even for a code FFmpeg has no text for.
std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Takes the decoder's best estimate first, then pts, then the packet's dts, and converts to
// milliseconds rounded to nearest: 3003 ticks of 1/90000 s become 33.
uint64_t TimestampMs(const AVFrame& frame, const AVRational& time_base) {
    int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pkt_dts;
    }
    // AV_NOPTS_VALUE is the smallest int64, so a frame with no time at all also lands here and
    // gets 0, as do priming samples before time 0. An unusable time base must be caught before
    // av_rescale_q divides by it.
    if (timestamp < 0 || time_base.num <= 0 || time_base.den <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(
        std::max<int64_t>(av_rescale_q(timestamp, time_base, AVRational{1, 1000}), 0));
}

// Rounds up to a multiple of 16 and keeps exact multiples: 1080 becomes 1088, 1920 stays 1920. A
// value within 15 of the uint32 limit would wrap to 0.
uint32_t AlignUp16(uint32_t value) {
    return (value + 15) & ~15u;
}

// Gives PacketPtr a plain function to call as its deleter. av_packet_free releases the packet's
// data reference along with the packet itself.
void FreePacket(AVPacket* packet) {
    av_packet_free(&packet);
}

} // namespace

int SeekToStreamStart(AVFormatContext* context, uint32_t stream) {
    // Far before any sample: the demuxer goes to the stream's first packet, priming included.
    constexpr int64_t kBeforeEverything = -(int64_t{1} << 40);
    // The target and limits are in the stream's own time base because a stream index is given. The
    // minimum is unbounded and the maximum is 0, so the chosen position may lie before time 0 but
    // not after it.
    return avformat_seek_file(context, static_cast<int>(stream), INT64_MIN, kBeforeEverything,
                              0, 0);
}

int SeekToMovieStart(AVFormatContext* context, std::optional<uint32_t> video,
                     std::optional<uint32_t> audio) {
    // AVFMT_TS_DISCONT marks the formats whose time stamps may jump, which a time seek cannot rely
    // on. The second flag rules out those that refuse byte positions.
    if (context->iformat != nullptr && (context->iformat->flags & AVFMT_TS_DISCONT) &&
        !(context->iformat->flags & AVFMT_NO_BYTE_SEEK)) {
        // Stream -1 with AVSEEK_FLAG_BYTE makes the three zeros byte offsets for the whole file. A
        // failure here is not final: control falls through to the time seeks below.
        const int result = avformat_seek_file(context, -1, 0, 0, 0, AVSEEK_FLAG_BYTE);
        if (result >= 0) {
            return result;
        }
    }
    int result = 0;
    if (video) {
        result = SeekToStreamStart(context, *video);
    }
    // The audio seek is skipped once the video seek has failed, so the caller sees the first
    // error. With neither stream enabled the result stays 0, which counts as success.
    if (result >= 0 && audio) {
        result = SeekToStreamStart(context, *audio);
    }
    return result;
}

// Runs on the video decoder thread for a buffer already taken from the pool. The size is checked
// before anything is written, so on false the caller can still put the untouched buffer back.
bool PrepareVideoFrame(FrameEntry& entry, const AVFrame& picture, const AVRational& time_base) {
    // Other pixel formats must go through ConvertVideoFrame first, as ReceiveVideoFrames does.
    ASSERT(picture.format == AV_PIX_FMT_NV12);
    const uint32_t width = static_cast<uint32_t>(picture.width);
    const uint32_t height = static_cast<uint32_t>(picture.height);
    const Videodec::Nv12Layout layout = Videodec::Nv12LayoutFor(width, height);
    if (layout.total_size > entry.buffer.size()) {
        return false;
    }
    Videodec::CopyNV12Data(entry.buffer.data(), entry.buffer.size(), picture);
    // The copy above wrote the picture from the CPU, so the memory manager is told about exactly
    // the range the layout covers, not the whole buffer. This must follow the copy and precede
    // queueing the entry.
    Core::MemoryManager::Instance().InvalidateMemory(
        reinterpret_cast<uint64_t>(entry.buffer.data()), layout.total_size);

    FrameInfoEx& info = entry.info;
    // Clears the reserved bytes too, so nothing from an earlier use of the entry reaches the game.
    info = {};
    info.data = entry.buffer.data();
    info.timestamp = TimestampMs(picture, time_base);
    // The record reports the padded size and leaves it to the crop fields to describe the visible
    // part. A 1080-line picture is reported as 1088 lines.
    info.width = AlignUp16(width);
    info.height = AlignUp16(height);
    // FFmpeg writes an unknown ratio as 0/1, which gives 0.0 as well, so 0 means unknown in both
    // cases. The value is the shape of one sample, not of the whole picture.
    info.aspect_ratio = picture.sample_aspect_ratio.den != 0
                            ? static_cast<float>(picture.sample_aspect_ratio.num) /
                                  static_cast<float>(picture.sample_aspect_ratio.den)
                            : 0.0f;
    info.crop_left = static_cast<uint32_t>(picture.crop_left);
    // The right crop is counted from the pitch, not from the padded width above, so it covers all
    // the padding at the end of a row plus the picture's own crop.
    info.crop_right = layout.pitch - width + static_cast<uint32_t>(picture.crop_right);
    info.crop_top = static_cast<uint32_t>(picture.crop_top);
    // For a height of 1080 and no crop in the picture this is 1088 - 1080 = 8 lines.
    info.crop_bottom = AlignUp16(height) - height + static_cast<uint32_t>(picture.crop_bottom);
    info.pitch = layout.pitch;
    info.luma_bit_depth = 8;
    info.chroma_bit_depth = 8;
    return true;
}

// Entries are pushed one by one while the frame is being split, so a false result can come after
// earlier pieces are already in the queue.
bool PrepareAudioFrames(const AVFrame& frame, const AVRational& time_base,
                        const TakeAudioBuffer& take_buffer, const PushAudioFrame& push) {
    ASSERT(frame.format == AV_SAMPLE_FMT_S16);
    const uint32_t channels = static_cast<uint32_t>(std::max(frame.ch_layout.nb_channels, 0));
    const uint32_t samples = static_cast<uint32_t>(std::max(frame.nb_samples, 0));
    // Two bytes for each channel's 16-bit sample: stereo takes 4 bytes per sample step.
    const uint32_t sample_bytes = channels * 2;
    // Without channels there is nothing to copy and the division below would be by zero. An empty
    // frame of this kind is accepted, one that claims samples is refused.
    if (sample_bytes == 0) {
        return samples == 0;
    }
    const uint64_t base_ms = TimestampMs(frame, time_base);
    for (uint32_t first = 0; first < samples;) {
        std::optional<GuestBuffer> buffer = take_buffer();
        if (!buffer) {
            return false;
        }
        // Each piece fills at most one buffer and never more than the 1024 samples a game's
        // audio output takes at once; HE-AAC's 2048-sample frames become two pieces.
        const uint64_t fits = buffer->size() / sample_bytes;
        // With a 32768-byte buffer, stereo would fit 8192 samples and eight channels 2048, so the
        // 1024 limit decides in both cases. The last piece is whatever remains.
        const uint32_t piece = static_cast<uint32_t>(
            std::min<uint64_t>({kMaxAudioSamplesPerFrame, fits, samples - first}));
        // The buffer is smaller than one sample of all channels. Going on would never advance
        // `first` and would loop forever.
        if (piece == 0) {
            return false;
        }
        const uint32_t size = piece * sample_bytes;
        // Interleaved samples all lie in plane 0. The offset is widened to 64 bits before
        // multiplying.
        std::memcpy(buffer->data(), frame.data[0] + uint64_t{first} * sample_bytes, size);

        FrameEntry entry{std::move(*buffer), {}};
        FrameInfo audio{};
        audio.data = entry.buffer.data();
        // Later pieces are dated by the samples before them: at 48000 Hz the second piece of a
        // 2048-sample frame starts 1024 * 1000 / 48000 = 21 ms after the first.
        audio.timestamp =
            base_ms + (frame.sample_rate > 0 ? uint64_t{first} * 1000 / frame.sample_rate : 0);
        audio.details.audio.channel_count = static_cast<uint16_t>(channels);
        audio.details.audio.sample_rate = static_cast<uint32_t>(frame.sample_rate);
        audio.details.audio.size = size;
        // The 40-byte audio record overlays the start of the 104-byte video record, so both kinds
        // share one entry type. The rest stays zero from the initializer.
        std::memcpy(&entry.info, &audio, sizeof(audio));
        push(std::move(entry));
        first += piece;
    }
    return true;
}

// Sole reader of the format context while it runs. It sorts packets into the two queues, and at
// the end of the input it also waits for both decoders, so its own exit marks the end of the whole
// pipeline.
void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    NameCurrentThread("Vexel:AvDemuxer");
    if (!video_stream_index_ && !audio_stream_index_) {
        LOG_WARNING("Lib.AvPlayer", "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO("Lib.AvPlayer", "Demuxer Thread started");
    // Fixed for the whole run, as the tables below are sized by it. FFmpeg may add streams while
    // reading formats such as MPEG-TS; their packets fail the range check further down and are
    // left unshifted.
    const uint32_t stream_count = avformat_context_->nb_streams;
    // Both are in each stream's own time base: `offsets` is what the current pass adds to its
    // stamps, `ends` is the latest end reached so far, earlier passes included.
    std::vector<int64_t> offsets(stream_count, 0);
    std::vector<int64_t> ends(stream_count, 0);
    // The first time stamp of each stream as the file gives it.
    std::vector<int64_t> firsts(stream_count, 0);
    std::vector<bool> seen(stream_count, false);
    uint64_t pass_packets = 0;

    // An audio-only movie keeps the audio bound; only a video stream has a video bound.
    const auto wants_packets = [this] {
        // Either queue having room is enough. With 31 video and 3 audio packets reading goes on,
        // even if the next packet is video and makes 32; otherwise the audio decoder could starve
        // behind a full video queue.
        return (video_stream_index_ && video_packets_.Size() < kMaxVideoPackets) ||
               (audio_stream_index_ && audio_packets_.Size() < kMaxAudioPackets);
    };
    while (!stop.stop_requested()) {
        if (!wants_packets()) {
            // Both queues are full: sleep until a decoder takes a packet.
            if (demuxer_wait_hook_) {
                demuxer_wait_hook_(packets_taken_.load());
            }
            packet_room_cv_.Wait(stop, wants_packets);
            continue;
        }
        PacketPtr packet(av_packet_alloc(), &FreePacket);
        const int result = av_read_frame(avformat_context_, packet.get());
        if (result == AVERROR_EOF) {
            // A pass that gave no packets must not loop, or an empty input would seek and hit the
            // end again without pause.
            if (is_looping_ && pass_packets > 0) {
                LOG_INFO("Lib.AvPlayer", "EOF reached in demuxer. Looping the source...");
                state_.NotifyWarning(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK);
                const int seek =
                    SeekToMovieStart(avformat_context_, video_stream_index_, audio_stream_index_);
                if (seek >= 0) {
                    // The next pass starts where this one ended, also when its first packets
                    // lie before time 0.
                    for (uint32_t i = 0; i < stream_count; ++i) {
                        // With a first stamp of -1024 and an end of 441344 the offset is 442368,
                        // so the next pass begins at -1024 + 442368 = 441344. A positive first
                        // stamp is not subtracted, so that initial gap is repeated in each pass.
                        offsets[i] = ends[i] - std::min<int64_t>(firsts[i], 0);
                    }
                    pass_packets = 0;
                    continue;
                }
                LOG_ERROR("Lib.AvPlayer", "Could not seek back to loop: error = {}",
                          ErrorText(seek));
                break;
            }
            LOG_INFO("Lib.AvPlayer", "EOF reached in demuxer. Exiting.");
            break;
        }
        if (result < 0) {
            LOG_ERROR("Lib.AvPlayer", "Could not read AV frame: error = {}", ErrorText(result));
            state_.NotifyError();
            return;
        }
        const int index = packet->stream_index;
        if (index >= 0 && static_cast<uint32_t>(index) < stream_count) {
            if (packet->pts != AV_NOPTS_VALUE) {
                // Recorded before the offset is added and only once, so it stays the raw stamp
                // from the file on later passes.
                if (!seen[index]) {
                    seen[index] = true;
                    firsts[index] = packet->pts;
                }
                packet->pts += offsets[index];
                // Packets arrive in decode order, so with reordered pictures the last one read
                // need not end last; the maximum keeps the true end.
                ends[index] = std::max(ends[index], packet->pts + packet->duration);
            }
            if (packet->dts != AV_NOPTS_VALUE) {
                packet->dts += offsets[index];
            }
        }
        ++pass_packets;
        // A packet of a stream that is not enabled matches neither branch and is freed when
        // `packet` leaves scope.
        if (video_stream_index_ && index == static_cast<int>(*video_stream_index_)) {
            video_packets_.Push(std::move(packet));
            video_packets_cv_.Notify();
        } else if (audio_stream_index_ && index == static_cast<int>(*audio_stream_index_)) {
            audio_packets_.Push(std::move(packet));
            audio_packets_cv_.Notify();
        }
    }

    // Must come after the last push and before the wake-ups: the decoders take an empty queue plus
    // this flag as the end, and their waits test the flag when woken.
    is_eof_ = true;
    for (WakeUp* wake : {&audio_packets_cv_, &audio_frames_cv_, &audio_buffers_cv_,
                         &video_packets_cv_, &video_frames_cv_, &video_buffers_cv_}) {
        wake->Notify();
    }
    // The decoders may still be draining pictures or waiting for the game to free buffers, so this
    // can block for some time. Only after both joins is it true that no more frames will be
    // queued.
    video_decoder_thread_.Join();
    audio_decoder_thread_.Join();
    decoders_done_ = true;
    // A second wake-up is needed because the one above came before decoders_done_ was set; a
    // waiter that tests that flag would otherwise sleep on.
    video_frames_cv_.Notify();
    audio_frames_cv_.Notify();
    state_.NotifyEndOfFile();
    LOG_INFO("Lib.AvPlayer", "Demuxer Thread exited normally");
}

// Returns a new frame the caller must free, or null after logging. The source frame is left
// unchanged.
AVFrame* AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    FramePtr nv12(av_frame_alloc());
    if (nv12 == nullptr) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert to NV12: {}", ErrorText(AVERROR(ENOMEM)));
        return nullptr;
    }
    // sws_scale handles pixels only, so the times, aspect ratio and crop that PrepareVideoFrame
    // reads are carried over by hand.
    nv12->pts = frame.pts;
    nv12->best_effort_timestamp = frame.best_effort_timestamp;
    nv12->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    // Allocates planes from the format, width and height set above, so those must come first.
    if (const int result = av_frame_get_buffer(nv12.get(), 0); result < 0) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    // Kept for the source's life; a picture of another size or format replaces it.
    sws_context_ = sws_getCachedContext(sws_context_, frame.width, frame.height,
                                        static_cast<AVPixelFormat>(frame.format), frame.width,
                                        frame.height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                        nullptr, nullptr);
    if (sws_context_ == nullptr) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert to NV12: {}", ErrorText(AVERROR(EINVAL)));
        return nullptr;
    }
    const int result = sws_scale(sws_context_, frame.data, frame.linesize, 0, frame.height,
                                 nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    return nv12.release();
}

// The caller owns the returned frame. Rate and channel layout are kept; only the sample format
// changes, typically from AAC's planar floats to interleaved 16-bit.
AVFrame* AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    FramePtr s16(av_frame_alloc());
    if (s16 == nullptr) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert audio frame: {}", ErrorText(AVERROR(ENOMEM)));
        return nullptr;
    }
    s16->pts = frame.pts;
    s16->best_effort_timestamp = frame.best_effort_timestamp;
    s16->pkt_dts = frame.pkt_dts;
    s16->format = AV_SAMPLE_FMT_S16;
    s16->sample_rate = frame.sample_rate;
    int result = av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout);
    // Set up from the first frame that needs converting and reused for the following ones.
    if (result >= 0 && swr_context_ == nullptr) {
        result = swr_alloc_set_opts2(&swr_context_, const_cast<AVChannelLayout*>(&frame.ch_layout), AV_SAMPLE_FMT_S16,
                                     frame.sample_rate, const_cast<AVChannelLayout*>(&frame.ch_layout),
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                     0, nullptr);
        if (result >= 0) {
            result = swr_init(swr_context_);
        }
        if (result < 0) {
            // swr_free also nulls the member, so a half-built context is never mistaken for a
            // ready one by the check above.
            swr_free(&swr_context_);
        }
    }
    if (result >= 0) {
        // The output frame has no buffers yet, so swr_convert_frame allocates them to fit.
        result = swr_convert_frame(swr_context_, s16.get(), &frame);
    }
    if (result < 0) {
        LOG_ERROR("Lib.AvPlayer", "Could not convert audio frame: {}", ErrorText(result));
        return nullptr;
    }
    return s16.release();
}

std::optional<AVRational> AvPlayerSource::StreamTimeBase(std::optional<uint32_t> stream) const {
    if (!stream || avformat_context_ == nullptr) {
        return std::nullopt;
    }
    return avformat_context_->streams[*stream]->time_base;
}

// Called after each packet sent and once more for the final drain. True means the codec wants more
// input; stop, end of stream and errors all give false.
bool AvPlayerSource::ReceiveVideoFrames(std::stop_token stop) {
    // The fallback has a zero numerator, which TimestampMs turns into time 0 for each frame.
    const AVRational time_base = StreamTimeBase(video_stream_index_).value_or(AVRational{0, 1});
    while (true) {
        // The free buffer is awaited before a frame is taken from the codec, so a decoded picture
        // always has somewhere to go. This is also what holds decoding back when the game is slow
        // to take pictures.
        if (!video_buffers_cv_.Wait(stop, [this] { return !video_buffers_.Empty(); })) {
            return false;
        }
        FramePtr frame(av_frame_alloc());
        const int result = avcodec_receive_frame(video_codec_context_, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return true;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO("Lib.AvPlayer", "EOF reached in video decoder");
            return false;
        }
        if (result < 0) {
            LOG_ERROR("Lib.AvPlayer", "Could not receive frame from the video codec. Error = {}",
                      ErrorText(result));
            state_.NotifyError();
            return false;
        }
        // Dereferenced below without a check: this relies on no other thread popping
        // video_buffers_ after the wait saw one.
        std::optional<GuestBuffer> buffer = video_buffers_.Pop();
        FramePtr converted;
        const AVFrame* picture = frame.get();
        if (frame->format != AV_PIX_FMT_NV12) {
            converted.reset(ConvertVideoFrame(*frame));
            if (converted == nullptr) {
                state_.NotifyError();
                return false; // the buffer goes back to the game's allocator
            }
            picture = converted.get();
        }
        FrameEntry entry{std::move(*buffer), {}};
        if (!PrepareVideoFrame(entry, *picture, time_base)) {
            // The frame buffers were sized from the stream's first picture; a larger one
            // (a damaged file, or a stream joined from two sizes) ends this decoder.
            LOG_ERROR("Lib.AvPlayer", "Picture of {}x{} does not fit the {}-byte frame buffers",
                      picture->width, picture->height, entry.buffer.size());
            // The entry still owns the buffer, and pushing it back keeps the pool at its size.
            video_buffers_.Push(std::move(entry.buffer));
            state_.NotifyError();
            return false;
        }
        video_frames_.Push(std::move(entry));
        video_frames_cv_.Notify();
    }
}

bool AvPlayerSource::ReceiveAudioFrames(std::stop_token stop) {
    const AVRational time_base = StreamTimeBase(audio_stream_index_).value_or(AVRational{0, 1});
    // Used for each piece of a frame, so a frame split in two may block here for its second buffer
    // after the first piece is queued.
    const TakeAudioBuffer take = [this, &stop]() -> std::optional<GuestBuffer> {
        if (!audio_buffers_cv_.Wait(stop, [this] { return !audio_buffers_.Empty(); })) {
            return std::nullopt;
        }
        return audio_buffers_.Pop();
    };
    const PushAudioFrame push = [this](FrameEntry&& entry) {
        audio_frames_.Push(std::move(entry));
        audio_frames_cv_.Notify();
    };
    while (true) {
        // Only waits, without taking: PrepareAudioFrames pops the buffer itself through `take`.
        if (!audio_buffers_cv_.Wait(stop, [this] { return !audio_buffers_.Empty(); })) {
            return false;
        }
        FramePtr frame(av_frame_alloc());
        const int result = avcodec_receive_frame(audio_codec_context_, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return true;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO("Lib.AvPlayer", "EOF reached in audio decoder");
            return false;
        }
        if (result < 0) {
            LOG_ERROR("Lib.AvPlayer", "Could not receive frame from the audio codec. Error = {}",
                      ErrorText(result));
            state_.NotifyError();
            return false;
        }
        FramePtr converted;
        const AVFrame* samples = frame.get();
        if (frame->format != AV_SAMPLE_FMT_S16) {
            converted.reset(ConvertAudioFrame(*frame));
            if (converted == nullptr) {
                // The buffer this frame would have used goes back to the game's allocator.
                audio_buffers_.Pop();
                state_.NotifyError();
                return false;
            }
            samples = converted.get();
        }
        if (!PrepareAudioFrames(*samples, time_base, take, push)) {
            return false; // stopped while waiting for a buffer
        }
    }
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    NameCurrentThread("Vexel:AvVideoDecoder");
    LOG_INFO("Lib.AvPlayer", "Video Decoder Thread started");
    while (!stop.stop_requested()) {
        std::optional<PacketPtr> packet = video_packets_.Pop();
        if (packet) {
            packets_taken_.fetch_add(1);
            // Sent after the pop, so the demuxer finds the room when it tests the queue size
            // again.
            packet_room_cv_.Notify();
        } else {
            // The end mark is raised after the last push, so an empty queue seen after it is final.
            if (is_eof_ && video_packets_.Empty()) {
                // Reordered H.264 and HEVC keep their last pictures until they are drained.
                if (video_codec_context_ != nullptr &&
                    avcodec_send_packet(video_codec_context_, nullptr) >= 0) {
                    // The null packet put the codec in drain mode, so this runs until the end of
                    // stream. The result does not matter, as the thread ends either way.
                    ReceiveVideoFrames(stop);
                }
                break;
            }
            video_packets_cv_.Wait(stop, [this] { return !video_packets_.Empty() || is_eof_; });
            continue;
        }
        // The previous ReceiveVideoFrames emptied the codec until it asked for input, so it can
        // take this packet. The codec keeps its own reference to the data, and ours is freed at
        // the end of the iteration.
        const int result = avcodec_send_packet(video_codec_context_, packet->get());
        if (result < 0 && result != AVERROR(EAGAIN)) {
            LOG_ERROR("Lib.AvPlayer", "Could not send packet to the video codec. Error = {}",
                      ErrorText(result));
            state_.NotifyError();
            return;
        }
        if (!ReceiveVideoFrames(stop)) {
            return;
        }
    }
    LOG_INFO("Lib.AvPlayer", "Video Decoder Thread exited normally");
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    NameCurrentThread("Vexel:AvAudioDecoder");
    LOG_INFO("Lib.AvPlayer", "Audio Decoder Thread started");
    while (!stop.stop_requested()) {
        std::optional<PacketPtr> packet = audio_packets_.Pop();
        if (packet) {
            packets_taken_.fetch_add(1);
            packet_room_cv_.Notify();
        } else {
            // The end mark is raised after the last push, so an empty queue seen after it is final.
            if (is_eof_ && audio_packets_.Empty()) {
                if (audio_codec_context_ != nullptr &&
                    avcodec_send_packet(audio_codec_context_, nullptr) >= 0) {
                    // Hands out samples the codec still holds, which can again wait for the game
                    // to free buffers.
                    ReceiveAudioFrames(stop);
                }
                break;
            }
            audio_packets_cv_.Wait(stop, [this] { return !audio_packets_.Empty() || is_eof_; });
            continue;
        }
        const int result = avcodec_send_packet(audio_codec_context_, packet->get());
        if (result < 0 && result != AVERROR(EAGAIN)) {
            LOG_ERROR("Lib.AvPlayer", "Could not send packet to the audio codec. Error = {}",
                      ErrorText(result));
            state_.NotifyError();
            return;
        }
        // False covers the stop request as well as errors, and ends the thread without the normal
        // exit message.
        if (!ReceiveAudioFrames(stop)) {
            return;
        }
    }
    LOG_INFO("Lib.AvPlayer", "Audio Decoder Thread exited normally");
}

} // namespace Libraries::AvPlayer
