/*
 * Implements the player's C-style entry points on top of the state object that a handle carries.
 * An init call builds the handle from the guest's allocators, callbacks and settings; sources,
 * playback control and frame requests then go to handle->state until the close call gives the
 * handle up. Where a handle is taken, a null one is answered without touching the state, by an
 * error code or by false. The state's bool results become library codes through ResultOf, and
 * stubbed calls only log and return a code.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "common/gpu_log.h"

namespace Libraries::AvPlayer {

namespace {

constexpr const char* kLog = "Lib.AvPlayer";
// The 32-bit code, sign-extended.
constexpr uint64_t kCurrentTimeInvalid =
    0xFFFFFFFF00000000ull | ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;

// Copies a field out by byte offset, so the record needs no matching C++ struct and no alignment.
// T must be trivially copyable, and the record must reach at least offset + sizeof(T).
template <typename T>
T ReadAt(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(T));
    return value;
}

// Keeps the bit pattern, so a code with its top bit set becomes a negative result.
int32_t Code(uint32_t code) {
    return static_cast<int32_t>(code);
}

// A false from the state carries no cause, so one general failure code stands for it.
int32_t ResultOf(bool ok) {
    return ok ? Code(ORBIS_OK) : Code(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
}

// Shared by both init calls. They report a null result differently: sceAvPlayerInit passes it on,
// sceAvPlayerInitEx turns it into an error code.
AvPlayerHandle* NewHandle(const AvPlayerInitData& data) {
    if (!HasAllAllocators(data.memory_replacement)) {
        LOG_ERROR(kLog, "All allocators are required for AvPlayer Initialisation.");
        return nullptr;
    }
    return CreateHandle(data, CurrentSourceFactory());
}

int32_t AddSourceEx(AvPlayerHandle* handle, std::string_view path, SourceType type) {
    const SourceType detected = SourceTypeFromPath(path);
    // HLS is refused when the caller names it, or when the caller leaves the type open and the
    // path looks like it.
    if (type == SourceType::Hls || (type == SourceType::Unknown && detected == SourceType::Hls)) {
        LOG_ERROR(kLog, "HTTP Live Streaming is not implemented");
        return Code(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);
    }
    // The caller's type matters only for the refusal above; the state receives the type detected
    // from the path.
    return ResultOf(handle->state->AddSource(path, detected));
}

} // namespace

int32_t sceAvPlayerAddSource(AvPlayerHandle* handle, const char* filename) {
    // The trace runs before the null test, so it has to handle a null filename itself.
    LOG_TRACE(kLog, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return AddSourceEx(handle, std::string_view(filename), SourceType::Unknown);
}

int32_t sceAvPlayerAddSourceEx(AvPlayerHandle* handle, int32_t uri_type, const void* details) {
    LOG_TRACE(kLog, "called");
    // Only uri_type 0 is accepted, and details is not read until all three tests have passed.
    if (handle == nullptr || uri_type != 0 || details == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    const auto* uri = ReadAt<const char*>(details, SourceDetailsOffsets::kUri);
    const auto length = ReadAt<uint32_t>(details, SourceDetailsOffsets::kUriLength);
    // This pointer comes from inside the record, so the test of details above does not cover it.
    if (uri == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    const auto type =
        static_cast<SourceType>(ReadAt<uint32_t>(details, SourceDetailsOffsets::kSourceType));
    // The length comes from the record, so building this view needs no terminator, unlike in
    // sceAvPlayerAddSource.
    return AddSourceEx(handle, std::string_view(uri, length), type);
}

int32_t sceAvPlayerChangeStream() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return Code(ORBIS_OK);
}

int32_t sceAvPlayerClose(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // The handle ends here; the guest must not pass it to another call afterwards.
    DestroyHandle(handle);
    return Code(ORBIS_OK);
}

uint64_t sceAvPlayerCurrentTime(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        // Time and error share the return value, so the code is widened to 64 bits with its upper
        // half all ones.
        return kCurrentTimeInvalid;
    }
    return handle->state->CurrentTime();
}

int32_t sceAvPlayerDisableStream(AvPlayerHandle* handle, uint32_t) {
    LOG_ERROR(kLog, "(STUBBED) called");
    // No stream is changed, but a null handle is still reported as an error.
    return handle == nullptr ? Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS) : Code(ORBIS_OK);
}

int32_t sceAvPlayerEnableStream(AvPlayerHandle* handle, uint32_t stream_id) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->EnableStream(stream_id));
}

bool sceAvPlayerGetAudioData(AvPlayerHandle* handle, FrameInfo* audio_info) {
    LOG_TRACE(kLog, "called");
    // The order of the tests matters: audio_info is dereferenced and the state reached only when
    // both pointers are set. A false does not tell a null argument from a false given by the
    // state.
    return handle != nullptr && audio_info != nullptr && handle->state->GetAudioData(*audio_info);
}

int32_t sceAvPlayerGetStreamInfo(AvPlayerHandle* handle, uint32_t stream_id, StreamInfo* info) {
    LOG_TRACE(kLog, "stream_id = {}", stream_id);
    if (handle == nullptr || info == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->GetStreamInfo(stream_id, *info));
}

bool sceAvPlayerGetVideoData(AvPlayerHandle* handle, FrameInfo* video_info) {
    LOG_TRACE(kLog, "called");
    return handle != nullptr && video_info != nullptr && handle->state->GetVideoData(*video_info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayerHandle* handle, FrameInfoEx* video_info) {
    LOG_TRACE(kLog, "called");
    // Differs from sceAvPlayerGetVideoData only in the type of the record handed to the state.
    return handle != nullptr && video_info != nullptr && handle->state->GetVideoData(*video_info);
}

AvPlayerHandle* sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(kLog, "called");
    // The result has no room for an error code, so null data and missing allocators both give a
    // null handle.
    if (data == nullptr) {
        return nullptr;
    }
    return NewHandle(*data);
}

int32_t sceAvPlayerInitEx(const void* data, AvPlayerHandle** handle_out) {
    LOG_TRACE(kLog, "called");
    if (data == nullptr || handle_out == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // The extended record has its own layout, so its fields are gathered by offset into the plain
    // init structure and both init calls can share NewHandle. Members not set here keep their
    // defaults.
    AvPlayerInitData init{};
    init.memory_replacement = ReadAt<GuestAllocators>(data, InitDataExOffsets::kAllocators);
    init.file_replacement = ReadAt<GuestFileCallbacks>(data, InitDataExOffsets::kFileCallbacks);
    init.event_replacement = ReadAt<GuestEventCallback>(data, InitDataExOffsets::kEventCallback);
    init.default_language = ReadAt<const char*>(data, InitDataExOffsets::kDefaultLanguage);
    init.num_output_video_framebuffers =
        ReadAt<int32_t>(data, InitDataExOffsets::kFrameBufferCount);
    // Read as a byte because copying a value other than 0 or 1 into a bool would be undefined.
    init.auto_start = ReadAt<uint8_t>(data, InitDataExOffsets::kAutoStart);
    AvPlayerHandle* handle = NewHandle(init);
    // On failure handle_out is not written, so the guest's variable keeps its old value and only
    // the code tells the outcome.
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    *handle_out = handle;
    return Code(ORBIS_OK);
}

bool sceAvPlayerIsActive(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    return handle != nullptr && handle->state->IsActive();
}

int32_t sceAvPlayerJumpToTime(AvPlayerHandle* handle, uint64_t time_ms) {
    LOG_TRACE(kLog, "time (msec) = {}", time_ms);
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->JumpToTime(time_ms));
}

int32_t sceAvPlayerPause(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->Pause());
}

int32_t sceAvPlayerPostInit(AvPlayerHandle* handle, const void* data) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr || data == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // The data is tested for null only; none of it is read or kept.
    return Code(ORBIS_OK);
}

int32_t sceAvPlayerPrintf(const char*, ...) {
    // The format and its arguments are dropped; the log shows only that the call was made.
    LOG_ERROR(kLog, "(STUBBED) called");
    return Code(ORBIS_OK);
}

int32_t sceAvPlayerResume(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->Resume());
}

int32_t sceAvPlayerSetAvSyncMode(AvPlayerHandle* handle, uint32_t mode) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // The mode is passed on unchecked, and the call reports success for any non-null handle.
    handle->state->SetAvSyncMode(mode);
    return Code(ORBIS_OK);
}

int32_t sceAvPlayerSetLogCallback() {
    // No callback is taken or stored, so none will be called later.
    LOG_ERROR(kLog, "(STUBBED) called");
    return Code(ORBIS_OK);
}

int32_t sceAvPlayerSetLooping(AvPlayerHandle* handle, bool loop_flag) {
    LOG_TRACE(kLog, "called, looping = {}", loop_flag);
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->SetLooping(loop_flag));
}

int32_t sceAvPlayerSetTrickSpeed(AvPlayerHandle* handle, int32_t speed) {
    // The speed goes only into the log; a non-null handle gets OK with playback unchanged.
    LOG_ERROR(kLog, "(STUBBED) called speed = {}", speed);
    return handle == nullptr ? Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS) : Code(ORBIS_OK);
}

int32_t sceAvPlayerStart(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    return ResultOf(handle->state->Start());
}

int32_t sceAvPlayerStop(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // An exception from Stop becomes the ordinary failure code, with its text in the log, instead
    // of unwinding into the caller.
    try {
        return ResultOf(handle->state->Stop());
    } catch (const std::exception& e) {
        LOG_ERROR(kLog, "Stop failed: {}", e.what());
        return Code(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED);
    }
}

int32_t sceAvPlayerStreamCount(AvPlayerHandle* handle) {
    LOG_TRACE(kLog, "called");
    if (handle == nullptr) {
        return Code(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS);
    }
    // Count and error share one signed result: a negative count from the state is replaced by the
    // library's code, while 0 is passed on as a valid count.
    const int32_t count = handle->state->GetStreamCount();
    return count < 0 ? Code(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED) : count;
}

int32_t sceAvPlayerVprintf() {
    LOG_ERROR(kLog, "(STUBBED) called");
    return Code(ORBIS_OK);
}

} // namespace Libraries::AvPlayer
