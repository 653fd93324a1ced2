/*
 * Gives the source under test callback records whose object pointer leads back to a fake, and
 * keeps count of what comes through them. A Harness ties the allocators and the in-memory file
 * into one init record, and FakePlayer collects the source's reports. The callbacks lock their
 * fake's mutex, because the source's threads call in while the test thread looks at the results.
 * Drain runs on the test thread, polling the source and copying pictures and samples out before
 * their buffers are used again.
 */
#include "avplayer_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace avplayer_test {

namespace {

void* Allocate(FakeAllocators* self, uint32_t alignment, uint32_t size, bool texture) {
    // aligned_alloc wants a size that is a multiple of the alignment, so both are rounded up:
    // alignment 8 with size 100 becomes alignment 16 with size 112.
    const size_t align = std::max<uint32_t>(alignment, 16);
    void* pointer = std::aligned_alloc(align, (size + align - 1) / align * align);
    std::lock_guard lock(self->mutex);
    // Remembers which callback made the block, so that Deallocate can insist on the matching one.
    self->live[pointer] = texture;
    (texture ? self->texture_allocations : self->plain_allocations)++;
    // Tested against the alignment asked for, not the raised one; it is the divisor, so it must
    // not be zero.
    if (reinterpret_cast<uintptr_t>(pointer) % alignment != 0) {
        self->misaligned++;
    }
    return pointer;
}

void Deallocate(FakeAllocators* self, void* pointer, bool texture) {
    {
        std::lock_guard lock(self->mutex);
        auto it = self->live.find(pointer);
        if (it == self->live.end() || it->second != texture) {
            std::abort(); // freed twice, or through the other kind's callback
        }
        // Erased before the free: once freed, the address can be handed to another thread, and a
        // late erase would drop that thread's new entry.
        self->live.erase(it);
    }
    std::free(pointer);
}

} // namespace

// A file that cannot be opened gives an empty vector, not an error, so callers that depend on the
// content check its size.
std::vector<uint8_t> ReadMovie(const std::string& name) {
    std::ifstream in(std::string(AVPLAYER_MOVIES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

GuestAllocators FakeAllocators::Record() {
    GuestAllocators record{};
    // The lambdas capture nothing and find the fake through this pointer, so the record is good
    // only while the fake stays alive at this address.
    record.object = this;
    record.allocate = [](void* o, uint32_t a, uint32_t s) {
        return Allocate(static_cast<FakeAllocators*>(o), a, s, false);
    };
    record.deallocate = [](void* o, void* p) { Deallocate(static_cast<FakeAllocators*>(o), p, false); };
    record.allocate_texture = [](void* o, uint32_t a, uint32_t s) {
        return Allocate(static_cast<FakeAllocators*>(o), a, s, true);
    };
    record.deallocate_texture = [](void* o, void* p) {
        Deallocate(static_cast<FakeAllocators*>(o), p, true);
    };
    return record;
}

size_t FakeAllocators::Live() {
    std::lock_guard lock(mutex);
    return live.size();
}

GuestFileCallbacks MemoryFile::Record() {
    GuestFileCallbacks record{};
    record.object = this;
    record.open = [](void* o, const char* path) -> int32_t {
        auto* self = static_cast<MemoryFile*>(o);
        std::lock_guard lock(self->mutex);
        // Counted and recorded even when the open is made to fail, so opens alone does not tell
        // whether a close is due.
        self->opens++;
        self->opened_path = path;
        return self->fail_open ? -1 : 0;
    };
    record.close = [](void* o) -> int32_t {
        auto* self = static_cast<MemoryFile*>(o);
        std::lock_guard lock(self->mutex);
        self->closes++;
        return 0;
    };
    record.read_offset = [](void* o, uint8_t* buffer, uint64_t position, uint32_t length) -> int32_t {
        auto* self = static_cast<MemoryFile*>(o);
        std::lock_guard lock(self->mutex);
        self->reads++;
        // A read at or past the end gives 0 bytes, which also keeps the subtraction below from
        // wrapping.
        if (self->zero_reads || position >= self->bytes.size()) {
            return 0;
        }
        // A read across the end is shortened: 4096 bytes at 4096 of a 5000-byte movie give 904.
        const uint64_t count = std::min<uint64_t>(length, self->bytes.size() - position);
        std::memcpy(buffer, self->bytes.data() + position, count);
        return static_cast<int32_t>(count);
    };
    record.size = [](void* o) -> uint64_t {
        auto* self = static_cast<MemoryFile*>(o);
        std::lock_guard lock(self->mutex);
        return self->bytes.size();
    };
    return record;
}

void FakePlayer::NotifyWarning(uint32_t code) {
    std::lock_guard lock(mutex_);
    warnings_.push_back(code);
    cv_.notify_all();
}

void FakePlayer::NotifyError() {
    std::lock_guard lock(mutex_);
    errors_++;
    cv_.notify_all();
}

void FakePlayer::NotifyEndOfFile() {
    std::lock_guard lock(mutex_);
    end_of_files_++;
    cv_.notify_all();
}

bool FakePlayer::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an end reported earlier returns at once; a
    // timeout gives false. It reads the members directly because errors() would lock the held
    // mutex again.
    return cv_.wait_for(lock, timeout, [this] { return errors_ > 0 || end_of_files_ > 0; });
}

int FakePlayer::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

int FakePlayer::end_of_files() {
    std::lock_guard lock(mutex_);
    return end_of_files_;
}

std::vector<uint32_t> FakePlayer::warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
}

Harness::Harness(std::vector<uint8_t> bytes, int32_t frame_buffers) {
    file.bytes = std::move(bytes);
    // Both records point into this Harness, so it must outlive the source it is given to.
    init.memory_replacement = allocators.Record();
    init.file_replacement = file.Record();
    init.num_output_video_framebuffers = frame_buffers;
}

Playback Drain(AvPlayerSource& source, FakePlayer& player, size_t max_video,
               std::chrono::seconds deadline) {
    Playback playback;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end && playback.video.size() < max_video) {
        if (!source.IsActive()) {
            // Set on this exit only, so an error, the deadline or the picture limit leaves it
            // false.
            playback.finished = true;
            break;
        }
        if (player.errors() > 0) {
            break;
        }
        bool took = false;
        FrameInfoEx video{};
        if (source.GetVideoData(video)) {
            took = true;
            playback.video.push_back(video);
            std::vector<uint8_t> rows;
            // Cropping is taken off the padded size: a height of 192 with 12 rows cropped leaves
            // 180. The right crop is counted from the pitch, not from the width.
            const uint32_t visible_height = video.height - video.crop_bottom;
            const uint32_t visible_width = video.pitch - video.crop_right;
            const auto* luma = static_cast<const uint8_t*>(video.data);
            for (uint32_t row = 0; row < visible_height; ++row) {
                rows.insert(rows.end(), luma + uint64_t{row} * video.pitch,
                            luma + uint64_t{row} * video.pitch + visible_width);
            }
            playback.luma.push_back(std::move(rows));
        }
        FrameInfo audio{};
        if (source.GetAudioData(audio)) {
            took = true;
            playback.audio.push_back(audio);
            const auto* samples = static_cast<const int16_t*>(audio.data);
            // The size is in bytes and a sample takes two; the samples of all channels are counted
            // together.
            playback.samples.insert(playback.samples.end(), samples,
                                    samples + audio.details.audio.size / 2);
        }
        if (!took) {
            // Nothing ready yet: let the decoders run; no fixed sleep.
            std::this_thread::yield();
        }
    }
    return playback;
}

} // namespace avplayer_test
