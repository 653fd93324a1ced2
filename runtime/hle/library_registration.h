#pragma once

// The registry-based library modules, registered at start-up in a fixed order.

#include "runtime/hle/hle_symbol.h"

using LibraryRegisterFunction = void (*)(HleSymbolResolver* resolver);

struct LibraryRegistration {
    const char* name;
    LibraryRegisterFunction registrar;  // null until its module is built
};

// The modules in registration order.
const LibraryRegistration* library_registrations(size_t* count);

// Calls every built module's registration function in order with `resolver`.
void register_library_modules(HleSymbolResolver* resolver);

// Start-up: starts the kernel-service thread, then registers every built module in order.
void RegisterAllLibraries();
