// The binder's lookup of the services table.

#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/dialogs/common_dialogs.h"
#include "runtime/services/dialogs/save_data_dialog.h"
#include "runtime/services/ime/ime_dialog.h"
#include "runtime/services/net_service.h"
#include "runtime/services/np_requests.h"
#include "runtime/services/np_service.h"
#include "runtime/services/offline_net.h"
#include "runtime/services/service_lookup.h"
#include "runtime/services/system_service.h"
#include "runtime/services/trophies/trophy_store.h"
#include "runtime/services/user_service.h"

namespace {

// Each SERVICE_NATIVE line of the .inc file becomes one row of import name and function address.
// Taking the address needs a declaration, so a native added there also needs its header included
// above.
const LibraryTableRow kServiceNatives[] = {
#define SERVICE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/service_natives.inc"
#undef SERVICE_NATIVE
};

} // namespace

// std::size takes the row count from the table itself, so it follows the .inc file.
void* lookup_service_natives(const char* import_name) {
    return find_in_library_table(kServiceNatives, std::size(kServiceNatives), import_name);
}
