/*
 * Turns a PNG, from memory or from a file, into tightly packed RGBA rows using FFmpeg's decoder
 * and scaler. LoadPicture reads the file and hands its bytes to DecodePicture, which checks the
 * limits before Decode runs the codec. The output is reset on entry and filled in at the very end,
 * so a failure leaves it empty. FFmpeg objects sit in unique_ptrs, so early returns release them.
 */
#include "gpu/shim/overlay/overlay_picture.h"

#include <algorithm>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Overlay {

namespace {

// avcodec_free_context wants the address of a pointer so that it can null it; here it nulls the
// by-value parameter.
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Expects a length already limited by DecodePicture, since the packet size is cast to int.
bool Decode(const void* bytes, size_t length, Picture& picture) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (!codec) {
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> context{avcodec_alloc_context3(codec)};
    if (!context) {
        return false;
    }
    // One picture: no frame threads that would hold the packet back.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE past the end: give it a padded copy.
    if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(length)) < 0) {
        return false;
    }
    std::copy_n(static_cast<const uint8_t*>(bytes), length, packet->data);
    if (avcodec_send_packet(context.get(), packet.get()) < 0) {
        return false;
    }
    // A null packet starts draining, so the decoder hands over the frame instead of waiting for
    // more input.
    avcodec_send_packet(context.get(), nullptr);
    if (avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    const int width = frame->width;
    const int height = frame->height;
    if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide ||
        frame->format < 0) {
        return false;
    }
    // Source and target sizes match, so this converts the pixel format without resampling.
    std::unique_ptr<SwsContext, ScaleFree> scale{
        sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                       AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr)};
    if (!scale) {
        return false;
    }
    // At the largest side this is 4096 x 4096 x 4 bytes, or 64 MiB.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    if (sws_scale(scale.get(), frame->data, frame->linesize, 0, height, planes, strides) != height) {
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.pixels = std::move(pixels);
    return true;
}

} // namespace

bool DecodePicture(const void* bytes, size_t length, Picture& picture) {
    picture = {};
    if (!bytes || length == 0 || length > kMaxPictureBytes) {
        return false;
    }
    return Decode(bytes, length, picture);
}

bool LoadPicture(const char* path, Picture& picture) {
    picture = {};
    if (!path) {
        return false;
    }
    std::unique_ptr<std::FILE, FileClose> file{std::fopen(path, "rb")};
    if (!file) {
        return false;
    }
    std::vector<uint8_t> bytes;
    constexpr size_t kPiece = 64 * 1024;
    // A file of exactly 64 MiB passes: after 1024 full pieces the loop runs once more, reads 0
    // bytes and stops. A longer one leaves with more than the limit held, which DecodePicture
    // refuses.
    while (bytes.size() <= kMaxPictureBytes) {
        const size_t held = bytes.size();
        bytes.resize(held + kPiece);
        const size_t got = std::fread(bytes.data() + held, 1, kPiece, file.get());
        bytes.resize(held + got);
        if (got < kPiece) {
            break;
        }
    }
    file.reset();
    return DecodePicture(bytes.data(), bytes.size(), picture);
}

} // namespace Overlay
