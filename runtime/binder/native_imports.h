#pragma once

// Resolution of one import name to a native: the fixed natives, the library modules' lookups
// in their fixed order, then the symbol registry.

#include <cstddef>
#include <string_view>

// A library module's lookup: the native serving an import name, or null.
using LibraryLookup = void* (*)(const char* import_name);

struct LibraryLookupEntry {
    const char* name;
    LibraryLookup lookup;  // null until the module is built
};

// The library lookups in the order the binder asks them.
const LibraryLookupEntry* library_lookups(size_t* count);

// The native's address, or null. Null for everything when the runtime capabilities lack
// native binding. A data import matches only the data natives.
void* resolve_native_import(const char* import_name, bool is_data);

// The symbol name of an import (after the libScePosix folding), or the fixed text
// "name not resolved; see analysis.json import_name_hints".
const char* import_name_hint(const char* import_name);

// "<part>#libScePosix" with a part of at most 100 characters becomes "<part>#libkernel" in
// `buffer` (at least 128 bytes), which is returned; any other name is returned unchanged.
const char* fold_posix_import_name(const char* import_name, char* buffer);
