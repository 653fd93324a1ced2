/*
 * Translates the platform-neutral protection values into the PROT_ bits that mmap and mprotect
 * take.
 */
#pragma once
#include <sys/mman.h>

#include "platform/virtual_memory.h"

namespace Platform {

inline int ToProt(HostProtection protection) {
    switch (protection) {
    case HostProtection::NoAccess:
        return PROT_NONE;
    case HostProtection::ReadOnly:
        return PROT_READ;
    case HostProtection::ReadWrite:
        return PROT_READ | PROT_WRITE;
    case HostProtection::Execute:
        return PROT_EXEC;
    case HostProtection::ExecuteRead:
        return PROT_READ | PROT_EXEC;
    case HostProtection::ExecuteReadWrite:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
    // Reached only by a value outside the enumerators above, which then gives no access rather
    // than too much.
    return PROT_NONE;
}

} // namespace Platform
