#pragma once
// The libSceGnmDriver exports the game calls directly (System V calling convention), and the
// registration of the export table.
#include <cstddef>
#include <cstdint>

struct HleSymbolResolver;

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

struct ExportRecord {
    const char* nid;
    const char* name;
    const char* library;
    void* function;
};

// The export table in registration order.
const ExportRecord* export_table(size_t* count);

// Enters every record of the export table into the symbol registry, module "libSceGnmDriver",
// version 0.
void RegisterExports(HleSymbolResolver* resolver);

} // namespace Libraries::GnmDriver
