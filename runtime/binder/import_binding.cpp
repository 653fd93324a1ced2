/*
 * Fills the relocation slots of a boot image with final addresses and reports the imports that
 * nothing provides. An import goes to a native if there is one, else, with native binding on, to
 * an export inside the image, else to its own trap stub or data page. Binding must run first: it
 * sets up the shared state that the stub and page lookups, the table protection and the trap read.
 * A call through a trap stub ends in a report that names the import and the calling module.
 */
#include "runtime/binder/import_binding.h"

#include <cstdio>
#include <cstring>

#include "common/alignment.h"
#include "platform/host_info.h"
#include "runtime/binder/native_imports.h"
#include "runtime/binder/trap_stub.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/loader/boot_image.h"
#include "runtime/startup/guest_image_area.h"
#include "runtime/startup/runtime_error.h"
#include "runtime/startup/runtime_state.h"

namespace {

// Written once on the main thread before guest code runs; the trap only reads it.
struct ImportBinderState {
    // Kept as a pointer: the image must stay alive as long as a trap can fire.
    const BootImage* image = nullptr;
    bool native_binding = false;
    uint8_t* stub_table = nullptr;
    // Rounded up to whole pages, the unit in which the table is later protected.
    size_t stub_table_bytes = 0;
    uint8_t* data_pages = nullptr;
    size_t page = 0;
};

ImportBinderState g_binder;

// The binding must leave room for the addend inside one segment: target - offset is at most
// size - addend - 1, with no wrap-around.
bool bound_target_fits(const BootImage& image, uint64_t target, uint64_t addend) {
    for (const BootSegment& segment : image.segments) {
        // The size test comes first so that the subtraction cannot wrap. For a segment at 0x1000
        // of size 0x100 and an addend of 0x10, the last accepted target is 0x10EF: with the addend
        // it reaches 0x10FF, the segment's last byte.
        if (target >= segment.image_offset && segment.size > addend &&
            target - segment.image_offset <= segment.size - addend - 1) {
            return true;
        }
    }
    return false;
}

// The native of each import, asked once per import and kind: the answer cannot change during
// binding, and a game has far more relocations than imports.
class NativeMemo {
public:
    explicit NativeMemo(uint64_t import_count) : entries_(import_count * 2) {}
    void* get(const BootImage& image, uint64_t index, bool is_data) {
        // Two entries per import, function then data: import 3 uses entries 6 and 7.
        Entry& entry = entries_[index * 2 + (is_data ? 1 : 0)];
        // A null native is a valid answer too, so a separate flag marks the entries already asked.
        if (!entry.known) {
            entry.native = resolve_native_import(image.import_name(index), is_data);
            entry.known = true;
        }
        return entry.native;
    }

private:
    struct Entry {
        void* native = nullptr;
        bool known = false;
    };
    std::vector<Entry> entries_;
};

uint64_t import_slot_value(const BootImage& image, const BootRelocation& reloc, bool native_binding,
                           NativeMemo& natives) {
    const uint64_t index = reloc.value;
    const bool is_data = reloc.kind == kRelocDataImport;
    // A native wins even when the image has an export bound for the same import.
    if (void* native = natives.get(image, index, is_data)) {
        return reinterpret_cast<uint64_t>(native) + reloc.addend;
    }
    const uint64_t bound_kind = image.import_bound_kind[index];
    // Kind 0 means that the image holds no export for this import.
    if (native_binding && bound_kind != 0) {
        const uint64_t target = image.import_target_offset[index];
        // The export must be of the kind the relocation asks for, and target plus addend must stay
        // inside one segment.
        if (bound_kind != reloc.kind || !bound_target_fits(image, target, reloc.addend)) {
            runtime_error_exit("native export kind/range mismatch");
        }
        return reinterpret_cast<uint64_t>(image.image_base) + target + reloc.addend;
    }
    if (is_data) {
        // Import 2 with addend 8 and 4096-byte pages gives data_pages + 8200.
        return reinterpret_cast<uint64_t>(g_binder.data_pages + index * g_binder.page) + reloc.addend;
    }
    // The addend is left out: the slot must point at the first byte of the stub.
    return reinterpret_cast<uint64_t>(g_binder.stub_table + index * kTrapStubSize);
}

} // namespace

uint64_t bind_boot_image_imports(BootImage* image, bool native_binding) {
    const size_t page = Platform::HostPageSize();
    // One slot more than there are imports, so an image without imports still asks for areas of
    // nonzero size.
    const uint64_t slots = image->import_count + 1;
    g_binder = {};
    g_binder.image = image;
    g_binder.native_binding = native_binding;
    g_binder.page = page;

    g_binder.stub_table_bytes = align_up(slots * kTrapStubSize, page);
    g_binder.stub_table = alloc_guest_image_area(g_binder.stub_table_bytes);
    const uint64_t trap = reinterpret_cast<uint64_t>(&unsupported_import_trap);
    for (uint64_t i = 0; i < image->import_count; ++i) {
        // Each stub carries its import's index, which the trap needs to find the name. The stubs
        // have to be written before protect_import_trap_table, which leaves the table without
        // write access.
        write_trap_stub(g_binder.stub_table + i * kTrapStubSize, static_cast<uint32_t>(i), trap);
    }

    // One whole page per import, so an address in the area, divided by the page size, gives the
    // index while the addend stays within the page.
    g_binder.data_pages = alloc_guest_fault_area(slots * page);

    uint8_t* const base = image->image_base;
    NativeMemo natives(image->import_count);
    for (const BootRelocation& reloc : image->relocations) {
        // An image-relative value is an offset from the base; for the other kinds it is an import
        // index.
        const uint64_t value = reloc.kind == kRelocImageRelative
                                   ? reinterpret_cast<uint64_t>(base) + reloc.value
                                   : import_slot_value(*image, reloc, native_binding, natives);
        // memcpy stores the eight bytes at any slot offset, aligned or not.
        std::memcpy(base + reloc.slot_offset, &value, sizeof(value));
    }
    // Counts all relocations, the image-relative ones included.
    return image->relocations.size();
}

std::vector<uint64_t> find_missing_imports(const BootImage& image, bool native_binding) {
    std::vector<uint64_t> missing;
    std::vector<bool> seen(image.import_count, false);
    for (const BootRelocation& reloc : image.relocations) {
        // The kind is tested first because an image-relative value is no index and could lie past
        // the end of seen.
        if (reloc.kind == kRelocImageRelative || seen[reloc.value]) {
            continue;
        }
        seen[reloc.value] = true;
        const bool is_data = reloc.kind == kRelocDataImport;
        // Missing means that import_slot_value would fall back to a stub or data page. Imports
        // that no relocation uses are not listed.
        if (resolve_native_import(image.import_name(reloc.value), is_data) == nullptr &&
            (!native_binding || image.import_bound_kind[reloc.value] == 0)) {
            missing.push_back(reloc.value);
        }
    }
    return missing;
}

uint64_t print_missing_imports(const BootImage& image, bool native_binding) {
    const std::vector<uint64_t> missing = find_missing_imports(image, native_binding);
    for (const uint64_t index : missing) {
        const char* name = image.import_name(index);
        std::printf("MISSING: %s (%s)\n", name, import_name_hint(name));
    }
    std::printf("Imports: %llu missing\n", static_cast<unsigned long long>(missing.size()));
    return missing.size();
}

void check_imports_and_exit(const BootImage& image) {
    // The binding flag comes from the last bind_boot_image_imports call and is false before the
    // first.
    const uint64_t missing = print_missing_imports(image, g_binder.native_binding);
    exit_process_at_once(missing != 0 ? 1 : 0);
}

void protect_import_trap_table() {
    // Null until the imports are bound; then there is nothing to protect.
    if (g_binder.stub_table != nullptr) {
        protect_guest_range(g_binder.stub_table, g_binder.stub_table_bytes, kSegmentRead | kSegmentExecute);
    }
}

uint8_t* import_trap_stub(uint64_t import_index) {
    // No range check: the index must be below the image's import count, and binding must have run.
    return g_binder.stub_table + import_index * kTrapStubSize;
}

uint8_t* import_data_page(uint64_t import_index) {
    return g_binder.data_pages + import_index * g_binder.page;
}

// The stub jumped here, so the return address on the stack is the game's call site.
[[gnu::noinline]] void unsupported_import_trap(uint32_t import_index, uint64_t first_argument) {
    // Level 0 is this function's own frame; inlined, it would give the return address of the
    // enclosing function.
    const auto return_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    const BootImage* image = g_binder.image;
    // Checked before the index is used to look up the name.
    if (image == nullptr || import_index >= image->import_count) {
        runtime_error_exit("bad import trap index");
    }
    const char* name = image->import_name(import_index);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, import_index);
    std::printf("API: %s\n", import_name_hint(name));
    // A caller below the image base wraps to a huge offset.
    const uint64_t offset = return_address - reinterpret_cast<uint64_t>(image->image_base);
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(first_argument));
    for (uint64_t i = 0; i < image->module_count; ++i) {
        const LinkedModule& module = image->modules[i];
        // The end is exclusive: for a module at 0x4000 of size 0x1000, offset 0x4FFF prints +0xfff
        // and 0x5000 does not match.
        if (offset >= module.image_offset && offset - module.image_offset < module.size) {
            std::printf("Caller in linked module %llu (%s): +0x%llx\n", static_cast<unsigned long long>(i),
                        module.name[0] != '\0' ? module.name : "system module",
                        static_cast<unsigned long long>(offset - module.image_offset));
        }
    }
    print_runtime_statistics();
    std::printf("%s\n", runtime_guest_entered()
                            ? "Original guest entry instructions executed; game initialization is incomplete."
                            : "Native libc initialization is incomplete; game entry has not run.");
    // Exit code 20 tells this stop from the 0 and 1 of check_imports_and_exit.
    exit_process_at_once(20);
}
