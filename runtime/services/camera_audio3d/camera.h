#pragma once
// The camera library with no camera attached: opens are counted, everything that needs the
// device says so.
#include <cstdint>

inline constexpr int32_t kCameraErrorParameter = static_cast<int32_t>(0x802E0000);
inline constexpr int32_t kCameraErrorNotOpen = static_cast<int32_t>(0x802E0004);
inline constexpr int32_t kCameraErrorFormat = static_cast<int32_t>(0x802E0007);
inline constexpr int32_t kCameraErrorNotConnected = static_cast<int32_t>(0x802E0010);

// Guest natives. Records are the game's: read at their fixed offsets.
int32_t sceCameraOpen(int32_t user_id, int32_t type, int32_t index, const void* parameter);
int32_t sceCameraClose(int32_t handle);
int32_t sceCameraSetConfig(int32_t handle, const void* configuration);
int32_t sceCameraStart(int32_t handle, const void* options);
int32_t sceCameraSetVideoSync(int32_t handle, const void* parameter);
int32_t sceCameraGetFrameData(int32_t handle, void* frame_data);
int32_t sceCameraStop(int32_t handle);

// Tests: no open outstanding.
void camera_reset_for_test();
