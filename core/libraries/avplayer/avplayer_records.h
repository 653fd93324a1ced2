#pragma once
// The records the game hands to the AvPlayer library, its result codes, and the interface
// through which a media source reports to the player that owns it. The layouts are the game's
// own; every callback is called with the System V convention, which is the host's here.
#include <cstddef>
#include <cstdint>

namespace Libraries::AvPlayer {

using AllocateFn = void* (*)(void* object, uint32_t alignment, uint32_t size);
using DeallocateFn = void (*)(void* object, void* pointer);

struct GuestAllocators {
    void* object;
    AllocateFn allocate;
    DeallocateFn deallocate;
    AllocateFn allocate_texture;
    DeallocateFn deallocate_texture;
};
static_assert(sizeof(GuestAllocators) == 40);

using OpenFileFn = int32_t (*)(void* object, const char* path);
using CloseFileFn = int32_t (*)(void* object);
using ReadOffsetFn = int32_t (*)(void* object, uint8_t* buffer, uint64_t position, uint32_t length);
using SizeFileFn = uint64_t (*)(void* object);

struct GuestFileCallbacks {
    void* object;
    OpenFileFn open;
    CloseFileFn close;
    ReadOffsetFn read_offset;
    SizeFileFn size;
};
static_assert(sizeof(GuestFileCallbacks) == 40);

using EventFn = void (*)(void* object, int32_t event_id, int32_t source_id, void* event_data);

struct GuestEventCallback {
    void* object;
    EventFn callback;
};
static_assert(sizeof(GuestEventCallback) == 16);

struct AvPlayerInitData {
    GuestAllocators memory_replacement;
    GuestFileCallbacks file_replacement;
    GuestEventCallback event_replacement;
    uint32_t debug_level;
    uint32_t base_priority;
    int32_t num_output_video_framebuffers;
    uint8_t auto_start;
    uint8_t reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 120);
static_assert(offsetof(AvPlayerInitData, file_replacement) == 40);
static_assert(offsetof(AvPlayerInitData, event_replacement) == 80);
static_assert(offsetof(AvPlayerInitData, num_output_video_framebuffers) == 104);
static_assert(offsetof(AvPlayerInitData, auto_start) == 108);
static_assert(offsetof(AvPlayerInitData, default_language) == 112);

// The fields of the extended init record that are read; the rest (thread priorities,
// affinities, stack sizes) is the game's business.
namespace InitDataExOffsets {
constexpr size_t kSize = 0;
constexpr size_t kAllocators = 8;
constexpr size_t kFileCallbacks = 48;
constexpr size_t kEventCallback = 88;
constexpr size_t kDefaultLanguage = 104;
constexpr size_t kFrameBufferCount = 164;
constexpr size_t kAutoStart = 168;
} // namespace InitDataExOffsets

namespace SourceDetailsOffsets {
constexpr size_t kUri = 0;
constexpr size_t kUriLength = 8;
constexpr size_t kSourceType = 80;
} // namespace SourceDetailsOffsets

enum class SourceType : uint32_t {
    Unknown = 0,
    File = 1,
    Hls = 8,
};

enum : uint32_t {
    ORBIS_OK = 0,
    ORBIS_AVPLAYER_ERROR_INVALID_PARAMS = 0x806A0001,
    ORBIS_AVPLAYER_ERROR_OPERATION_FAILED = 0x806A0002,
    ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED = 0x806A0004,
    // Sent as a warning each time a looping source starts a new pass.
    ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK = 0x806A00A1,
};

// How a source reports to its player. Slot order matters to nobody outside this program, but
// it is kept as the player expects: destructor, CurrentSyncMode, NotifyWarning, NotifyError,
// NotifyEndOfFile.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    // 0: video frames wait for their presentation time; anything else delivers at once.
    virtual uint32_t CurrentSyncMode() = 0;
    virtual void NotifyWarning(uint32_t code) = 0;
    virtual void NotifyError() = 0;
    virtual void NotifyEndOfFile() = 0;
};

} // namespace Libraries::AvPlayer
