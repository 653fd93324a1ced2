// The binder's lookups of the process services.

#include <cstring>
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/process/process_natives.h"

namespace {

// Rows come from the included list through the macro, which keeps the symbol and the function's
// address and drops the library name.
const LibraryTableRow kProcessNatives[] = {
#define PROCESS_NATIVE(symbol, library, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/process/process_natives.inc"
#undef PROCESS_NATIVE
};

} // namespace

// Answers a single import by its full name, library suffix included; import_name must not be null,
// because strcmp reads it.
void* lookup_gettimeofday(const char* import_name) {
    return std::strcmp(import_name, kGettimeofdayImportName) == 0
               ? reinterpret_cast<void*>(&libkernel::guest_gettimeofday)
               : nullptr;
}

void* lookup_process_natives(const char* import_name) {
    return find_in_library_table(kProcessNatives, std::size(kProcessNatives), import_name);
}
