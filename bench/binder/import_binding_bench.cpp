// Binding a synthetic image: 2,000 imports (fixed natives, data natives, registry exports and
// unknown names) and 100,000 relocations of all three kinds.

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/host_info.h"
#include "runtime/binder/import_binding.h"
#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/binder/trap_stub.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/loader/boot_image.h"

namespace {

// Builds one image in memory and times two things on it: binding the whole image, and resolving a
// single import by name. Both benchmarks share the image, which the first call to MakeImage
// creates and later calls return as it stands. Its import names mix real library symbols with
// generated ones, part of which are registered first so that lookups both hit and miss the
// registry. The binding benchmark unmaps its stubs and data pages after each pass, with the clock
// stopped.
constexpr uint64_t kImports = 2000;
constexpr uint64_t kRelocations = 100000;
constexpr uint64_t kRegistered = 600;

int registered_native() {
    return 0;
}

std::string FakeNid(uint64_t i) {
    std::string nid = nid_import_name("sceBenchSymbol" + std::to_string(i), "");
    nid.pop_back();  // the '#'
    return nid;
}

// image.image_base points into memory, so the vector must not be resized once the image is built.
struct SyntheticImage {
    BootImage image;
    std::vector<uint8_t> memory;
};

// The static initializer runs once; the image is never freed, so the returned reference stays
// valid until the process ends.
SyntheticImage& MakeImage() {
    static SyntheticImage* synthetic = [] {
        auto* s = new SyntheticImage;
        BootImage& image = s->image;
        const char* natives[][2] = {{"exit", "libc"},   {"memcpy", "libc"},    {"memset", "libc"},
                                    {"atexit", "libc"}, {"strlen", "libc"},    {"__stack_chk_fail", "libkernel"},
                                    {"_init_env", "libc"}, {"__cxa_atexit", "libc"}};
        std::vector<std::string> names;
        for (const auto& native : natives) {
            names.push_back(nid_import_name(native[0], native[1]));
        }
        names.push_back(nid_import_name("__stack_chk_guard", "libkernel"));
        names.push_back(nid_import_name("__progname", "libkernel"));
        // Ten real names come first, so i runs from 0 to 1989. Odd values up to 1199 are
        // registered, which makes 600; the other 1,390 generated names are not.
        for (uint64_t i = 0; names.size() < kImports; ++i) {
            // Every other name is served by the registry (under libScePosix half of the time).
            const std::string nid = FakeNid(i);
            names.push_back(nid + (i % 4 == 1 ? "#libScePosix" : "#libSceBench"));
            if (i % 2 == 1 && i / 2 < kRegistered) {
                LibraryRegistrar(nullptr, nid.c_str(), "libSceBench", "libSceBench", 1,
                                 reinterpret_cast<void*>(&registered_native));
            }
        }
        image.version = 7;
        image.import_count = kImports;
        // Names sit in fixed-size slots. The copy below leaves out the terminator, so the zero
        // fill is what ends a name shorter than its slot.
        image.import_names.assign(kImports * kBootImportNameSize, '\0');
        for (uint64_t i = 0; i < kImports; ++i) {
            std::memcpy(image.import_names.data() + i * kBootImportNameSize, names[i].data(), names[i].size());
        }
        image.import_target_offset.assign(kImports, 0);
        image.import_bound_kind.assign(kImports, 0);
        image.image_size = kRelocations * 8;
        image.segments = {{0, image.image_size, kSegmentRead | kSegmentWrite}};
        s->memory.assign(image.image_size, 0);
        // Taken after the assign above, which may reallocate the storage.
        image.image_base = s->memory.data();
        for (uint64_t r = 0; r < kRelocations; ++r) {
            // 7919 shares no factor with 2000, so 2,000 successive relocations step through all
            // indices in scattered order: 0, 1919, 1838 and so on.
            const uint64_t import = (r * 7919) % kImports;
            // Of every ten relocations two are image-relative, one is a data import and seven are
            // function imports. As the last digit of import follows from pick, data imports only
            // name indices ending in 8, such as 8 itself, __stack_chk_guard.
            const uint64_t pick = r % 10;
            BootRelocation reloc{r * 8, kRelocFunctionImport, import, 0};
            if (pick < 2) {
                reloc = {r * 8, kRelocImageRelative, r * 16, 0};
            } else if (pick == 2) {
                reloc = {r * 8, kRelocDataImport, import, 8};
            }
            image.relocations.push_back(reloc);
        }
        image.relocation_count = kRelocations;
        set_runtime_capabilities(1);
        return s;
    }();
    return *synthetic;
}

void BM_BindSyntheticImage(benchmark::State& state) {
    SyntheticImage& s = MakeImage();
    const size_t page = Platform::HostPageSize();
    // Rounded up to whole pages for munmap: with 4096-byte pages, 4097 bytes become 8192.
    const size_t stub_bytes = ((kImports + 1) * kTrapStubSize + page - 1) / page * page;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bind_boot_image_imports(&s.image, true));
        // Keeps the unmapping out of the measured time.
        state.PauseTiming();
        munmap(import_trap_stub(0), stub_bytes);
        // Data imports take a whole page each, unlike the packed stubs, so this length needs no
        // rounding.
        munmap(import_data_page(0), (kImports + 1) * page);
        state.ResumeTiming();
    }
    // The constant is the work of one iteration; the library multiplies it by the iteration count
    // before dividing by the time.
    state.counters["relocations/s"] =
        benchmark::Counter(static_cast<double>(kRelocations), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BindSyntheticImage)->Unit(benchmark::kMillisecond);

void BM_ResolveOneImport(benchmark::State& state) {
    SyntheticImage& s = MakeImage();
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(resolve_native_import(s.image.import_name(i), false));
        // Cycles through all the names, wrapping from 1999 to 0, so the mean covers hits and
        // misses alike.
        i = (i + 1) % kImports;
    }
}
BENCHMARK(BM_ResolveOneImport);

} // namespace
