/*
 * Answers the headset library from a few static variables, which queries such as the eye offset
 * check before giving a fixed value or an error. A game initialises, opens the one handle, queries
 * and closes; terminating clears the initialised flags. The export list hmd_exports.inc is
 * expanded twice, once for stub names and once for table entries, and both passes must keep the
 * same order. entries() builds the table, exports_with_nids() fills in the NIDs, and
 * register_set() hands the rows of one set to the resolver.
 */
#include "core/libraries/hmd/hmd.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/gpu_log.h"
#include "common/nid.h"
#include "core/libraries/stub_natives.h"
#include "runtime/gpu_services/gpu_services.h"

namespace Libraries::Hmd {

namespace {

constexpr std::string_view kLogClass = "Lib.Hmd";
constexpr const char* kModule = "libSceHmd";

bool g_initialised = false;
bool g_open = false;
int32_t g_open_user = -1;
bool g_distortion_initialised = false;

void log_line(GpuLogLevel level, const char* function, std::string_view message) {
    if (GpuLogFilter(kLogClass, level)) {
        GpuLogWrite(kLogClass, level, __FILE__, __LINE__, function, message);
    }
}

void called(const char* function) {
    log_line(GpuLogLevel::Debug, function, "called");
}

// With nothing open the expected handle is 0, not an error value. A caller that passes 0 before
// sceHmdOpen therefore gets past the handle checks, while kHandle is refused until the device is
// open.
uint32_t current_handle() {
    return g_open ? kHandle : 0;
}

// The game's SDK version, read when a query runs: the library registers before the start-up
// has read the boot image.
bool sdk_refuses() {
    uint32_t version = 0;
    duskrend_gpu_sdk_version(&version);
    return version >= kRefusingSdkVersion;
}

uint32_t initialise(const char* function, const void* parameter, bool with_distortion) {
    if (g_initialised) {
        return kErrorAlreadyInitialised;
    }
    if (parameter == nullptr) {
        return kErrorNullArgument;
    }
    log_line(GpuLogLevel::Warning, function, "PSVR headsets are not supported yet");
    void* distortion = nullptr;
    // The first pointer-sized bytes of the parameter block are read as the distortion argument, so
    // the block must be at least that long. Copying them asks nothing of its alignment.
    std::memcpy(&distortion, parameter, sizeof(distortion));
    // Only sceHmdInitialize passes true; sceHmdInitialize315 reads the pointer but leaves the
    // distortion flag alone.
    if (with_distortion && distortion != nullptr) {
        sceHmdDistortionInitialize(distortion);
    }
    g_initialised = true;
    return 0;
}

// No path returns sensor data: an initialised library with the right handle still answers
// kErrorNotAvailable, or kErrorInvalidHandle from the refusing SDK version on.
uint32_t inertial_data(const char* function, uint32_t handle) {
    write_stub_line(kLogClass, function);
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    if (handle != current_handle()) {
        return kErrorInvalidHandle;
    }
    return sdk_refuses() ? kErrorInvalidHandle : kErrorNotAvailable;
}

void fill_information(DeviceInformation* information) {
    information->status = 2;
    // This is -1 while nothing is open, since sceHmdClose and the start value both use it.
    information->user = g_open_user;
    std::memset(information->reserved, 0, sizeof(information->reserved));
}

// Exports known only by their NIDs.
uint32_t answer_zero() {
    return 0;
}
uint32_t distortion_answer_400() {
    return 0x400;
}
uint32_t distortion_answer_20000() {
    return 0x20000;
}
uint32_t distortion_refuse() {
    return kErrorInvalidArgument;
}

struct StubTable {
    static constexpr std::string_view kLogClass = "Lib.Hmd";
    // Here the list is expanded with only the stub macro producing text, which leaves the stub
    // names in list order, duplicates included.
    static constexpr auto kNames = std::to_array<const char*>({
#define HMD_EXPORT(name, library)
#define HMD_NID_EXPORT(nid, library, native)
#define HMD_STUB_EXPORT(name, library) #name,
#include "core/libraries/hmd/hmd_exports.inc"
#undef HMD_EXPORT
#undef HMD_NID_EXPORT
#undef HMD_STUB_EXPORT
    });
};

// The set an export belongs to, for the three registration functions.
enum class Set { Hmd, Distortion, Reprojection };

struct Entry {
    Export exported;
    Set set;
};

// The index is the row's position in hmd_exports.inc: 136 is the last HMD row, 137 to 152 are
// distortion, 153 and up reprojection. Adding or removing a row there moves these bounds.
Set set_of(size_t index) {
    // Table order: 137 of the HMD library, 16 of the distortion set, 35 of the reprojection set.
    return index < 137 ? Set::Hmd : index < 153 ? Set::Distortion : Set::Reprojection;
}

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        const auto& stubs = StubNatives<StubTable>::functions();
        std::map<std::string, void*> stub_of_name;
        size_t stub = 0;
        std::vector<Entry> built;
        const auto add = [&](const char* name, const char* nid, const char* library, void* function) {
            built.push_back({{name, nid, library, function}, set_of(built.size())});
        };
        const auto stub_for = [&](const char* name) {
            // The counter advances for a repeated name too, because kNames holds it twice;
            // skipping it would pair later names with the wrong stubs. emplace keeps the first
            // function stored for a name, so the second row reuses it.
            void* next = stubs[stub++];
            // A name listed twice is one native registered under both libraries.
            return stub_of_name.emplace(name, next).first->second;
        };
#define HMD_EXPORT(name, library) add(#name, nullptr, library, reinterpret_cast<void*>(&name));
#define HMD_NID_EXPORT(nid, library, native) add(nullptr, nid, library, reinterpret_cast<void*>(&native));
#define HMD_STUB_EXPORT(name, library) add(#name, nullptr, library, stub_for(#name));
#include "core/libraries/hmd/hmd_exports.inc"
#undef HMD_EXPORT
#undef HMD_NID_EXPORT
#undef HMD_STUB_EXPORT
        return built;
    }();
    return table;
}

std::vector<Export>& exports_with_nids() {
    static std::vector<Export> table = [] {
        std::vector<Export> built;
        // The Export rows keep raw pointers into these strings, so the vector is static to outlive
        // the lambda. Reserving the full size first matters: a reallocation would move the
        // strings, and short ones usually hold their text inside the object, which would leave
        // earlier c_str() pointers dangling.
        static std::vector<std::string> nids;
        nids.reserve(entries().size());
        for (const Entry& entry : entries()) {
            nids.push_back(entry.exported.nid != nullptr ? std::string{entry.exported.nid}
                                                         : nid_for_export_name(entry.exported.name));
            Export e = entry.exported;
            e.nid = nids.back().c_str();
            built.push_back(e);
        }
        return built;
    }();
    return table;
}

void register_set(HleSymbolResolver* resolver, Set set) {
    const std::vector<Export>& all = exports_with_nids();
    for (size_t i = 0; i < all.size(); ++i) {
        // exports_with_nids() keeps the order of entries(), so one index serves both tables.
        if (entries()[i].set == set) {
            LibraryRegistrar(resolver, all[i].nid, all[i].library, kModule, 0, all[i].function);
        }
    }
}

} // namespace

uint32_t sceHmdInitialize(const void* parameter) {
    return initialise("sceHmdInitialize", parameter, true);
}

uint32_t sceHmdInitialize315(const void* parameter) {
    return initialise("sceHmdInitialize315", parameter, false);
}

uint32_t sceHmdOpen(int32_t user, int32_t type, int32_t index, const void* parameter) {
    called("sceHmdOpen");
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    if (type != 0 || index != 0 || parameter != nullptr) {
        return kErrorInvalidArgument;
    }
    // An open device is reported before the user is checked, so a second open with user -1 answers
    // kErrorAlreadyOpen, not kErrorInvalidArgument.
    if (g_open) {
        return kErrorAlreadyOpen;
    }
    if (user == -1 || user == 255) {
        return kErrorInvalidArgument;
    }
    g_open_user = user;
    g_open = true;
    return kHandle;
}

uint32_t sceHmdClose(uint32_t handle) {
    called("sceHmdClose");
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    // While nothing is open, handle 0 matches here and closing succeeds without changing anything.
    if (handle != current_handle()) {
        return kErrorInvalidHandle;
    }
    g_open = false;
    g_open_user = -1;
    return 0;
}

uint32_t sceHmdTerminate() {
    called("sceHmdTerminate");
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    // The result is ignored, so terminating succeeds even when the distortion set was never
    // initialised.
    TerminateDistortion();
    g_initialised = false;
    return 0;
}

uint32_t sceHmdGet2DEyeOffset(uint32_t handle, EyeOffset* left, EyeOffset* right) {
    called("sceHmdGet2DEyeOffset");
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    if (handle != current_handle() || sdk_refuses()) {
        return kErrorInvalidHandle;
    }
    if (left == nullptr || right == nullptr) {
        return kErrorNullArgument;
    }
    *left = {-0.0315f, 0.0f, 0};
    *right = {0.0315f, 0.0f, 0};
    return 0;
}

uint32_t sceHmdGetDeviceInformation(DeviceInformation* information) {
    called("sceHmdGetDeviceInformation");
    if (information == nullptr) {
        return kErrorNullArgument;
    }
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    fill_information(information);
    return 0;
}

uint32_t sceHmdGetDeviceInformationByHandle(uint32_t handle, DeviceInformation* information) {
    called("sceHmdGetDeviceInformationByHandle");
    // The handle is checked first, so before initialisation a wrong handle answers
    // kErrorInvalidHandle; reaching kErrorNotInitialised takes a matching handle, an SDK version
    // below the bound and a non-null pointer.
    if (handle != current_handle() || sdk_refuses()) {
        return kErrorInvalidHandle;
    }
    if (information == nullptr) {
        return kErrorNullArgument;
    }
    if (!g_initialised) {
        return kErrorNotInitialised;
    }
    fill_information(information);
    return 0;
}

uint32_t sceHmdGetFieldOfView(uint32_t handle, void* field_of_view) {
    called("sceHmdGetFieldOfView");
    if (field_of_view == nullptr) {
        return kErrorNullArgument;
    }
    if (handle != current_handle() || sdk_refuses()) {
        return kErrorInvalidHandle;
    }
    // No case succeeds or writes to field_of_view: a correct call on an initialised library is
    // still answered with kErrorInvalidHandle.
    return g_initialised ? kErrorInvalidHandle : kErrorNotInitialised;
}

uint32_t sceHmdGetAssyError(void* error) {
    called("sceHmdGetAssyError");
    if (error == nullptr) {
        return kErrorNullArgument;
    }
    return g_initialised ? kErrorNotAvailable : kErrorNotInitialised;
}

uint32_t sceHmdGetInertialSensorData(uint32_t handle, void*, int32_t) {
    return inertial_data("sceHmdGetInertialSensorData", handle);
}

uint32_t Func_69383B2B4E3AEABF(uint32_t handle, void*, int32_t) {
    return inertial_data("Func_69383B2B4E3AEABF", handle);
}

uint32_t sceHmdInternalGetDeviceStatus(int32_t* status) {
    called("sceHmdInternalGetDeviceStatus");
    if (status == nullptr) {
        return kErrorNullArgument;
    }
    *status = 2;
    return 0;
}

uint32_t sceHmdInternalMmapIsConnect() {
    called("sceHmdInternalMmapIsConnect");
    return 0;
}

// Ignores its argument and may be called repeatedly; the flag it sets is what TerminateDistortion
// checks and clears.
uint32_t sceHmdDistortionInitialize(void*) {
    write_stub_line(kLogClass, "sceHmdDistortionInitialize");
    g_distortion_initialised = true;
    return 0;
}

uint32_t TerminateDistortion() {
    if (!g_distortion_initialised) {
        return kErrorNotInitialised;
    }
    g_distortion_initialised = false;
    return 0;
}

uint32_t sceHmdReprojectionQueryGarlicBuffAlign() {
    return 0x100;
}

uint32_t sceHmdReprojectionQueryGarlicBuffSize() {
    return 0x100000;
}

uint32_t sceHmdReprojectionQueryOnionBuffAlign() {
    return 0x100;
}

uint32_t sceHmdReprojectionQueryOnionBuffSize() {
    return 0x810;
}

size_t ExportCount() {
    return exports_with_nids().size();
}

const Export& ExportAt(size_t index) {
    // The index is not checked, so it must be below ExportCount().
    return exports_with_nids()[index];
}

void RegisterLib(HleSymbolResolver* resolver) {
    register_set(resolver, Set::Hmd);
    RegisterDistortionLib(resolver);
    RegisterReprojectionLib(resolver);
}

void RegisterDistortionLib(HleSymbolResolver* resolver) {
    register_set(resolver, Set::Distortion);
}

void RegisterReprojectionLib(HleSymbolResolver* resolver) {
    register_set(resolver, Set::Reprojection);
}

void ResetForTest() {
    g_initialised = false;
    g_open = false;
    g_open_user = -1;
    g_distortion_initialised = false;
}

} // namespace Libraries::Hmd
