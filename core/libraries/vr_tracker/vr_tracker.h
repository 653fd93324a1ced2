#pragma once
// The VR tracker answered without a headset: the initialisation request and its memory are
// checked as strictly as the platform would, the device table is kept, the time is answered
// and every tracking operation is refused.
#include <cstddef>
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::VrTracker {

// Registers the 39 exports, module "libSceVrTracker", in table order.
void RegisterLib(HleSymbolResolver* resolver);

struct Export {
    const char* name;
    const char* library;
    void* function;
};
size_t ExportCount();
const Export& ExportAt(size_t index);

uint32_t sceVrTrackerQueryMemory(const void* parameter, void* result);
uint32_t sceVrTrackerInit(const void* parameter);
uint32_t sceVrTrackerTerm();
uint32_t sceVrTrackerRegisterDevice(int32_t type, int32_t handle);
uint32_t sceVrTrackerRegisterDevice2(int32_t type, int32_t handle);
uint32_t sceVrTrackerRegisterDeviceInternal(int32_t type, int32_t handle, int32_t limit);
uint32_t sceVrTrackerUnregisterDevice(int32_t handle);
uint32_t sceVrTrackerGetTime(uint64_t* time);
uint32_t sceVrTrackerGpuSubmit(const void* parameter);
uint32_t sceVrTrackerGpuWait(const void* parameter);
uint32_t sceVrTrackerGpuWaitAndCpuProcess(const void* parameter);
uint32_t sceVrTrackerRecalibrate(const void* parameter);
uint32_t sceVrTrackerSetDurationUntilStatusNotTracking(int32_t type, uint32_t duration);

// Tests: the clock (microseconds) and the mapped-memory answer (null: the real ones), and a
// fresh state (not initialised, every device slot empty).
void SetClockForTest(uint64_t (*clock)());
void SetMappedRangeCheckForTest(bool (*mapped)(uint64_t address, uint64_t size));
void ResetForTest();

} // namespace Libraries::VrTracker
