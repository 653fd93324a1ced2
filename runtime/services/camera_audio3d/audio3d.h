#pragma once
// The Audio3d library: four ports that take objects and bed audio, throw the audio away and
// pace their pushes at 48 kHz.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kAudio3dPortCount = 4;
inline constexpr uint32_t kAudio3dMaxObjects = 512;

inline constexpr int32_t kAudio3dErrorInvalidPort = static_cast<int32_t>(0x80EA0002);
inline constexpr int32_t kAudio3dErrorInvalidParameter = static_cast<int32_t>(0x80EA0004);
inline constexpr int32_t kAudio3dErrorOutOfResources = static_cast<int32_t>(0x80EA0006);
inline constexpr int32_t kAudio3dErrorNotReady = static_cast<int32_t>(0x80EA0007);

// The open parameters; `size` tells how many of the fields after it the caller filled.
struct Audio3dOpenParameters {
    uint64_t size;
    uint32_t granularity;   // frames per push
    uint32_t rate;          // 0 = 48 kHz, the only one
    uint32_t max_objects;
    uint32_t queue_depth;
    uint32_t buffer_mode;
    uint32_t padding;
    uint32_t bed_count;     // read only from records of 40 bytes
    uint32_t padding2;
};
static_assert(sizeof(Audio3dOpenParameters) == 40);

// Guest natives.
int32_t sceAudio3dInitialize(int64_t reserved);
int32_t sceAudio3dTerminate();
int32_t sceAudio3dPortOpen(int32_t user_id, const Audio3dOpenParameters* parameters, uint32_t* port);
int32_t sceAudio3dPortClose(uint32_t port);
int32_t sceAudio3dPortFlush(uint32_t port);
int32_t sceAudio3dObjectReserve(uint32_t port, uint32_t* object);
int32_t sceAudio3dObjectSetAttributes(uint32_t port, uint32_t object, size_t count, const void* attributes);
int32_t sceAudio3dObjectUnreserve(uint32_t port, uint32_t object);
void sceAudio3dGetDefaultOpenParameters(Audio3dOpenParameters* parameters);
int32_t sceAudio3dPortSetAttribute(uint32_t port, uint32_t attribute, const void* value, size_t size);
int32_t sceAudio3dBedWrite(uint32_t port, uint32_t channels, uint32_t format, const void* buffer,
                           uint32_t frames);
int32_t sceAudio3dPortAdvance(uint32_t port);
int32_t sceAudio3dPortPush(uint32_t port, uint32_t blocking);
int32_t sceAudio3dPortGetQueueLevel(uint32_t port, uint32_t* level, uint32_t* available);

// Tests: uninitialised, every port free.
void audio3d_reset_for_test();
