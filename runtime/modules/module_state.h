#pragma once
// The state shared by the files of the module services; set once at start-up, before any guest
// code runs.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/loader/boot_image.h"

struct ModuleState {
    uint8_t* image_base = nullptr;
    LinkedModule* modules = nullptr;
    uint64_t count = 0;
    const ModuleExport* exports = nullptr; // each module's run starts at its first_export
    uint64_t export_count = 0;
    LinkedModule eboot = {};
    std::mutex mutex; // guards the running marks
    std::atomic<uint32_t> starts{0};
    std::atomic<uint32_t> lookups{0};
    std::atomic<uint32_t> failed_lookups{0};
    uint64_t cxa_throw = 0;
};

// Leaked on purpose: guest threads may still use it while the process exits.
ModuleState& module_state();

// The module whose text range holds the image address, modules in table order and then the
// main executable; null when none does.
const LinkedModule* module_by_text_address(const ModuleState& state, uint64_t address);

// The index of the module with the name in the table; state.count when none has it.
uint64_t module_index_by_name(const ModuleState& state, const char* name);

// The image address of the module's export with the NID; 0 when it has none.
uint64_t module_export_address(const ModuleState& state, const LinkedModule& module, const char* nid);
