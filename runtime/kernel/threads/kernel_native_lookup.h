#pragma once
// Lookup of a full import name ("NID#libkernel") in a runtime module's constant table.
#include <cstdint>

#include "runtime/kernel/threads/kernel_error.h"

// The function of the first row whose NID and library match, else null. Linear: a lookup
// runs once per relocation at start-up.
void* find_libkernel_native(const KernelNativeRow* rows, uint64_t count, const char* import_name);
