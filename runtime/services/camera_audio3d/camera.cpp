/*
 * Behaves as a system with no camera attached. Opens are only counted, under one mutex, and
 * handles are tested for being at least 1, not looked up. Once the arguments pass and some open is
 * outstanding, configuring, starting, stopping and fetching frames end in
 * kCameraErrorNotConnected, while setting the video sync succeeds.
 */
#include "runtime/services/camera_audio3d/camera.h"

#include <cstring>
#include <mutex>

namespace {

constexpr int32_t kSystemUser = 255;
constexpr uint32_t kStartOptionsSize = 24;
constexpr uint32_t kVideoSyncSize = 16;
constexpr uint32_t kFrameDataMaxSize = 584;
constexpr size_t kFrameDataStatusOffset = 232;

std::mutex g_camera_mutex;
int32_t g_open_count = 0;

// Copies the bytes, so the record may be unaligned.
uint32_t read_u32(const void* record, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

uint64_t read_u64(const void* record, size_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

// 0 while some open is outstanding, else kCameraErrorNotOpen.
int32_t opened() {
    // Takes the mutex itself, so a caller must not already hold it.
    std::lock_guard lock(g_camera_mutex);
    return g_open_count > 0 ? 0 : kCameraErrorNotOpen;
}

} // namespace

int32_t sceCameraOpen(int32_t user_id, int32_t type, int32_t index, const void* parameter) {
    if (user_id != kSystemUser || type != 0 || index != 0) {
        return kCameraErrorParameter;
    }
    std::lock_guard lock(g_camera_mutex);
    // The new count doubles as the handle: two opens give 1 and 2, and after one close the next
    // open gives 2 again.
    return ++g_open_count;
}

int32_t sceCameraClose(int32_t handle) {
    if (handle < 1) {
        return kCameraErrorParameter;
    }
    std::lock_guard lock(g_camera_mutex);
    if (g_open_count == 0) {
        return kCameraErrorNotOpen;
    }
    --g_open_count;
    return 0;
}

int32_t sceCameraSetConfig(int32_t handle, const void* configuration) {
    if (handle < 1 || configuration == nullptr) {
        return kCameraErrorParameter;
    }
    const int32_t open = opened();
    return open != 0 ? open : kCameraErrorNotConnected;
}

int32_t sceCameraStart(int32_t handle, const void* options) {
    if (handle < 1 || options == nullptr || read_u32(options, 0) != kStartOptionsSize) {
        return kCameraErrorParameter;
    }
    if (const int32_t open = opened(); open != 0) {
        return open;
    }
    const uint32_t first = read_u32(options, 4);
    const uint32_t second = read_u32(options, 8);
    // Both values must be at most 15 and at least one non-zero: 0 and 3 pass, 0 and 0 or 16 and 1
    // do not.
    if (first > 15 || second >= 16 || (first == 0 && second == 0)) {
        return kCameraErrorFormat;
    }
    return kCameraErrorNotConnected;
}

int32_t sceCameraSetVideoSync(int32_t handle, const void* parameter) {
    // The size is compared first, so the reads at offsets 4 and 8 stay within a record of 16
    // bytes.
    if (handle < 1 || parameter == nullptr || read_u32(parameter, 0) != kVideoSyncSize ||
        read_u32(parameter, 4) > 1 || read_u64(parameter, 8) != 0) {
        return kCameraErrorParameter;
    }
    return opened();
}

int32_t sceCameraGetFrameData(int32_t handle, void* frame_data) {
    if (frame_data == nullptr) {
        return kCameraErrorParameter;
    }
    // Marks the frame as not captured before anything else is checked.
    const uint64_t none = ~uint64_t{0};
    std::memcpy(static_cast<uint8_t*>(frame_data) + kFrameDataStatusOffset, &none, sizeof(none));
    // These checks come after the write, so a bad handle or a size above 584 still leaves the 8
    // status bytes at offset 232 all ones.
    if (handle < 1 || read_u32(frame_data, 0) > kFrameDataMaxSize) {
        return kCameraErrorParameter;
    }
    const int32_t open = opened();
    return open != 0 ? open : kCameraErrorNotConnected;
}

int32_t sceCameraStop(int32_t handle) {
    if (handle < 1) {
        return kCameraErrorParameter;
    }
    const int32_t open = opened();
    return open != 0 ? open : kCameraErrorNotConnected;
}

void camera_reset_for_test() {
    std::lock_guard lock(g_camera_mutex);
    g_open_count = 0;
}
