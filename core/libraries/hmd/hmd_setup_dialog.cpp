/*
 * Answers the headset setup dialog as one that has already finished: both status calls return
 * kStatusFinished and the result call stores 1. None of them keeps state, so they can come in any
 * order. RegisterLib walks the export list and registers each name under its NID, with a function
 * defined here or a stub.
 */
#include <array>

#include "common/nid.h"
#include "core/libraries/hmd/hmd.h"
#include "core/libraries/stub_natives.h"

namespace Libraries::HmdSetupDialog {

namespace {

constexpr std::string_view kLogClass = "Lib.HmdSetupDialog";
constexpr const char* kLibrary = "libSceHmdSetupDialog";

struct StubTable {
    static constexpr std::string_view kLogClass = "Lib.HmdSetupDialog";
    // Only the stub macro yields text in this pass, so kNames holds the stub exports in list
    // order.
    static constexpr auto kNames = std::to_array<const char*>({
#define HMD_SETUP_DIALOG_EXPORT(name)
#define HMD_SETUP_DIALOG_STUB_EXPORT(name) #name,
#include "core/libraries/hmd/hmd_setup_dialog_exports.inc"
#undef HMD_SETUP_DIALOG_EXPORT
#undef HMD_SETUP_DIALOG_STUB_EXPORT
    });
};

} // namespace

uint32_t sceHmdSetupDialogGetResult(int32_t* result) {
    write_stub_line(kLogClass, "sceHmdSetupDialogGetResult");
    // A null result would be written through: refused like the other dialogs' null arguments.
    if (result == nullptr) {
        return kErrorNullArgument;
    }
    *result = 1;
    return 0;
}

int32_t sceHmdSetupDialogUpdateStatus() {
    write_stub_line(kLogClass, "sceHmdSetupDialogUpdateStatus");
    return kStatusFinished;
}

int32_t sceHmdSetupDialogGetStatus() {
    write_stub_line(kLogClass, "sceHmdSetupDialogGetStatus");
    return kStatusFinished;
}

void RegisterLib(HleSymbolResolver* resolver) {
    const auto& stubs = StubNatives<StubTable>::functions();
    // Moves on by one at each stub row; it stays matched to kNames because both passes read the
    // same list.
    size_t stub = 0;
#define HMD_SETUP_DIALOG_EXPORT(name)                                                              \
    LibraryRegistrar(resolver, nid_for_export_name(#name).c_str(), kLibrary, kLibrary, 0,         \
                     reinterpret_cast<void*>(&name));
#define HMD_SETUP_DIALOG_STUB_EXPORT(name)                                                         \
    LibraryRegistrar(resolver, nid_for_export_name(#name).c_str(), kLibrary, kLibrary, 0, stubs[stub++]);
#include "core/libraries/hmd/hmd_setup_dialog_exports.inc"
#undef HMD_SETUP_DIALOG_EXPORT
#undef HMD_SETUP_DIALOG_STUB_EXPORT
}

} // namespace Libraries::HmdSetupDialog
