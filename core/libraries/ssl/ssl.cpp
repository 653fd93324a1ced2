/*
 * Builds a single table of SSL exports and registers it with the symbol resolver. Names and
 * behaviours come from ssl_exports.inc: rows marked Stub get a generated native that logs and
 * returns 0, the others a function written out below. kRows, the stub names and the finished table
 * share one index, so a row's position must mean the same export in each.
 */
#include "core/libraries/ssl/ssl.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "common/gpu_log.h"
#include "common/nid.h"
#include "core/libraries/stub_natives.h"

namespace Libraries::Ssl {

namespace {

constexpr std::string_view kLogClass = "Lib.Ssl";
constexpr const char* kLibrary = "libSceSsl";

// Counts the contexts handed out. sceSslTerm does not lower it, so ending a context does not free
// its number for reuse.
std::atomic<int32_t> g_contexts{0};

enum class Behaviour { Stub, Init, GetCaCerts, Term };

struct Row {
    const char* name;
    Behaviour behaviour;
};

constexpr Row kRows[] = {
#define SSL_EXPORT(name, behaviour) {#name, Behaviour::behaviour},
#include "core/libraries/ssl/ssl_exports.inc"
#undef SSL_EXPORT
};
constexpr size_t kExportCount = std::size(kRows);

void stub_line(const char* name) {
    write_stub_line(kLogClass, name);
}

struct StubTable {
    static constexpr std::string_view kLogClass = "Lib.Ssl";
    // Takes in the rows with their own functions too. Leaving them out would shift the later stubs
    // away from their kRows index.
    static constexpr std::array<const char*, kExportCount> kNames = [] {
        std::array<const char*, kExportCount> names{};
        for (size_t i = 0; i < kExportCount; ++i) {
            names[i] = kRows[i].name;
        }
        return names;
    }();
};

void* function_of(size_t index) {
    const std::array<void*, kExportCount>& stubs = StubNatives<StubTable>::functions();
    switch (kRows[index].behaviour) {
    case Behaviour::Init:
        return reinterpret_cast<void*>(&sceSslInit);
    case Behaviour::GetCaCerts:
        return reinterpret_cast<void*>(&sceSslGetCaCerts);
    case Behaviour::Term:
        return reinterpret_cast<void*>(&sceSslTerm);
    case Behaviour::Stub:
        break;
    }
    return stubs[index];
}

// Built once, on the first call, and kept for the rest of the run, so references from ExportAt
// stay valid.
const std::array<Export, kExportCount>& exports() {
    static const std::array<Export, kExportCount> table = [] {
        std::array<Export, kExportCount> built{};
        for (size_t i = 0; i < kExportCount; ++i) {
            built[i] = {kRows[i].name, function_of(i)};
        }
        return built;
    }();
    return table;
}

} // namespace

int32_t sceSslInit(uint64_t pool_size) {
    if (GpuLogFilter(kLogClass, GpuLogLevel::Error)) {
        GpuLogWrite(kLogClass, GpuLogLevel::Error, __FILE__, __LINE__, "sceSslInit",
                    fmt::format("(DUMMY) called poolSize = {}", pool_size));
    }
    // fetch_add returns the old value, so the first call answers 1 and the second 2; concurrent
    // calls get different numbers.
    return g_contexts.fetch_add(1) + 1;
}

int32_t sceSslGetCaCerts(int32_t context, CaCerts* certs) {
    stub_line("sceSslGetCaCerts");
    // A null list is skipped and the call still reports success.
    if (certs != nullptr) {
        std::memset(certs, 0, sizeof(*certs));
    }
    return 0;
}

int32_t sceSslTerm(int32_t context) {
    stub_line("sceSslTerm");
    return 0;
}

size_t ExportCount() {
    return kExportCount;
}

// The index is not checked here: it must be below ExportCount().
const Export& ExportAt(size_t index) {
    return exports()[index];
}

void RegisterLib(HleSymbolResolver* resolver) {
    for (const Export& entry : exports()) {
        LibraryRegistrar(resolver, nid_for_export_name(entry.name).c_str(), kLibrary, kLibrary, 0, entry.function);
    }
}

} // namespace Libraries::Ssl
