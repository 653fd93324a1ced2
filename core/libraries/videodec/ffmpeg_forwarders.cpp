// The FFmpeg functions the movie player and the overlay's picture decoder call, forwarded to
// FFmpeg, which is loaded at the first call: it brings about 130 shared libraries, whose loading
// took ~0.3 s of every start of the runtime and of each test program, decoding or not. The
// libraries' shared-object names come from the build (DUSKREND_FFMPEG_LIBRARIES).
#include <cstdarg>

#include "platform/shared_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Gives every forwarder the same library list, so an entry does not say which FFmpeg library holds
// its function. params and args are each wrapped in parentheses because the preprocessor splits
// macro arguments at bare commas: the four parameters of av_dict_get must arrive as one argument.
// ret and params have to repeat the prototype in the FFmpeg headers included above, which declare
// the same names with C linkage. args lists the parameter names alone, in the prototype's order; a
// function without parameters is written as (void) with ().
#define DUSKREND_FFMPEG_FORWARD(ret, name, params, args)                                          \
    DUSKREND_FORWARD(DUSKREND_FFMPEG_LIBRARIES, ret, name, params, args)

// The entries are in alphabetical order. Parameters of the same type can be swapped in args
// without a compile error, for example srcW and srcH in sws_getContext, so compare the order by
// eye when adding or changing one. Functions that take a pointer to a pointer, such as
// av_frame_free and avformat_close_input, clear the caller's variable, so the address is passed on
// as received; av_freep does the same although its parameter is a plain void*. av_log_format_line2
// can be forwarded because it takes a va_list; a function ending in an ellipsis could not pass its
// arguments on through a list of names.
DUSKREND_FFMPEG_FORWARD(int, av_channel_layout_copy,
                        (AVChannelLayout * dst, const AVChannelLayout* src), (dst, src))
DUSKREND_FFMPEG_FORWARD(AVDictionaryEntry*, av_dict_get,
                        (const AVDictionary* m, const char* key, const AVDictionaryEntry* prev,
                         int flags),
                        (m, key, prev, flags))
DUSKREND_FFMPEG_FORWARD(AVFrame*, av_frame_alloc, (void), ())
DUSKREND_FFMPEG_FORWARD(void, av_frame_free, (AVFrame * *frame), (frame))
DUSKREND_FFMPEG_FORWARD(int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))
DUSKREND_FFMPEG_FORWARD(void, av_free, (void* ptr), (ptr))
DUSKREND_FFMPEG_FORWARD(void, av_freep, (void* ptr), (ptr))
DUSKREND_FFMPEG_FORWARD(const char*, av_get_media_type_string, (enum AVMediaType media_type),
                        (media_type))
DUSKREND_FFMPEG_FORWARD(int, av_log_format_line2,
                        (void* ptr, int level, const char* fmt, va_list vl, char* line,
                         int line_size, int* print_prefix),
                        (ptr, level, fmt, vl, line, line_size, print_prefix))
DUSKREND_FFMPEG_FORWARD(int, av_log_get_level, (void), ())
DUSKREND_FFMPEG_FORWARD(void, av_log_set_callback,
                        (void (*callback)(void*, int, const char*, va_list)), (callback))
DUSKREND_FFMPEG_FORWARD(void*, av_malloc, (size_t size), (size))
DUSKREND_FFMPEG_FORWARD(int, av_new_packet, (AVPacket * pkt, int size), (pkt, size))
DUSKREND_FFMPEG_FORWARD(AVPacket*, av_packet_alloc, (void), ())
DUSKREND_FFMPEG_FORWARD(void, av_packet_free, (AVPacket * *pkt), (pkt))
DUSKREND_FFMPEG_FORWARD(int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
DUSKREND_FFMPEG_FORWARD(int64_t, av_rescale, (int64_t a, int64_t b, int64_t c), (a, b, c))
DUSKREND_FFMPEG_FORWARD(int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq),
                        (a, bq, cq))
DUSKREND_FFMPEG_FORWARD(int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
                        (errnum, errbuf, errbuf_size))
DUSKREND_FFMPEG_FORWARD(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
DUSKREND_FFMPEG_FORWARD(const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
DUSKREND_FFMPEG_FORWARD(void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
DUSKREND_FFMPEG_FORWARD(int, avcodec_open2,
                        (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
                        (avctx, codec, options))
DUSKREND_FFMPEG_FORWARD(int, avcodec_parameters_to_context,
                        (AVCodecContext * codec, const AVCodecParameters* par), (codec, par))
DUSKREND_FFMPEG_FORWARD(int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
                        (avctx, frame))
DUSKREND_FFMPEG_FORWARD(int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
                        (avctx, avpkt))
DUSKREND_FFMPEG_FORWARD(AVFormatContext*, avformat_alloc_context, (void), ())
DUSKREND_FFMPEG_FORWARD(void, avformat_close_input, (AVFormatContext * *s), (s))
DUSKREND_FFMPEG_FORWARD(int, avformat_find_stream_info,
                        (AVFormatContext * ic, AVDictionary** options), (ic, options))
DUSKREND_FFMPEG_FORWARD(void, avformat_free_context, (AVFormatContext * s), (s))
DUSKREND_FFMPEG_FORWARD(int, avformat_open_input,
                        (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt,
                         AVDictionary** options),
                        (ps, url, fmt, options))
DUSKREND_FFMPEG_FORWARD(int, avformat_seek_file,
                        (AVFormatContext * s, int stream_index, int64_t min_ts, int64_t ts,
                         int64_t max_ts, int flags),
                        (s, stream_index, min_ts, ts, max_ts, flags))
DUSKREND_FFMPEG_FORWARD(AVIOContext*, avio_alloc_context,
                        (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                         int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                         int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                         int64_t (*seek)(void* opaque, int64_t offset, int whence)),
                        (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
DUSKREND_FFMPEG_FORWARD(void, avio_context_free, (AVIOContext * *s), (s))
DUSKREND_FFMPEG_FORWARD(int, swr_alloc_set_opts2,
                        (struct SwrContext * *ps, AVChannelLayout* out_ch_layout,
                         enum AVSampleFormat out_sample_fmt, int out_sample_rate,
                         AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt,
                         int in_sample_rate, int log_offset, void* log_ctx),
                        (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout,
                         in_sample_fmt, in_sample_rate, log_offset, log_ctx))
DUSKREND_FFMPEG_FORWARD(int, swr_convert_frame,
                        (SwrContext * swr, AVFrame* output, const AVFrame* input),
                        (swr, output, input))
DUSKREND_FFMPEG_FORWARD(void, swr_free, (struct SwrContext * *s), (s))
DUSKREND_FFMPEG_FORWARD(int, swr_init, (struct SwrContext * s), (s))
DUSKREND_FFMPEG_FORWARD(void, sws_freeContext, (struct SwsContext * swsContext), (swsContext))
DUSKREND_FFMPEG_FORWARD(struct SwsContext*, sws_getCachedContext,
                        (struct SwsContext * context, int srcW, int srcH,
                         enum AVPixelFormat srcFormat, int dstW, int dstH,
                         enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter,
                         SwsFilter* dstFilter, const double* param),
                        (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter,
                         dstFilter, param))
DUSKREND_FFMPEG_FORWARD(struct SwsContext*, sws_getContext,
                        (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
                         enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter,
                         SwsFilter* dstFilter, const double* param),
                        (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter,
                         dstFilter, param))
DUSKREND_FFMPEG_FORWARD(int, sws_scale,
                        (struct SwsContext * c, const uint8_t* const srcSlice[],
                         const int srcStride[], int srcSliceY, int srcSliceH,
                         uint8_t* const dst[], const int dstStride[]),
                        (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
