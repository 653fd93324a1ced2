// The binder's lookup of the memory natives.
#include <cstring>
#include <iterator>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/memory/memory_natives.h"

namespace {

// The included list is expanded with the macro defined just above it, so each entry becomes one
// row of symbol and function address; the library argument is dropped here.
const LibraryTableRow kMemoryNatives[] = {
#define MEMORY_NATIVE(symbol, library, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/memory/memory_natives.inc"
#undef MEMORY_NATIVE
};

// Imports the game names by their full NID, answered before the table is asked.
struct FullImport {
    const char* import_name;
    void* function;
};

// A key is the whole import string, suffix after the # included; a name that differs in either
// part falls through to the table.
const FullImport kFullImports[] = {
    {"pO96TwzOm5E#libkernel", reinterpret_cast<void*>(&libkernel::sceKernelGetDirectMemorySize)},
    {"rTXw65xmLIA#libkernel", reinterpret_cast<void*>(&libkernel::sceKernelAllocateDirectMemory)},
    {"L-Q3LEjIbgA#libkernel", reinterpret_cast<void*>(&libkernel::sceKernelMapDirectMemory)},
    {"MBuItvba6z8#libkernel", reinterpret_cast<void*>(&libkernel::sceKernelReleaseDirectMemory)},
    {"cQke9UuBQOk#libkernel", reinterpret_cast<void*>(&libkernel::sceKernelMunmap)},
};

} // namespace

// Scans the short list with strcmp, so import_name must not be null, and leaves unmatched names to
// find_in_library_table.
void* lookup_memory_natives(const char* import_name) {
    for (const FullImport& entry : kFullImports) {
        if (std::strcmp(import_name, entry.import_name) == 0) {
            return entry.function;
        }
    }
    return find_in_library_table(kMemoryNatives, std::size(kMemoryNatives), import_name);
}
