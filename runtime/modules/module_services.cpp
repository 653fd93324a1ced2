/*
 * Serves the game's module calls for modules that already sit in one linked image: starting them,
 * looking up their exports and describing them for unwinding. set_linked_modules and
 * set_eboot_module fill the shared ModuleState first; the calls then work with offsets from
 * image_base. A started module is known by its handle, its index plus one, and symbols can be
 * looked up only after its running flag is set. The state's mutex guards the running flags, while
 * the counters are atomics.
 */
#include "runtime/modules/module_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/nid.h"
#include "runtime/binder/library_table.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "runtime/modules/module_state.h"

namespace {

constexpr int32_t kKernelNoObject = kKernelESRCH;
// Longer symbol names count as not found and are never turned into a NID.
constexpr size_t kMaxSymbolName = 512;
constexpr size_t kUnwindNameSize = 256;

using ModuleInit = int32_t (*)(uint64_t argument_size, const void* argument, void* start_param);

// The game's unwind-information record.
struct UnwindInfoRecord {
    uint64_t size;
    char name[kUnwindNameSize];
    uint64_t eh_frame_hdr;
    uint64_t eh_frame;
    uint64_t eh_frame_size;
    uint64_t text;
    uint64_t text_size;
};
static_assert(sizeof(UnwindInfoRecord) == kModuleUnwindInfoSize);

// Without a slash the whole path is the name; a trailing slash gives an empty one.
const char* module_name_of_path(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Subtracting after the first test avoids start + size, which could overflow. With start 0x1000
// and size 0x100, 0x10FF is inside and 0x1100 is not; size 0 contains nothing.
bool contains(uint64_t start, uint64_t size, uint64_t offset) {
    return offset >= start && offset - start < size;
}

// The included list expands to one row per MODULE_NATIVE line, pairing an import name with a
// function's address.
const LibraryTableRow kModuleNatives[] = {
#define MODULE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/modules/module_natives.inc"
#undef MODULE_NATIVE
};

} // namespace

// Never destroyed, so it outlasts static destructors at exit.
ModuleState& module_state() {
    static ModuleState* state = new ModuleState;
    return *state;
}

// Matches text ranges only, so an address in a module's data gives null. The eboot is kept apart
// from the modules array and is tried last.
const LinkedModule* module_by_text_address(const ModuleState& state, uint64_t address) {
    const uint64_t base = reinterpret_cast<uint64_t>(state.image_base);
    if (state.image_base == nullptr || address < base) {
        return nullptr;
    }
    const uint64_t offset = address - base;
    for (uint64_t i = 0; i < state.count; ++i) {
        const ModuleUnwind& unwind = state.modules[i].unwind;
        if (contains(unwind.text_offset, unwind.text_size, offset)) {
            return &state.modules[i];
        }
    }
    if (contains(state.eboot.unwind.text_offset, state.eboot.unwind.text_size, offset)) {
        return &state.eboot;
    }
    return nullptr;
}

// Keeps the pointers without copying, so the image and both arrays must outlive their use here.
// The modules array must be writable, because starting a module sets its running flag. No lock is
// taken.
void set_linked_modules(uint8_t* image_base, LinkedModule* modules, uint64_t count,
                        const ModuleExport* exports, uint64_t export_count) {
    ModuleState& state = module_state();
    state.image_base = image_base;
    state.modules = modules;
    state.count = count;
    state.exports = exports;
    state.export_count = export_count;
    set_statistics_printer(RuntimeStatisticsSource::LinkedModules, print_module_statistics);
}

// Returns state.count when no name matches; callers must test for that before indexing.
uint64_t module_index_by_name(const ModuleState& state, const char* name) {
    uint64_t index = 0;
    while (index < state.count && std::strcmp(state.modules[index].name, name) != 0) {
        ++index;
    }
    return index;
}

// Modules share one exports array, each owning export_count entries from first_export on. With
// first_export 10 and export_count 3, entries 10 to 12 are searched. 0 means not found.
uint64_t module_export_address(const ModuleState& state, const LinkedModule& module, const char* nid) {
    for (uint64_t i = 0; i < module.export_count; ++i) {
        const ModuleExport& entry = state.exports[module.first_export + i];
        if (std::strcmp(entry.name, nid) == 0) {
            return reinterpret_cast<uint64_t>(state.image_base) + entry.image_offset;
        }
    }
    return 0;
}

// Stores a copy. The eboot gets no handle, since handles count only the modules array.
void set_eboot_module(const LinkedModule& eboot) {
    module_state().eboot = eboot;
}

void print_module_statistics() {
    ModuleState& state = module_state();
    uint32_t deferred = 0;
    uint32_t running = 0;
    {
        // Held only while counting, so printing does not block threads that start modules.
        std::lock_guard lock(state.mutex);
        for (uint64_t i = 0; i < state.count; ++i) {
            deferred += (state.modules[i].flags & kModuleDeferred) != 0 ? 1 : 0;
            running += state.modules[i].running != 0 ? 1 : 0;
        }
    }
    std::printf("Runtime: modules linked=%llu (deferred=%u), running=%u, run-time starts=%u, "
                "dlsym=%u (%u not found)\n",
                static_cast<unsigned long long>(state.count), deferred, running,
                state.starts.load(std::memory_order_relaxed),
                state.lookups.load(std::memory_order_relaxed),
                state.failed_lookups.load(std::memory_order_relaxed));
}

namespace libkernel {

int32_t sceKernelLoadStartModule(const char* path, uint64_t argument_size, const void* argument,
                                 uint32_t flags, const void* options, int32_t* result) {
    if (path == nullptr) {
        return kKernelEFAULT;
    }
    if (flags != 0) {
        std::printf("Runtime: sceKernelLoadStartModule(%s) flags 0x%x unsupported\n", path, flags);
        return kKernelEINVAL;
    }
    ModuleState& state = module_state();
    const char* name = module_name_of_path(path);
    // Only the last path component matters, and nothing is read from disk: the module must already
    // be linked into the image.
    const uint64_t index = module_index_by_name(state, name);
    if (index == state.count) {
        return kKernelENOENT;
    }
    LinkedModule& module = state.modules[index];
    bool was_running = false;
    {
        // Two threads starting the same module run its initialiser once.
        std::lock_guard lock(state.mutex);
        was_running = module.running != 0;
        module.running = 1;
    }
    // The initialiser runs after the lock is released, so it can itself start modules or look up
    // symbols, which take the same mutex. Its return value goes to *result and does not affect the
    // handle; for a module already running, *result is left alone.
    if (!was_running) {
        std::printf("Runtime: starting module %s at image offset 0x%llx\n", module.name,
                    static_cast<unsigned long long>(module.init_offset));
        // Offset 0 stands for a module without a start parameter.
        void* start_param =
            module.start_param_offset != 0 ? state.image_base + module.start_param_offset : nullptr;
        const auto init = reinterpret_cast<ModuleInit>(state.image_base + module.init_offset);
        const int32_t started = init(argument_size, argument, start_param);
        std::printf("Runtime: module %s start returned %d\n", module.name, started);
        state.starts.fetch_add(1, std::memory_order_relaxed);
        if (result != nullptr) {
            *result = started;
        }
    }
    // The first module gets handle 1, which keeps 0 free as an invalid handle; sceKernelDlsym
    // subtracts the 1 again.
    const int32_t handle = static_cast<int32_t>(index + 1);
    if (verbose_enabled()) {
        std::printf("Runtime: sceKernelLoadStartModule(%s) -> 0x%x\n", path,
                    static_cast<uint32_t>(handle));
    }
    return handle;
}

int32_t sceKernelDlsym(int32_t handle, const char* symbol, uint64_t* address) {
    if (symbol == nullptr || address == nullptr) {
        return kKernelEFAULT;
    }
    ModuleState& state = module_state();
    if (handle <= 0 || static_cast<uint64_t>(handle) > state.count) {
        return kKernelNoObject;
    }
    const LinkedModule& module = state.modules[handle - 1];
    {
        // A linked module that has not been started is treated like an unknown handle. This return
        // and the ones above leave *address untouched and count no lookup.
        std::lock_guard lock(state.mutex);
        if (module.running == 0) {
            return kKernelNoObject;
        }
    }
    state.lookups.fetch_add(1, std::memory_order_relaxed);
    // One more than the limit is enough to tell a name of 512 characters from a longer one without
    // scanning the rest.
    const size_t length = strnlen(symbol, kMaxSymbolName + 1);
    if (length <= kMaxSymbolName) {
        // Exports are listed by NID, so the plain symbol name is converted before the search.
        const std::string nid = nid_from_symbol_name(std::string_view(symbol, length));
        if (const uint64_t found = module_export_address(state, module, nid.c_str()); found != 0) {
            *address = found;
            return 0;
        }
    }
    state.failed_lookups.fetch_add(1, std::memory_order_relaxed);
    if (verbose_enabled()) {
        std::printf("Runtime: sceKernelDlsym(%s, %s) not found\n", module.name, symbol);
    }
    *address = 0;
    return kKernelNoObject;
}

int32_t sceKernelGetModuleInfoForUnwind(uint64_t address, uint32_t flags, void* info) {
    auto* record = static_cast<UnwindInfoRecord*>(info);
    // This case comes before the null check: the record is cleared if there is one, and a null
    // record still gives EINVAL.
    if (flags >= 3) {
        if (record != nullptr) {
            std::memset(record, 0, sizeof(*record));
        }
        return kKernelEINVAL;
    }
    if (record == nullptr) {
        return kKernelEFAULT;
    }
    // The caller states its buffer size in the record, so this must pass before anything larger
    // than that field is written.
    if (record->size < kModuleUnwindInfoSize) {
        return kKernelEINVAL;
    }
    const ModuleState& state = module_state();
    const uint64_t base = reinterpret_cast<uint64_t>(state.image_base);
    if (state.image_base == nullptr || address < base) {
        return kKernelNoObject;
    }
    const uint64_t offset = address - base;
    const LinkedModule* module = nullptr;
    // The eboot is taken to start at image offset 0. Unlike module_by_text_address, this matches
    // the whole module, so data addresses are found too.
    if (offset < state.eboot.size) {
        module = &state.eboot;
    } else {
        for (uint64_t i = 0; i < state.count && module == nullptr; ++i) {
            if (contains(state.modules[i].image_offset, state.modules[i].size, offset)) {
                module = &state.modules[i];
            }
        }
    }
    if (module == nullptr) {
        return kKernelNoObject;
    }
    // Wipes the caller's size as well, hence the store after it.
    std::memset(record, 0, sizeof(*record));
    record->size = kModuleUnwindInfoSize;
    // The precision stops the read at the end of module->name even without a terminator, and
    // snprintf cuts the copy to 255 characters plus the terminator.
    std::snprintf(record->name, sizeof(record->name), "%.*s",
                  static_cast<int>(sizeof(module->name)), module->name);
    const ModuleUnwind& unwind = module->unwind;
    // Without an eh_frame_hdr the three fields stay 0; adding base to a zero offset would pass off
    // the image start as a table.
    if (unwind.eh_frame_hdr_offset != 0) {
        record->eh_frame_hdr = base + unwind.eh_frame_hdr_offset;
        record->eh_frame = base + unwind.eh_frame_offset;
        record->eh_frame_size = unwind.eh_frame_size;
    }
    record->text = base + unwind.text_offset;
    record->text_size = unwind.text_size;
    return 0;
}

} // namespace libkernel

void* lookup_module_natives(const char* import_name) {
    return find_in_library_table(kModuleNatives, std::size(kModuleNatives), import_name);
}

// Drops the borrowed pointers without freeing them. The statistics printer stays registered and
// would report zero modules.
void module_services_reset_for_test() {
    ModuleState& state = module_state();
    state.image_base = nullptr;
    state.modules = nullptr;
    state.count = 0;
    state.exports = nullptr;
    state.export_count = 0;
    state.eboot = {};
    state.starts = 0;
    state.lookups = 0;
    state.failed_lookups = 0;
    state.cxa_throw = 0;
}
