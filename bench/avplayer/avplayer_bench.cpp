// Decoding the 320x180 H.264 test movie to NV12: through the source (demuxer and decoder
// threads, game buffers, the NV12 copy) beside FFmpeg alone decoding and scaling the same file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "tests/avplayer/avplayer_fakes.h"

namespace {

using namespace avplayer_test;

// Both benchmarks count the pictures they obtain and report them per second of wall time, so the
// two rates compare directly. The first polls the source from the calling thread, waits while no
// picture is ready, and ends once the source goes inactive or the player reports an error. The
// second demuxes, decodes and converts in one loop of its own. Opening and teardown sit inside the
// timed loop in both, so they weigh on the rates too.
const std::string kMovie = "h264_aac.mp4";

void BM_SourceDecodeToNv12(benchmark::State& state) {
    // Read once before timing starts; the reference opens the file by its path in each iteration.
    const std::vector<uint8_t> movie = ReadMovie(kMovie);
    int64_t frames = 0;
    for (auto _ : state) {
        Harness harness(movie);
        FakePlayer player;
        AvPlayerSource source(player);
        if (!source.Init(harness.init, kMovie) || !source.LoadStreamInfo()) {
            state.SkipWithError("cannot open the movie");
            return;
        }
        source.EnableStream(0); // video only, as the reference
        source.Start();
        // Take each picture as soon as it is ready, as a game with sync mode 1 would.
        while (source.IsActive() && player.errors() == 0) {
            FrameInfoEx video{};
            if (source.GetVideoData(video)) {
                benchmark::DoNotOptimize(*static_cast<const uint8_t*>(video.data));
                ++frames;
            } else {
                // The bounded wait brings the loop back to test IsActive and the error count even
                // when no further picture comes.
                source.WaitForVideoFrame(std::chrono::milliseconds(100));
            }
        }
        source.Stop();
    }
    // The count runs over all iterations and kIsRate divides it by the total time: 300 pictures in
    // 2 s give 150.
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
// The source decodes on its own threads, which the calling thread's CPU time would leave out, so
// wall time is measured.
BENCHMARK(BM_SourceDecodeToNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegDecodeToNv12(benchmark::State& state) {
    const std::string path = std::string(AVPLAYER_MOVIES) + "/" + kMovie;
    int64_t frames = 0;
    for (auto _ : state) {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            state.SkipWithError("cannot open the movie");
            return;
        }
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVStream* stream = format->streams[index];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        // Must precede avcodec_open2: an MP4 file usually keeps the H.264 parameter sets in the
        // stream's extradata, not in its packets.
        avcodec_parameters_to_context(context, stream->codecpar);
        avcodec_open2(context, codec, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        AVFrame* nv12 = av_frame_alloc();
        // av_frame_get_buffer sizes the planes from format, width and height, so all three are set
        // first. Each decoded picture then overwrites this one.
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = context->width;
        nv12->height = context->height;
        av_frame_get_buffer(nv12, 0);
        SwsContext* sws = nullptr;
        // A packet can yield no picture or several, so this drains the decoder until it asks for
        // more input or reports the end.
        auto receive = [&] {
            while (avcodec_receive_frame(context, frame) >= 0) {
                // Returns the same context while size and format stay the same, so the setup cost
                // falls on the first picture.
                sws = sws_getCachedContext(sws, frame->width, frame->height,
                                           AVPixelFormat(frame->format), frame->width,
                                           frame->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR,
                                           nullptr, nullptr, nullptr);
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, nv12->data,
                          nv12->linesize);
                ++frames;
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                avcodec_send_packet(context, packet);
                receive();
            }
            av_packet_unref(packet);
        }
        // A null packet starts draining: pictures the decoder still holds back for reordering come
        // out in the last receive, and would be missing from the count without it.
        avcodec_send_packet(context, nullptr);
        receive();
        sws_freeContext(sws);
        av_frame_free(&nv12);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        avformat_close_input(&format);
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegDecodeToNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
