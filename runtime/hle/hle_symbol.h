#pragma once

// One export registered into the symbol registry, and the registry's operations.

#include <cstddef>
#include <cstdint>
#include <string>

struct HleSymbol {
    std::string nid;      // 11 characters
    std::string library;  // such as "libkernel" or "libScePosix"
    std::string module;   // such as "libkernel"
    void* function;       // host function with the System V convention
};

// Opaque handle passed through the registration functions; accepted and not stored.
struct HleSymbolResolver;

// Appends one record. Only called on the main thread during start-up (or the GPU start).
void LibraryRegistrar(HleSymbolResolver* resolver, const char* nid, const char* library,
                      const char* module, int version, void* function);

// The NID is the text before the first '#' (the whole text without one); the library part is
// not compared. The first record registered with that NID wins; null when none.
void* hle_registry_lookup(const char* import_name);

uint32_t duskrend_gpu_hle_symbol_count();

// The record at `index` in registration order; null past the end.
const HleSymbol* hle_registry_symbol(size_t index);

// Empties the registry; unit tests only (the process never removes a record).
void hle_registry_reset_for_testing();
