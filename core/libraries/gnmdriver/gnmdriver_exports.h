#pragma once
// The libSceGnmDriver exports the game calls directly (System V calling convention), and the
// registration of the export table.
#include <cstddef>
#include <cstdint>

struct HleSymbolResolver;

namespace Libraries::Kernel {
struct GuestEventRecord;
}

namespace Platform {
enum class InterruptId : uint32_t;
}

namespace Libraries::GnmDriver {

// Default state packets: each writes into the game's command buffer `cmdbuf` of `size` dwords and
// returns the dwords it covers, or 0 with nothing written when the size is refused.
uint32_t sceGnmDrawInitDefaultHardwareState(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitDefaultHardwareState175(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitDefaultHardwareState200(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDispatchInitDefaultHardwareState(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitToDefaultContextState(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitToDefaultContextState400(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitToDefaultContextStateInternalCommand(uint32_t* cmdbuf, uint32_t size);
uint32_t sceGnmDrawInitToDefaultContextStateInternalSize();

// GPU events of the game's kernel event queues. The add and delete answer 0x80020009 for a
// handle that names no queue; the add answers 0x80020016 for an id above 64.
int32_t sceGnmAddEqEvent(int64_t handle, uint64_t id, void* udata);
int32_t sceGnmDeleteEqEvent(int64_t handle, uint64_t id);
// The record's data word: the event id for a GPU event; 0 for a null record.
uint64_t sceGnmGetEqEventType(const Libraries::Kernel::GuestEventRecord* event);
// Its argument is ignored.
uint64_t sceGnmGetEqTimeStamp(uint64_t);

// Markers, waits and VGT control: each writes its block into `cmd` of exactly `size` dwords and
// returns 0, or -1 with nothing written.
int32_t sceGnmInsertPushMarker(uint32_t* cmd, uint32_t size, const char* text);
int32_t sceGnmInsertSetMarker(uint32_t* cmd, uint32_t size, const char* text);
// The colour lies at byte 17 + the text's length.
int32_t sceGnmInsertPushColorMarker(uint32_t* cmd, uint32_t size, const char* text, uint32_t color);
int32_t sceGnmInsertPopMarker(uint32_t* cmd, uint32_t size);
int32_t sceGnmInsertDingDongMarker(uint32_t* cmd, uint32_t size);
// Below 0x10000 the address is a register offset, else a memory address.
int32_t sceGnmComputeWaitOnAddress(uint32_t* cmd, uint32_t size, uint64_t address, uint32_t mask,
                                   uint32_t compare_function, uint32_t reference);
int32_t sceGnmSetVgtControl(uint32_t* cmd, uint32_t size, uint32_t primitive_group_size_minus_one,
                            uint32_t partial_vs_wave_mode, uint32_t wd_switch_only_on_eop_mode);
int32_t sceGnmResetVgtControl(uint32_t* cmd, uint32_t size);
// Always 0x7F0000000.
uint64_t sceGnmGetTheTessellationFactorRingBufferBaseAddress();
// 3 when either pointer is null; else stores the handle 1 and returns 0.
int32_t sceGnmCreateWorkloadStream(void* name, uint32_t* workload_stream);
// A stub: logs and returns 0.
int32_t sceGnmComputeWaitSemaphore();

// Takes its CU mask (second argument) as the physical one; logs it at info level.
uint32_t sceGnmLogicalCuMaskToPhysicalCuMask(uint64_t, uint32_t logical_cu_mask);
// 0 for a workload handle of 1 to 0x0FFFFFFFFFFFFFFF, 2 for any other.
int32_t sceGnmEndWorkload(uint64_t workload);

struct ExportRecord {
    const char* nid;
    const char* name; // null for an export without a symbol name
    const char* library;
    void* function;
};

// The export table in registration order: 254 records, 251 functions.
const ExportRecord* export_table(size_t* count);

// Enters every record of the export table into the symbol registry, module "libSceGnmDriver",
// version 0.
void RegisterExports(HleSymbolResolver* resolver);

// The module's registration, once, from the GPU start: creates the command processor and the
// presenter, reads the game's SDK version, reserves the command-buffer copy space when
// DUSKREND_COPY_GPU_BUFFERS is on, registers OnGpuIdle and enters the export table.
void RegisterLib(HleSymbolResolver* resolver);

// The GpuIdle handler: clears `retire_pending` under `retire_mutex` and wakes every waiter.
void OnGpuIdle(Platform::InterruptId);

} // namespace Libraries::GnmDriver
