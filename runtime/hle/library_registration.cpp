/*
 * Holds a constant table of library modules and walks it front to back at start-up, handing the
 * same resolver to each registrar. Since the symbol registry keeps the first record of a NID, the
 * position in the table settles conflicts, and reordering entries can change which function a game
 * gets.
 */
#include "runtime/hle/library_registration.h"

#include <iterator>

#include "core/libraries/avplayer/avplayer_register.h"
#include "core/libraries/disc_map/disc_map.h"
#include "core/libraries/hmd/hmd.h"
#include "core/libraries/kernel/equeue_exports.h"
#include "core/libraries/screenshot/screenshot.h"
#include "core/libraries/ssl/ssl.h"
#include "core/libraries/vr_tracker/vr_tracker.h"
#include "core/libraries/web_browser_dialog/web_browser_dialog.h"

namespace {

// The order decides which module serves a NID that two of them register: the first one.
// Modules not built yet keep their place with a null registrar.
constexpr LibraryRegistration kRegistrations[] = {
    {"Libraries::Kernel::RegisterEventQueueLib", Libraries::Kernel::RegisterEventQueueLib},
    {"Libraries::AvPlayer::RegisterLib", Libraries::AvPlayer::RegisterLib},
    {"Libraries::Hmd::RegisterLib", Libraries::Hmd::RegisterLib},
    {"Libraries::HmdSetupDialog::RegisterLib", Libraries::HmdSetupDialog::RegisterLib},
    {"Libraries::VrTracker::RegisterLib", Libraries::VrTracker::RegisterLib},
    {"Libraries::WebBrowserDialog::RegisterLib", Libraries::WebBrowserDialog::RegisterLib},
    {"Libraries::DiscMap::RegisterLib", Libraries::DiscMap::RegisterLib},
    {"Libraries::Ssl::RegisterLib", Libraries::Ssl::RegisterLib},
    {"Libraries::ScreenShot::RegisterLib", Libraries::ScreenShot::RegisterLib},
};

} // namespace

// The table has static storage, so the returned pointer stays valid for the whole run. The count
// is written without a null test, so the caller must pass a real address.
const LibraryRegistration* library_registrations(size_t* count) {
    *count = std::size(kRegistrations);
    return kRegistrations;
}

void register_library_modules(HleSymbolResolver* resolver) {
    for (const LibraryRegistration& entry : kRegistrations) {
        // A null registrar marks a module without code; it is skipped and the later ones still
        // register.
        if (entry.registrar != nullptr) {
            entry.registrar(resolver);
        }
    }
}
