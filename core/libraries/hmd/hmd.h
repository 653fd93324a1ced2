#pragma once
// The head-mounted-display libraries answered without a headset: initialisation succeeds
// with a warning, the one device handle opens and closes, the queries give fixed answers or
// refusals, and every other export writes the stub line and answers 0.
#include <cstddef>
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::Hmd {

inline constexpr uint32_t kHandle = 0x0F000000;
inline constexpr uint32_t kErrorAlreadyInitialised = 0x81110001;
inline constexpr uint32_t kErrorNotInitialised = 0x81110002;
inline constexpr uint32_t kErrorInvalidHandle = 0x81110003;
inline constexpr uint32_t kErrorNotAvailable = 0x81110004;
inline constexpr uint32_t kErrorAlreadyOpen = 0x81110006;
inline constexpr uint32_t kErrorNullArgument = 0x81110008;
inline constexpr uint32_t kErrorInvalidArgument = 0x81110009;
// From this SDK version on, the eye-offset, by-handle and field-of-view queries refuse.
inline constexpr uint32_t kRefusingSdkVersion = 0x04500000;

// Registers the HMD library, then its distortion set, then its reprojection set.
void RegisterLib(HleSymbolResolver* resolver);
void RegisterDistortionLib(HleSymbolResolver* resolver);
void RegisterReprojectionLib(HleSymbolResolver* resolver);

struct Export {
    const char* name;  // null for an export known only by its NID
    const char* nid;
    const char* library;
    void* function;
};
size_t ExportCount();
const Export& ExportAt(size_t index);

struct EyeOffset {
    float offset_x;
    float offset_y;
    int32_t reserved;
};
struct DeviceInformation {
    int32_t status;
    int32_t user;
    uint8_t reserved[24];
};

uint32_t sceHmdInitialize(const void* parameter);
uint32_t sceHmdInitialize315(const void* parameter);
uint32_t sceHmdOpen(int32_t user, int32_t type, int32_t index, const void* parameter);
uint32_t sceHmdClose(uint32_t handle);
uint32_t sceHmdTerminate();
uint32_t sceHmdGet2DEyeOffset(uint32_t handle, EyeOffset* left, EyeOffset* right);
uint32_t sceHmdGetDeviceInformation(DeviceInformation* information);
uint32_t sceHmdGetDeviceInformationByHandle(uint32_t handle, DeviceInformation* information);
uint32_t sceHmdGetFieldOfView(uint32_t handle, void* field_of_view);
uint32_t sceHmdGetAssyError(void* error);
uint32_t sceHmdGetInertialSensorData(uint32_t handle, void* data, int32_t count);
uint32_t Func_69383B2B4E3AEABF(uint32_t handle, void* data, int32_t count);
uint32_t sceHmdInternalGetDeviceStatus(int32_t* status);
uint32_t sceHmdInternalMmapIsConnect();
uint32_t sceHmdDistortionInitialize(void* parameter);
uint32_t sceHmdReprojectionQueryGarlicBuffAlign();
uint32_t sceHmdReprojectionQueryGarlicBuffSize();
uint32_t sceHmdReprojectionQueryOnionBuffAlign();
uint32_t sceHmdReprojectionQueryOnionBuffSize();

// Used by sceHmdTerminate: clears the distortion set's flag, or answers not initialised.
uint32_t TerminateDistortion();

// Tests: everything as at start (not initialised, nothing open).
void ResetForTest();

} // namespace Libraries::Hmd

namespace Libraries::HmdSetupDialog {

inline constexpr uint32_t kErrorNullArgument = 0x80B8000D;
inline constexpr int32_t kStatusFinished = 3;

// The 7 exports of library and module "libSceHmdSetupDialog".
void RegisterLib(HleSymbolResolver* resolver);

uint32_t sceHmdSetupDialogGetResult(int32_t* result);
int32_t sceHmdSetupDialogUpdateStatus();
int32_t sceHmdSetupDialogGetStatus();

} // namespace Libraries::HmdSetupDialog
