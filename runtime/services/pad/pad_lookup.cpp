/*
 * Builds the pad library's export table by expanding pad_natives.inc, one row of name and function
 * address per PAD_NATIVE entry, then offers it whole or searched by import name.
 */
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/pad/pad.h"

namespace {

const LibraryTableRow kPadNatives[] = {
#define PAD_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/pad/pad_natives.inc"
#undef PAD_NATIVE
};

} // namespace

void* lookup_pad_natives(const char* import_name) {
    return find_in_library_table(kPadNatives, std::size(kPadNatives), import_name);
}

const LibraryTableRow* pad_native_table(size_t* count) {
    *count = std::size(kPadNatives);
    return kPadNatives;
}
