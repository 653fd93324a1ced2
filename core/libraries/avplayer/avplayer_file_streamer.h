#pragma once
// FFmpeg reads a movie through the game's own file callbacks: the game opens the file, and
// FFmpeg's custom I/O reads and seeks are served from its read-at-offset and size callbacks.
#include <cstdint>
#include <string_view>

#include "core/libraries/avplayer/avplayer_records.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool OpenPath(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* IoContext() = 0;
};

class AvPlayerFileStreamer : public IDataStreamer {
public:
    static constexpr int kBufferSize = 4096;

    explicit AvPlayerFileStreamer(const GuestFileCallbacks& callbacks);
    ~AvPlayerFileStreamer() override;
    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    bool OpenPath(std::string_view path) override;
    void Reset() override;
    AVIOContext* IoContext() override;

    // FFmpeg's custom I/O entries; public so that the read and seek rules can be tested alone.
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

private:
    GuestFileCallbacks callbacks_;
    int32_t open_result_ = -1;
    uint64_t position_ = 0;
    uint64_t file_size_ = 0;
    AVIOContext* io_context_ = nullptr;
};

} // namespace Libraries::AvPlayer
