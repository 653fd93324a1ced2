/*
 * Answers the VR tracker calls from two pieces of state, an initialised flag and a table with one
 * device handle per type. The memory query and the initialisation request are decoded and checked
 * by the record functions, and the query works before initialisation. The device, time and
 * tracking calls return kNotInitialised until sceVrTrackerInit has succeeded, and again after
 * sceVrTrackerTerm. The export table is built from a single list that mixes the functions written
 * here with generated stubs, and RegisterLib walks that table.
 */
#include "core/libraries/vr_tracker/vr_tracker.h"

#include <array>
#include <cstring>
#include <span>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/nid.h"
#include "core/libraries/stub_natives.h"
#include "core/libraries/vr_tracker/vr_tracker_records.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/memory/guest_address_space.h"

namespace Libraries::VrTracker {

namespace {

constexpr std::string_view kLogClass = "Lib.VrTracker";
constexpr const char* kModule = "libSceVrTracker";
constexpr int kDeviceTypes = 4;
// What the first four bytes of a wait or recalibration record must hold.
constexpr int32_t kWellFormedRecord = 32;

bool g_initialised = false;
// Indexed by device type; -1 marks an empty slot.
std::array<int32_t, kDeviceTypes> g_devices = {-1, -1, -1, -1};
uint64_t (*g_clock)() = nullptr;
bool (*g_mapped)(uint64_t, uint64_t) = nullptr;

void log_line(GpuLogLevel level, const char* function, std::string_view message) {
    if (GpuLogFilter(kLogClass, level)) {
        GpuLogWrite(kLogClass, level, __FILE__, __LINE__, function, message);
    }
}

void called(const char* function) {
    log_line(GpuLogLevel::Debug, function, "called");
}

// Copies the bytes instead of casting the pointer, since a guest record need not be aligned for an
// int32_t.
int32_t read_i32(const void* record, size_t offset) {
    int32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(value));
    return value;
}

// Expands the export list with the implemented entries blanked out, so kNames holds just the stub
// names, in list order.
struct StubTable {
    static constexpr std::string_view kLogClass = "Lib.VrTracker";
    static constexpr auto kNames = std::to_array<const char*>({
#define VR_TRACKER_EXPORT(name, library)
#define VR_TRACKER_STUB_EXPORT(name, library) #name,
#include "core/libraries/vr_tracker/vr_tracker_exports.inc"
#undef VR_TRACKER_EXPORT
#undef VR_TRACKER_STUB_EXPORT
    });
};

// Built on the first call and constant afterwards. The size 39 has to equal the number of entries
// in the list: an extra entry would be written past the end, a lacking one would leave null
// pointers that ExportCount still counts.
const std::array<Export, 39>& exports() {
    static const std::array<Export, 39> table = [] {
        const auto& stubs = StubNatives<StubTable>::functions();
        size_t stub = 0;
        std::array<Export, 39> built{};
        size_t i = 0;
#define VR_TRACKER_EXPORT(name, library) built[i++] = {#name, library, reinterpret_cast<void*>(&name)};
// The n-th stub entry takes the n-th stub function, which relies on functions() keeping the order
// of kNames.
#define VR_TRACKER_STUB_EXPORT(name, library) built[i++] = {#name, library, stubs[stub++]};
#include "core/libraries/vr_tracker/vr_tracker_exports.inc"
#undef VR_TRACKER_EXPORT
#undef VR_TRACKER_STUB_EXPORT
        return built;
    }();
    return table;
}

} // namespace

uint32_t sceVrTrackerQueryMemory(const void* parameter, void* result) {
    called("sceVrTrackerQueryMemory");
    if (parameter == nullptr || result == nullptr) {
        return kInvalidArgument;
    }
    const auto* bytes = static_cast<const uint8_t*>(parameter);
    // The span has a fixed extent, so the caller's pointer must cover kQueryParamSize readable
    // bytes. The result is written only once the parameter has passed.
    const std::optional<QueryResult> answer = query_memory(std::span<const uint8_t, kQueryParamSize>{bytes, kQueryParamSize});
    if (!answer) {
        return kInvalidArgument;
    }
    write_query_result(*answer, std::span<uint8_t, kQueryResultSize>{static_cast<uint8_t*>(result), kQueryResultSize});
    return kOk;
}

uint32_t sceVrTrackerInit(const void* parameter) {
    called("sceVrTrackerInit");
    // Tested before the argument, so a second call answers kAlreadyInitialised even for a null
    // request.
    if (g_initialised) {
        return kAlreadyInitialised;
    }
    // A null request would otherwise be read: refused, nothing written.
    if (parameter == nullptr) {
        return kInvalidArgument;
    }
    const auto* bytes = static_cast<const uint8_t*>(parameter);
    const std::optional<std::array<Area, 3>> areas =
        init_areas(std::span<const uint8_t, kInitParamSize>{bytes, kInitParamSize});
    if (!areas) {
        return kInvalidArgument;
    }
    // Goes through garlic, onion and work in that order, asking the replacement check if a test
    // has set one and the guest address space otherwise.
    const Area* unmapped = first_unmapped(*areas, [](uint64_t address, uint64_t size) {
        return g_mapped != nullptr ? g_mapped(address, size) : is_guest_range_mapped(address, size);
    });
    // An area outside mapped memory trips the assertion rather than giving an error code, and the
    // message names the first such area.
    ASSERT_MSG(unmapped == nullptr, "Insufficient {} memory provided", unmapped->name);
    log_line(GpuLogLevel::Warning, "sceVrTrackerInit", "PSVR headsets are not supported yet");
    g_initialised = true;
    return kOk;
}

uint32_t sceVrTrackerTerm() {
    called("sceVrTrackerTerm");
    if (!g_initialised) {
        return kNotInitialised;
    }
    // Only the flag is cleared; the handles in g_devices stay.
    g_initialised = false;
    return kOk;
}

uint32_t sceVrTrackerRegisterDevice(int32_t type, int32_t handle) {
    log_line(GpuLogLevel::Trace, "sceVrTrackerRegisterDevice", "redirected to sceVrTrackerRegisterDeviceInternal");
    // The -1 stands for no particular limit here: the internal function refuses only limits of 5
    // and up.
    return sceVrTrackerRegisterDeviceInternal(type, handle, -1);
}

uint32_t sceVrTrackerRegisterDevice2(int32_t type, int32_t handle) {
    log_line(GpuLogLevel::Trace, "sceVrTrackerRegisterDevice2", "redirected to sceVrTrackerRegisterDeviceInternal");
    return sceVrTrackerRegisterDeviceInternal(type, handle, -1);
}

uint32_t sceVrTrackerRegisterDeviceInternal(int32_t type, int32_t handle, int32_t limit) {
    if (GpuLogFilter(kLogClass, GpuLogLevel::Warning)) {
        log_line(GpuLogLevel::Warning, "sceVrTrackerRegisterDeviceInternal",
                 fmt::format("(STUBBED) called, device_type = {}, handle = {}", type, handle));
    }
    if (!g_initialised) {
        return kNotInitialised;
    }
    if (type < 0 || type >= kDeviceTypes || limit >= 5) {
        return kInvalidArgument;
    }
    // One device per type: a second registration is refused until the first handle is
    // unregistered.
    if (g_devices[type] != -1) {
        return kDeviceRegistered;
    }
    g_devices[type] = handle;
    return kOk;
}

uint32_t sceVrTrackerUnregisterDevice(int32_t handle) {
    called("sceVrTrackerUnregisterDevice");
    if (!g_initialised) {
        return kNotInitialised;
    }
    // Refused before the search, because -1 would match an empty slot and be reported as a
    // success.
    if (handle < 0) {
        return kInvalidArgument;
    }
    // Frees the first slot with this handle and stops; a handle registered under two types takes
    // two calls.
    for (int32_t& slot : g_devices) {
        if (slot == handle) {
            slot = -1;
            return kOk;
        }
    }
    return kInvalidArgument;
}

uint32_t sceVrTrackerGetTime(uint64_t* time) {
    log_line(GpuLogLevel::Trace, "sceVrTrackerGetTime", "called");
    if (!g_initialised) {
        return kNotInitialised;
    }
    if (time == nullptr) {
        return kInvalidArgument;
    }
    *time = g_clock != nullptr ? g_clock() : duskrend_gpu_process_time();
    return kOk;
}

uint32_t sceVrTrackerGpuSubmit(const void* parameter) {
    write_stub_line(kLogClass, "sceVrTrackerGpuSubmit");
    // The parameter is not looked at: once initialised, every submission gets the same refusal.
    return g_initialised ? kInvalidArgument : kNotInitialised;
}

uint32_t sceVrTrackerGpuWait(const void* parameter) {
    write_stub_line(kLogClass, "sceVrTrackerGpuWait");
    if (!g_initialised) {
        return kNotInitialised;
    }
    if (parameter == nullptr) {
        return kInvalidArgument;
    }
    // A record starting with 32 is accepted as well formed but answered with kNotReady, as no work
    // was ever submitted.
    return read_i32(parameter, 0) == kWellFormedRecord ? kNotReady : kInvalidArgument;
}

uint32_t sceVrTrackerGpuWaitAndCpuProcess(const void* parameter) {
    write_stub_line(kLogClass, "sceVrTrackerGpuWaitAndCpuProcess");
    return g_initialised ? kNotReady : kNotInitialised;
}

uint32_t sceVrTrackerRecalibrate(const void* parameter) {
    write_stub_line(kLogClass, "sceVrTrackerRecalibrate");
    if (!g_initialised) {
        return kNotInitialised;
    }
    // The null test has to stand first, as it keeps read_i32 from touching a null record.
    if (parameter == nullptr || read_i32(parameter, 0) != kWellFormedRecord) {
        return kInvalidArgument;
    }
    const int32_t type = read_i32(parameter, 4);
    if (type < 0 || type >= kDeviceTypes) {
        return kInvalidArgument;
    }
    // Type 0 is answered with kNotTracking even when registered. For types 1 to 3 the slot
    // decides: type 2 with handle 7 gives kOk, an empty slot gives kNotTracking.
    if (type == 0) {
        return kNotTracking;
    }
    return g_devices[type] != -1 ? kOk : kNotTracking;
}

uint32_t sceVrTrackerSetDurationUntilStatusNotTracking(int32_t type, uint32_t duration) {
    write_stub_line(kLogClass, "sceVrTrackerSetDurationUntilStatusNotTracking");
    if (!g_initialised) {
        return kNotInitialised;
    }
    // The duration is not stored and has no effect on the answer.
    return type >= kDeviceTypes ? kInvalidArgument : kOk;
}

size_t ExportCount() {
    return exports().size();
}

// The index is not checked and must be below ExportCount().
const Export& ExportAt(size_t index) {
    return exports()[index];
}

void RegisterLib(HleSymbolResolver* resolver) {
    // Stubs are registered just like the implemented functions, each under the identifier computed
    // from its name.
    for (const Export& entry : exports()) {
        LibraryRegistrar(resolver, nid_for_export_name(entry.name).c_str(), entry.library, kModule, 0,
                         entry.function);
    }
}

void SetClockForTest(uint64_t (*clock)()) {
    g_clock = clock;
}

void SetMappedRangeCheckForTest(bool (*mapped)(uint64_t address, uint64_t size)) {
    g_mapped = mapped;
}

// Leaves the replaced clock and mapped-range check in place; a test restores those by setting them
// to null.
void ResetForTest() {
    g_initialised = false;
    g_devices = {-1, -1, -1, -1};
}

} // namespace Libraries::VrTracker
