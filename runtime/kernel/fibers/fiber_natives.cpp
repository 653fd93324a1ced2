/*
 * Builds the fiber library's symbol table by including the row list under a macro that pairs a
 * symbol with its function's address, and serves it whole or by name lookup.
 */
#include "runtime/kernel/fibers/guest_fiber.h"

namespace {

const LibraryTableRow kFiberNatives[] = {
#define FIBER_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/fibers/fiber_natives.inc"
#undef FIBER_NATIVE
};

constexpr size_t kRowCount = sizeof(kFiberNatives) / sizeof(kFiberNatives[0]);

} // namespace

const LibraryTableRow* fiber_native_table(size_t* count) {
    *count = kRowCount;
    return kFiberNatives;
}

void* lookup_fiber_natives(const char* import_name) {
    return find_in_library_table(kFiberNatives, kRowCount, import_name);
}
