#pragma once
// Lookup of a full import name ("NID#libkernel") in a runtime module's constant table.
#include <cstdint>

// One row of a runtime module's constant native table.
struct KernelNativeRow {
    const char* nid;    // 11 characters
    const char* symbol; // the export's name
    void* function;     // System V
};

// The function of the first row whose NID and library match, else null. Linear: a lookup
// runs once per relocation at start-up.
void* find_libkernel_native(const KernelNativeRow* rows, uint64_t count, const char* import_name);
