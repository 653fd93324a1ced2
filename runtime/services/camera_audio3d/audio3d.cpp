/*
 * Imitates a 3D audio library without playing sound: ports and object reservations are tracked,
 * audio and attributes are checked and dropped, and pushes are timed against the audio clock.
 * sceAudio3dInitialize must come before sceAudio3dPortOpen, whose id then names the port in the
 * other port calls. One mutex guards the initialised flag and the port table; sceAudio3dPortPush
 * releases it before sleeping.
 */
#include "runtime/services/camera_audio3d/audio3d.h"

#include <cstring>
#include <mutex>

#include "runtime/services/audio_out/audio_clock.h"
#include "runtime/services/audio_out/audio_pacing.h"

namespace {

constexpr int32_t kSystemUser = 255;
constexpr uint32_t kNoId = 0xFFFFFFFF;

// A value-initialised record is a free slot; closing and terminating rely on that. last_object is
// the highest id given out since the open, and due_ns is 0 until the first push.
struct Audio3dPort {
    int32_t in_use = 0;
    uint32_t max_objects = 0;
    uint32_t reserved_objects = 0;
    uint32_t last_object = 0;
    uint32_t granularity = 0;
    uint32_t queue_depth = 0;
    uint64_t due_ns = 0;
};

std::mutex g_audio3d_mutex;
bool g_initialized = false;
Audio3dPort g_ports[kAudio3dPortCount];

// The open port of an id, else null; the caller holds the mutex.
Audio3dPort* open_port(uint32_t id) {
    if (id >= kAudio3dPortCount || g_ports[id].in_use == 0) {
        return nullptr;
    }
    return &g_ports[id];
}

// Deeper queues are allowed for smaller pushes.
uint32_t queue_depth_limit(uint32_t granularity) {
    // Up to 1024 frames, each limit holds about a third of a second: 64 * 256 frames is 341 ms, 15
    // * 1024 is 320 ms.
    switch (granularity) {
    case 256:
        return 64;
    case 512:
        return 31;
    case 768:
        return 20;
    default:
        return 15;
    }
}

// The fields a record of its size holds, with the defaults for the others; false for a size
// that is none of 16, 24, 32 and 40 (rounded down to 8) or a bed count other than 2 or 3.
bool read_open_parameters(const Audio3dOpenParameters* in, Audio3dOpenParameters* out) {
    // Sizes 32 to 39 count as 32, for example. A 16-byte record ends up with 512 objects, a queue
    // depth of 2 and buffer mode 0.
    const uint64_t size = in->size & ~uint64_t{7};
    if (size != 16 && size != 24 && size != 32 && size != 40) {
        return false;
    }
    *out = Audio3dOpenParameters{};
    out->granularity = in->granularity;
    out->rate = in->rate;
    out->max_objects = kAudio3dMaxObjects;
    out->queue_depth = 2;
    if (size >= 24) {
        out->max_objects = in->max_objects;
        out->queue_depth = in->queue_depth;
    }
    if (size >= 32) {
        out->buffer_mode = in->buffer_mode;
    }
    if (size >= 40 && in->bed_count != 2 && in->bed_count != 3) {
        return false;
    }
    return true;
}

// The lower bound on granularity shuts out 0, which would pass the multiple-of-256 test. A
// max_objects above 512 passes here and is cut down in sceAudio3dPortOpen.
bool open_parameters_valid(const Audio3dOpenParameters& p) {
    return p.rate == 0 && p.granularity >= 256 && p.granularity % 256 == 0 && p.max_objects != 0 &&
           p.queue_depth != 0 && p.buffer_mode <= 2 && p.queue_depth <= queue_depth_limit(p.granularity);
}

} // namespace

// A second call without sceAudio3dTerminate in between fails with kAudio3dErrorNotReady and
// changes nothing.
int32_t sceAudio3dInitialize(int64_t reserved) {
    if (reserved != 0) {
        return kAudio3dErrorInvalidParameter;
    }
    std::lock_guard lock(g_audio3d_mutex);
    if (g_initialized) {
        return kAudio3dErrorNotReady;
    }
    g_initialized = true;
    return 0;
}

// Every port is freed, even when the library was not initialised and the call reports an error.
int32_t sceAudio3dTerminate() {
    std::lock_guard lock(g_audio3d_mutex);
    const bool was_initialized = g_initialized;
    g_initialized = false;
    for (Audio3dPort& port : g_ports) {
        port = Audio3dPort{};
    }
    return was_initialized ? 0 : kAudio3dErrorNotReady;
}

void sceAudio3dGetDefaultOpenParameters(Audio3dOpenParameters* parameters) {
    if (parameters == nullptr) {
        return;
    }
    // Size 32 ends the record before bed_count, which is left unwritten.
    parameters->size = 32;
    parameters->granularity = 256;
    parameters->rate = 0;
    parameters->max_objects = kAudio3dMaxObjects;
    parameters->queue_depth = 2;
    parameters->buffer_mode = 2;
}

// Takes the lowest free id. `*port` becomes kNoId as soon as the pointer is known to be non-null,
// so a later failure leaves no stale id. Bad parameters are reported ahead of a missing
// initialisation.
int32_t sceAudio3dPortOpen(int32_t user_id, const Audio3dOpenParameters* parameters, uint32_t* port) {
    if (port == nullptr) {
        return kAudio3dErrorInvalidParameter;
    }
    *port = kNoId;
    if (user_id != kSystemUser || parameters == nullptr) {
        return kAudio3dErrorInvalidParameter;
    }
    Audio3dOpenParameters p{};
    if (!read_open_parameters(parameters, &p) || !open_parameters_valid(p)) {
        return kAudio3dErrorInvalidParameter;
    }
    std::lock_guard lock(g_audio3d_mutex);
    if (!g_initialized) {
        return kAudio3dErrorNotReady;
    }
    for (uint32_t id = 0; id < kAudio3dPortCount; ++id) {
        if (g_ports[id].in_use == 0) {
            Audio3dPort& open = g_ports[id];
            open = Audio3dPort{};
            open.in_use = 1;
            open.max_objects = p.max_objects < kAudio3dMaxObjects ? p.max_objects : kAudio3dMaxObjects;
            open.granularity = p.granularity;
            open.queue_depth = p.queue_depth;
            *port = id;
            return 0;
        }
    }
    return kAudio3dErrorOutOfResources;
}

int32_t sceAudio3dPortClose(uint32_t port) {
    std::lock_guard lock(g_audio3d_mutex);
    Audio3dPort* open = open_port(port);
    if (open == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    *open = Audio3dPort{};
    return 0;
}

int32_t sceAudio3dPortFlush(uint32_t port) {
    std::lock_guard lock(g_audio3d_mutex);
    return open_port(port) == nullptr ? kAudio3dErrorInvalidPort : 0;
}

int32_t sceAudio3dPortAdvance(uint32_t port) {
    std::lock_guard lock(g_audio3d_mutex);
    return open_port(port) == nullptr ? kAudio3dErrorInvalidPort : 0;
}

int32_t sceAudio3dObjectReserve(uint32_t port, uint32_t* object) {
    if (object == nullptr) {
        return kAudio3dErrorInvalidParameter;
    }
    *object = kNoId;
    std::lock_guard lock(g_audio3d_mutex);
    Audio3dPort* open = open_port(port);
    if (open == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    if (open->reserved_objects >= open->max_objects) {
        return kAudio3dErrorOutOfResources;
    }
    // Ids start at 1 and unreserving does not bring them back: with max_objects 2, reserving gives
    // 1 and 2, and after one is unreserved the next is 3.
    ++open->reserved_objects;
    *object = ++open->last_object;
    return 0;
}

int32_t sceAudio3dObjectUnreserve(uint32_t port, uint32_t object) {
    std::lock_guard lock(g_audio3d_mutex);
    Audio3dPort* open = open_port(port);
    if (open == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    // Turns down 0 and ids beyond the last one handed out; the count test keeps reserved_objects
    // from wrapping below 0.
    if (object == 0 || object > open->last_object || open->reserved_objects == 0) {
        return kAudio3dErrorInvalidParameter;
    }
    --open->reserved_objects;
    return 0;
}

int32_t sceAudio3dObjectSetAttributes(uint32_t port, uint32_t object, size_t count, const void* attributes) {
    std::lock_guard lock(g_audio3d_mutex);
    if (open_port(port) == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    return count == 0 || attributes == nullptr ? kAudio3dErrorInvalidParameter : 0;
}

int32_t sceAudio3dPortSetAttribute(uint32_t port, uint32_t attribute, const void* value, size_t size) {
    std::lock_guard lock(g_audio3d_mutex);
    if (open_port(port) == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    return value == nullptr || size == 0 ? kAudio3dErrorInvalidParameter : 0;
}

// The port is checked before the arguments, so a bad port decides the error. The samples are not
// read.
int32_t sceAudio3dBedWrite(uint32_t port, uint32_t channels, uint32_t format, const void* buffer,
                           uint32_t frames) {
    std::lock_guard lock(g_audio3d_mutex);
    if (open_port(port) == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    return frames == 0 || buffer == nullptr || channels == 0 ? kAudio3dErrorInvalidParameter : 0;
}

// Pushed audio is never kept, so the level is 0 and the whole queue depth is available. Either
// pointer may be null, but not both.
int32_t sceAudio3dPortGetQueueLevel(uint32_t port, uint32_t* level, uint32_t* available) {
    if (level == nullptr && available == nullptr) {
        return kAudio3dErrorInvalidParameter;
    }
    std::lock_guard lock(g_audio3d_mutex);
    const Audio3dPort* open = open_port(port);
    if (open == nullptr) {
        return kAudio3dErrorInvalidPort;
    }
    if (level != nullptr) {
        *level = 0;
    }
    if (available != nullptr) {
        *available = open->queue_depth;
    }
    return 0;
}

// The first push starts at once. With 256 frames, a second one right behind it starts 5,333,333 ns
// after the first and sleeps until then if `blocking` is set; without it the call returns at once,
// but the due time still advances.
int32_t sceAudio3dPortPush(uint32_t port, uint32_t blocking) {
    const AudioClock& clock = audio_clock();
    uint64_t start = 0;
    uint64_t now = 0;
    {
        std::lock_guard lock(g_audio3d_mutex);
        Audio3dPort* open = open_port(port);
        if (open == nullptr) {
            return kAudio3dErrorInvalidPort;
        }
        const uint64_t duration = audio_buffer_duration_ns(open->granularity);
        now = clock.now_ns();
        start = now;
        // A push up to queue_depth buffers late keeps the schedule. With due 100 ms, depth 2 and
        // 256 frames, a push at 110 ms still starts at 100 ms, while one at 111 ms starts afresh
        // from now.
        if (open->due_ns != 0 && open->due_ns + open->queue_depth * duration >= now) {
            start = open->due_ns;
        }
        open->due_ns = start + duration;
    }
    if (blocking != 0 && start > now) {
        audio_sleep_until(start);
    }
    return 0;
}

void audio3d_reset_for_test() {
    std::lock_guard lock(g_audio3d_mutex);
    g_initialized = false;
    for (Audio3dPort& port : g_ports) {
        port = Audio3dPort{};
    }
}
