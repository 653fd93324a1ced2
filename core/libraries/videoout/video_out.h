#pragma once
// libSceVideoOut as the game calls it (System V convention, the host's): argument checks, log
// lines and the forwarding to the process-wide VideoOut driver; and its registration.
#include <cstdint>

#include "core/libraries/videoout/driver.h"

struct HleSymbolResolver;
struct GpuGameInfo;
namespace AmdGpu {
class Liverpool;
}
namespace Libraries::Kernel {
struct GuestEventRecord;
}

namespace Libraries::VideoOut {

using Kernel::GuestEventRecord;

// Creates the process-wide driver at the internal size (DUSKREND_INTERNAL_WIDTH and _HEIGHT,
// else the render size; read once), replacing an earlier one, and registers the 30 exports.
// The driver is never destroyed at exit: its threads run to the end.
void RegisterLib(HleSymbolResolver* resolver, FramePresenter& presenter,
                 AmdGpu::Liverpool* command_processor,
                 const VblankSources* vblank = &ProcessVblankSources());
// The process-wide driver; null before RegisterLib.
VideoOutDriver* Driver();
// Stands in for the game's per-flip patches that every ordinary flip runs first; null restores
// them.
void SetFlipHookForTesting(void (*hook)());

// The game's PSF attribute word; stops when the game information was never filled.
uint32_t GetPSFAttributes(const GpuGameInfo& info);
// Bit 29 of the attribute word: the game supports HDR output.
inline constexpr uint32_t kPsfAttributeHdr = 0x20000000;
// Bit 7 of the device capability word: HDR (BT.2020 PQ) output.
inline constexpr uint64_t kCapabilityHdr = 0x80;

int32_t sceVideoOutOpen(int32_t user_id, int32_t bus_type, int32_t index, const void* parameter);
int32_t sceVideoOutClose(int32_t handle);
int32_t sceVideoOutRegisterBuffers(int32_t handle, int32_t start_index,
                                   const uint64_t* addresses, int32_t buffer_num,
                                   const BufferAttribute* attribute);
int32_t sceVideoOutUnregisterBuffers(int32_t handle, int32_t group_index);
int32_t ChangeGroupAttribute(int32_t handle, int32_t group_index,
                             const BufferAttribute* attribute);
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, uint32_t pixel_format,
                                   uint32_t tiling_mode, uint32_t aspect_ratio, uint32_t width,
                                   uint32_t height, uint32_t pitch_in_pixel);
int32_t sceVideoOutGetResolutionStatus(int32_t handle, ResolutionStatus* status);
int32_t sceVideoOutGetDeviceCapabilityInfo_(int32_t handle, uint64_t* capability);
int32_t sceVideoOutConfigureOutputMode_(int32_t handle, uint32_t reserved, const void* mode,
                                        const void* options);
void sceVideoOutModeSetAny_(void* mode, uint32_t size);
int32_t sceVideoOutColorSettingsSetGamma_(float* settings, float gamma);
int32_t sceVideoOutAdjustColor_(int32_t handle, const float* settings);
int32_t sceVideoOutSetWindowModeMargins(int32_t handle, int32_t top, int32_t bottom);

int32_t sceVideoOutSubmitFlip(int32_t handle, int32_t index, int32_t flip_mode,
                              int64_t flip_arg);
// Not an export: GnmDriver calls it when the game submits command buffers with a flip.
int32_t sceVideoOutSubmitEopFlip(int32_t handle, uint32_t index, uint32_t flip_mode,
                                 int64_t flip_arg, void** unused);
int32_t sceVideoOutGetBufferLabelAddress(int32_t handle, uintptr_t* label_address);
int32_t sceVideoOutIsFlipPending(int32_t handle);
int32_t sceVideoOutSetFlipRate(int32_t handle, int32_t rate);
int32_t sceVideoOutGetFlipStatus(int32_t handle, FlipStatus* status);
int32_t sceVideoOutGetVblankStatus(int32_t handle, VblankStatus* status);
int32_t sceVideoOutWaitVblank(int32_t handle);

int32_t sceVideoOutAddFlipEvent(int64_t queue_handle, int32_t handle, void* udata);
int32_t sceVideoOutAddVblankEvent(int64_t queue_handle, int32_t handle, void* udata);
int32_t RemoveFlipEvent(int64_t queue_handle, int32_t handle);
int32_t RemoveVblankEvent(int64_t queue_handle, int32_t handle);
int32_t VideoOutEventId(const GuestEventRecord* event);
int32_t VideoOutEventData(const GuestEventRecord* event, int64_t* data);
int32_t VideoOutEventCount(const GuestEventRecord* event);

} // namespace Libraries::VideoOut
