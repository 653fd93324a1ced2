/*
 * Answers the disc-map queries with constants and binds them to their NIDs: RegisterLib computes
 * one NID from its symbol name and passes the others as literals.
 */
#include "core/libraries/disc_map/disc_map.h"

#include "common/nid.h"

namespace Libraries::DiscMap {

namespace {
constexpr char kLibrary[] = "libSceDiscMap";
} // namespace

int32_t sceDiscMapIsRequestOnHDD() {
    return kDiscMapNoEntry;
}

int32_t DiscMapNoEntry() {
    return kDiscMapNoEntry;
}

// The three unnamed arguments are ignored, but they must stay so that the pointers keep their
// fourth to sixth positions in the game's call.
int32_t DiscMapZeroOutputs(uint64_t, uint64_t, uint64_t, int32_t* first, int32_t* second,
                           int32_t* third) {
    for (int32_t* out : {first, second, third}) {
        if (out != nullptr) {
            *out = 0;
        }
    }
    return 0;
}

void RegisterLib(HleSymbolResolver* resolver) {
    const auto add = [&](const char* nid, void* function) {
        LibraryRegistrar(resolver, nid, kLibrary, kLibrary, 0, function);
    };
    add(nid_from_symbol_name("sceDiscMapIsRequestOnHDD").c_str(),
        reinterpret_cast<void*>(&sceDiscMapIsRequestOnHDD));
    for (const char* nid : {"fl1eoDnwQ4s", "ioKMruft1ek", "5+vOlukvkfg"}) {
        add(nid, reinterpret_cast<void*>(&DiscMapNoEntry));
    }
    add("fJgP+wqifno", reinterpret_cast<void*>(&DiscMapZeroOutputs));
}

} // namespace Libraries::DiscMap
