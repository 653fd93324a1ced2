#include "runtime/hle/hle_symbol.h"

#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace {

// Appends happen only during start-up on the main thread and lookups only after them, so the
// registry needs no lock. The NID index keeps the first registration of each NID, which is the
// answer a front-to-back scan would give.
struct HleSymbolRegistry {
    std::deque<HleSymbol> symbols;  // stable addresses: the index keys point into the records
    std::unordered_map<std::string_view, void*> first_by_nid;
};

// Leaked on purpose: guest threads may still resolve through it while the process exits.
HleSymbolRegistry& registry() {
    static HleSymbolRegistry* instance = new HleSymbolRegistry;
    return *instance;
}

} // namespace

void LibraryRegistrar(HleSymbolResolver* resolver, const char* nid, const char* library,
                      const char* module, int version, void* function) {
    HleSymbolRegistry& reg = registry();
    HleSymbol& symbol = reg.symbols.emplace_back(
        HleSymbol{nid ? nid : "", library ? library : "", module ? module : "", function});
    reg.first_by_nid.emplace(symbol.nid, function);
}

void* hle_registry_lookup(const char* import_name) {
    const char* hash = std::strchr(import_name, '#');
    const std::string_view nid =
        hash ? std::string_view(import_name, hash - import_name) : std::string_view(import_name);
    const HleSymbolRegistry& reg = registry();
    const auto it = reg.first_by_nid.find(nid);
    return it == reg.first_by_nid.end() ? nullptr : it->second;
}

uint32_t duskrend_gpu_hle_symbol_count() {
    return static_cast<uint32_t>(registry().symbols.size());
}

const HleSymbol* hle_registry_symbol(size_t index) {
    const HleSymbolRegistry& reg = registry();
    return index < reg.symbols.size() ? &reg.symbols[index] : nullptr;
}

void hle_registry_reset_for_testing() {
    HleSymbolRegistry& reg = registry();
    reg.first_by_nid.clear();
    reg.symbols.clear();
}
