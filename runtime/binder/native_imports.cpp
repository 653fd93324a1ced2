/*
 * Resolves an import name ("NID#library") to a host address. The name is folded first; a data
 * import is then looked up in the data map alone, while any other import tries the fixed map, each
 * library lookup in table order and last the symbol registry. Both maps are built together on the
 * first resolution and only read afterwards. The hint function shares the folding but asks the NID
 * name table for a symbol name instead of an address.
 */
#include "runtime/binder/native_imports.h"

#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "runtime/binder/nid_name_table.h"
#include "runtime/crt/exit_handlers.h"
#include "runtime/crt/memory_natives.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/crt/static_guards.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/sync/event_flag.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"
#include "runtime/kernel/threads/module_tls.h"
#include "runtime/kernel/threads/thread_exports.h"
#include "runtime/modules/module_services.h"
#include "runtime/services/ajm/ajm.h"
#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/camera_audio3d/camera_audio3d_lookup.h"
#include "runtime/services/json/json_exports.h"
#include "runtime/services/rtc/rtc_exports.h"
#include "runtime/services/app_content.h"
#include "runtime/services/offline_net.h"
#include "runtime/services/offline_np.h"
#include "runtime/services/pad/pad.h"
#include "runtime/services/save_data/save_data.h"
#include "runtime/services/service_lookup.h"

namespace {

constexpr char kPosixSuffix[] = "#libScePosix";
// sizeof also counts the terminating NUL, which must not take part in the suffix comparison: 13 -
// 1 = 12 characters.
constexpr size_t kPosixSuffixLength = sizeof(kPosixSuffix) - 1;
// A folded name takes at most 100 + 10 characters of "#libkernel" + 1 NUL = 111 bytes, which fits
// the callers' 128-byte buffers. Raising this limit means checking those buffers too.
constexpr size_t kMaxFoldedPart = 100;
constexpr char kHintUnknown[] = "name not resolved; see analysis.json import_name_hints";

// Used for functions and for data alike: `function` holds the address of an object in the data
// rows. `symbol` and `library` only serve to build the map key.
struct NamedNative {
    const char* symbol;
    const char* library;
    void* function;
};

template <typename F>
void* native_address(F* function) {
    return reinterpret_cast<void*>(function);
}
// The template cannot deduce F from a plain nullptr, so a fixed row without a native needs this
// overload.
[[maybe_unused]] void* native_address(std::nullptr_t) {
    return nullptr;
}

const NamedNative kFixedNatives[] = {
#define FIXED_NATIVE(symbol, library, function) {symbol, library, native_address(function)},
#include "runtime/binder/fixed_natives.inc"
#undef FIXED_NATIVE
};

// The order decides which module serves a name that two of them know: the first one. Modules
// not built yet keep their place with a null lookup; a module fills its slot with its lookup
// and adds its symbol names to nid_symbols.inc.
constexpr LibraryLookupEntry kLibraryLookups[] = {
    {"mutexes and condition variables", lookup_mutex_cond_natives},
    {"threads, thread attributes and thread-local storage", lookup_thread_natives},
    {"app content and system modules", lookup_app_content_natives},
    {"gettimeofday", lookup_gettimeofday},
    {"semaphores", lookup_semaphore_natives},
    {"event flags", lookup_event_flag_natives},
    {"read-write locks", lookup_rwlock_natives},
    {"direct and flexible memory", lookup_memory_natives},
    {"clocks, sleep, sysctl and process services", lookup_process_natives},
    {"system, user and other service libraries", lookup_service_natives},
    {"network, web-request and companion services", lookup_net_natives},
    {"NP services, dialogs, voice and XML", lookup_np_natives},
    {"camera and Audio3d", lookup_camera_audio3d_natives},
    {"Ajm", lookup_ajm_natives},
    {"AudioOut", lookup_audio_out_natives},
    {"pad", lookup_pad_natives},
    {"RTC", lookup_rtc_natives},
    {"JSON", lookup_json_natives},
    {"fibers", lookup_fiber_natives},
    {"save data", lookup_save_data_natives},
    {"files", lookup_file_natives},
    {"module services", lookup_module_natives},
};

// is_transparent here together with std::equal_to<> lets find() take a string_view, so a lookup
// builds no temporary std::string.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using NativeMap = std::unordered_map<std::string, void*, StringHash, std::equal_to<>>;

struct NativeMaps {
    NativeMap fixed;
    NativeMap data;
};

// The fixed and data natives by full import name, built once. The first entry of a name wins,
// as in the ordered comparison; an entry whose module is missing answers null, so the search
// goes on to the library lookups.
const NativeMaps& native_maps() {
    // A function-local static is initialised once even when several threads resolve their first
    // import together, and the finished maps need no lock.
    static const NativeMaps maps = [] {
        NativeMaps m;
        for (const NamedNative& native : kFixedNatives) {
            // A null function is stored as well, so it keeps its name and a later row of the same
            // name does not replace it.
            m.fixed.emplace(nid_import_name(native.symbol, native.library), native.function);
        }
        // These addresses come from calls, so the rows are made at run time; the const_casts are
        // there because the void* field cannot hold a pointer to const.
        const NamedNative data[] = {
            {"__stack_chk_guard", "libkernel", guest_stack_canary_address()},
            {"Need_sceLibcInternal", "libSceLibcInternal",
             const_cast<uint64_t*>(guest_need_libc_internal_address())},
            {"__progname", "libkernel", const_cast<const char**>(guest_progname_address())},
        };
        for (const NamedNative& native : data) {
            m.data.emplace(nid_import_name(native.symbol, native.library), native.function);
        }
        return m;
    }();
    return maps;
}

// Null means either that the name is absent or that its entry is null; callers treat both as not
// found.
void* find_native(const NativeMap& map, const char* name) {
    const auto it = map.find(std::string_view(name));
    return it == map.end() ? nullptr : it->second;
}

} // namespace

const LibraryLookupEntry* library_lookups(size_t* count) {
    *count = std::size(kLibraryLookups);
    return kLibraryLookups;
}

const char* fold_posix_import_name(const char* import_name, char* buffer) {
    const size_t length = std::strlen(import_name);
    // The length test comes first, since for a shorter name the pointer passed to memcmp would lie
    // before the start of the text.
    if (length < kPosixSuffixLength ||
        std::memcmp(import_name + length - kPosixSuffixLength, kPosixSuffix, kPosixSuffixLength) != 0) {
        return import_name;
    }
    // "abc#libScePosix" has length 15, so part is 3 and the result is "abc#libkernel".
    const size_t part = length - kPosixSuffixLength;
    if (part > kMaxFoldedPart) {
        return import_name;
    }
    std::memcpy(buffer, import_name, part);
    // sizeof includes the NUL, so this copy also terminates the buffer.
    std::memcpy(buffer + part, "#libkernel", sizeof("#libkernel"));
    return buffer;
}

void* resolve_native_import(const char* import_name, bool is_data) {
    if ((runtime_capabilities() & 1) == 0) {
        return nullptr;
    }
    char folded[128];
    const char* name = fold_posix_import_name(import_name, folded);
    const NativeMaps& maps = native_maps();
    // A data import ends here even when nothing matches; going on to the lookups below could hand
    // the game a function's address where it expects an object.
    if (is_data) {
        return find_native(maps.data, name);
    }
    if (void* native = find_native(maps.fixed, name)) {
        return native;
    }
    // The first non-null answer ends the search, so moving an entry in the table can change which
    // module serves a shared name.
    for (const LibraryLookupEntry& entry : kLibraryLookups) {
        if (entry.lookup != nullptr) {
            if (void* native = entry.lookup(name)) {
                return native;
            }
        }
    }
    return hle_registry_lookup(name);
}

// The result never points into the local buffer: it is either text from the NID table or the fixed
// hint, and both outlive the call.
const char* import_name_hint(const char* import_name) {
    char folded[128];
    const char* symbol = nid_table_symbol_name(fold_posix_import_name(import_name, folded));
    return symbol != nullptr ? symbol : kHintUnknown;
}
