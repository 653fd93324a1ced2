#include <iterator>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "runtime/hle/hle_symbol.h"

namespace Libraries::GnmDriver {
namespace {

const ExportRecord kExports[] = {
#define GNM_EXPORT(nid, function, library)                                                         \
    {nid, #function, library, reinterpret_cast<void*>(&function)},
#include "core/libraries/gnmdriver/gnmdriver_exports.inc"
#undef GNM_EXPORT
};

constexpr const char* kModuleName = "libSceGnmDriver";

} // namespace

const ExportRecord* export_table(size_t* count) {
    *count = std::size(kExports);
    return kExports;
}

void RegisterExports(HleSymbolResolver* resolver) {
    for (const ExportRecord& record : kExports) {
        LibraryRegistrar(resolver, record.nid, record.library, kModuleName, 0, record.function);
    }
}

} // namespace Libraries::GnmDriver
