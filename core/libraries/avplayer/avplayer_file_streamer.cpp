/*
 * Serves FFmpeg's reads and seeks from the game's file callbacks. OpenPath opens the file, asks
 * its size once and builds an AVIOContext that carries this object as its opaque pointer; FFmpeg
 * then calls ReadPacket and Seek with it. The two share position_, because the game's read
 * callback takes an absolute offset. OpenPath has to succeed before IoContext gives anything but
 * null, and the object must outlive whatever reads through that context.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "common/gpu_log.h"

namespace Libraries::AvPlayer {

AvPlayerFileStreamer::AvPlayerFileStreamer(const GuestFileCallbacks& callbacks)
    : callbacks_(callbacks) {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (io_context_ != nullptr) {
        // The buffer is freed through the context because FFmpeg may have replaced the one
        // OpenPath allocated. avio_context_free releases the structure alone, so this has to come
        // first.
        av_freep(&io_context_->buffer);
        avio_context_free(&io_context_);
    }
    // open_result_ starts at -1, so a file that was never opened, or that the game refused, is not
    // closed. Zero counts as opened.
    if (open_result_ >= 0 && callbacks_.close != nullptr) {
        callbacks_.close(callbacks_.object);
    }
}

bool AvPlayerFileStreamer::OpenPath(std::string_view path) {
    // The game's open wants a terminated string; a view need not be one.
    const std::string terminated(path);
    open_result_ = callbacks_.open(callbacks_.object, terminated.c_str());
    if (open_result_ < 0) {
        return false;
    }
    file_size_ = callbacks_.size(callbacks_.object);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) {
        // The destructor still closes the file on this path, since open_result_ already records
        // the successful open.
        return false;
    }
    // The 0 and the null write callback make the context read-only.
    io_context_ = avio_alloc_context(buffer, kBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (io_context_ == nullptr) {
        // No context took the buffer over, so it is freed here.
        av_free(buffer);
        return false;
    }
    return true;
}

// Keeps the file open and position_ unchanged, so the same context can be used for another run.
void AvPlayerFileStreamer::Reset() {}

AVIOContext* AvPlayerFileStreamer::IoContext() {
    return io_context_;
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // Besides reporting the end, this keeps the unsigned subtraction below from wrapping.
    if (self->position_ >= self->file_size_) {
        return AVERROR_EOF;
    }
    uint32_t length = size < 0 ? 0u : static_cast<uint32_t>(size);
    // Trims the request to what is left: at position 8192 of a 10000-byte file, a request for 4096
    // becomes 1808.
    length = static_cast<uint32_t>(std::min<uint64_t>(length, self->file_size_ - self->position_));
    const int32_t result =
        self->callbacks_.read_offset(self->callbacks_.object, buffer, self->position_, length);
    if (result > 0 || length == 0) {
        // A game that claims more than it was asked for must not move us past the buffer.
        const int32_t taken = std::min<int32_t>(std::max(result, 0), static_cast<int32_t>(length));
        self->position_ += static_cast<uint64_t>(taken);
        return taken;
    }
    LOG_WARNING("Lib.AvPlayer", "File replacement read at {} ({} bytes of {}) returned {}",
                self->position_, length, self->file_size_, result);
    return AVERROR_EOF;
}

int64_t AvPlayerFileStreamer::Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // AVSEEK_SIZE asks for the file size and must leave position_ alone.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<int64_t>(self->file_size_);
    }
    const int64_t size = static_cast<int64_t>(self->file_size_);
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<int64_t>(self->position_) + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return -1;
    }
    // Targets outside the file are pulled to its ends: -300 from position 100 gives 0, and 5 past
    // the end gives the size, where the next read reports end of file.
    self->position_ = static_cast<uint64_t>(std::clamp<int64_t>(target, 0, size));
    return static_cast<int64_t>(self->position_);
}

} // namespace Libraries::AvPlayer
