/*
 * Compares an import name with each row in two steps, the row's NID as a prefix and "#libkernel"
 * as the exact remainder, so no joined string is needed.
 */
#include "runtime/kernel/threads/kernel_native_lookup.h"

#include <cstring>

void* find_libkernel_native(const KernelNativeRow* rows, uint64_t count, const char* import_name) {
    if (import_name == nullptr) {
        return nullptr;
    }
    constexpr char kLibrary[] = "#libkernel";
    for (uint64_t i = 0; i < count; ++i) {
        const size_t nid_length = std::strlen(rows[i].nid);
        if (std::strncmp(import_name, rows[i].nid, nid_length) == 0 &&
            std::strcmp(import_name + nid_length, kLibrary) == 0) {
            return rows[i].function;
        }
    }
    return nullptr;
}
