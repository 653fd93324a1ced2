// The binder's lookup of the JSON library.

#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/services/json/json_exports.h"

namespace {

// Each JSON_NATIVE line of the included list becomes one row, pairing an import symbol with its
// function's address, so a new export is added in that list.
const LibraryTableRow kJsonNatives[] = {
#define JSON_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/json/json_natives.inc"
#undef JSON_NATIVE
};

} // namespace

void* lookup_json_natives(const char* import_name) {
    return find_in_library_table(kJsonNatives, std::size(kJsonNatives), import_name);
}

// `count` is written without a check and must not be null.
const LibraryTableRow* json_native_table(size_t* count) {
    *count = std::size(kJsonNatives);
    return kJsonNatives;
}
