#pragma once

// The pre-linked boot image ("RGIMAGE1".."RGIMAGE7") as read at start-up: header, linked
// modules, native bindings, exports, unwind tables, segments, import names, relocations and the
// memory image. The reader checks every count and offset before the runtime uses it; any
// failure ends the process through runtime_error_exit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr uint64_t kBootMaxImageSize = 0x20000000;  // 512 MiB
inline constexpr uint64_t kBootMaxSegments = 64;
inline constexpr uint64_t kBootMaxRelocations = 1000000;
inline constexpr uint64_t kBootMaxImports = 100000;
inline constexpr uint64_t kBootMaxExports = 1000000;
inline constexpr uint64_t kBootMaxModules = 32;
inline constexpr uint64_t kBootMaxTlsSize = 0x100000;
inline constexpr uint64_t kBootMaxTlsAlign = 4096;
inline constexpr uint64_t kBootMaxTlsModuleId = 31;
inline constexpr uint64_t kBootProcParamSize = 64;
inline constexpr uint64_t kBootStartParamSize = 24;
inline constexpr size_t kBootModuleNameSize = 64;
inline constexpr size_t kBootExportNameSize = 16;
inline constexpr size_t kBootImportNameSize = 128;

// Capability bit 0: imports may bind to native replacements and to linked-module exports.
inline constexpr uint64_t kBootCapNativeBinding = 1;

// Segment flags.
inline constexpr uint64_t kSegmentExecute = 1;
inline constexpr uint64_t kSegmentWrite = 2;
inline constexpr uint64_t kSegmentRead = 4;

// Relocation and binding kinds.
inline constexpr uint64_t kRelocImageRelative = 0;
inline constexpr uint64_t kRelocFunctionImport = 1;
inline constexpr uint64_t kRelocDataImport = 2;
inline constexpr uint64_t kBindFunction = 1;
inline constexpr uint64_t kBindData = 2;

// Linked-module flag bit 0: started by name from the game, not at start-up.
inline constexpr uint64_t kModuleDeferred = 1;

struct BootSegment {
    uint64_t image_offset;
    uint64_t size;
    uint64_t flags;
};

struct BootRelocation {
    uint64_t slot_offset;
    uint64_t kind;
    uint64_t value;
    uint64_t addend;
};

struct NativeBinding {
    uint64_t import_index;
    uint64_t target_offset;
    uint64_t kind;
};

struct ModuleExport {
    char name[kBootExportNameSize];  // NID, NUL-terminated
    uint64_t image_offset;
    uint64_t kind;
};

struct ModuleUnwind {
    uint64_t eh_frame_hdr_offset;
    uint64_t eh_frame_offset;
    uint64_t eh_frame_size;
    uint64_t text_offset;
    uint64_t text_size;
};

struct LinkedModule {
    uint64_t image_offset;
    uint64_t size;
    uint64_t init_offset;
    uint64_t tls_image_offset;
    uint64_t tls_memory_size;
    uint64_t tls_file_size;
    uint64_t tls_module_id;
    uint64_t flags;
    uint64_t start_param_offset;
    char name[kBootModuleNameSize];
    uint64_t export_count;
    uint64_t first_export;  // index into BootImage::exports; valid when export_count > 0
    uint32_t running;
    ModuleUnwind unwind;
};

struct BootTls {
    uint64_t image_offset;
    uint64_t file_size;
    uint64_t memory_size;
    uint64_t alignment;
};

struct BootFile;  // the open file between the two halves of the read

struct BootImage {
    uint32_t version = 0;
    uint64_t image_size = 0;
    uint64_t entry_offset = 0;
    uint64_t segment_count = 0;
    uint64_t relocation_count = 0;
    uint64_t import_count = 0;
    uint64_t file_capabilities = 0;
    uint64_t capabilities = 0;  // effective: 0 with --strict-imports
    uint64_t procparam_offset = 0;
    BootTls eboot_tls = {};

    uint64_t module_count = 0;
    LinkedModule modules[kBootMaxModules] = {};
    LinkedModule main_module = {};  // the main executable; filled in version 7 only

    uint64_t binding_count = 0;
    std::vector<uint64_t> import_target_offset;  // per import, 0 when unbound
    std::vector<uint8_t> import_bound_kind;      // per import, 0 when unbound

    std::vector<ModuleExport> exports;
    std::vector<BootSegment> segments;
    std::vector<char> import_names;  // import_count fields of kBootImportNameSize bytes
    std::vector<BootRelocation> relocations;

    uint8_t* image_base = nullptr;  // set by the second half of the read
    std::shared_ptr<BootFile> file;

    const char* import_name(uint64_t index) const {
        return import_names.data() + index * kBootImportNameSize;
    }
    bool has_module_metadata() const { return version >= 3; }
};

// True when `offset` lies inside a segment of non-zero size whose flags include all of
// `required_flags` (0: any segment).
bool boot_offset_in_segment(const BootImage& image, uint64_t offset, uint64_t required_flags);

// The segment flags the page holding `offset` ends up with once every segment has been
// protected in file order with its size rounded up to whole pages (0: no access).
uint64_t boot_final_page_flags(const BootImage& image, uint64_t offset, uint64_t page_size);
// True when `offset` lies in a segment with the execute flag and its page is still executable
// after the protections of every later, overlapping segment.
bool boot_offset_executable(const BootImage& image, uint64_t offset, uint64_t page_size);

// Reads the next 8 bytes as a little-endian u64; "truncated boot file" when fewer remain.
uint64_t boot_read_u64(BootFile* file);

// First half: opens `path`, reads and checks everything up to the relocations. The effective
// capabilities (0 with strict_imports) go to set_runtime_capabilities right after the header.
// `page_size` is the host page size the segment offsets must be multiples of.
void read_boot_image(const char* path, bool strict_imports, uint64_t page_size, BootImage* image);

// Second half: reads exactly image_size bytes into `area` (which must hold them), requires the
// end of the file right after them and closes the file. Sets image->image_base = area.
void read_boot_image_memory(BootImage* image, uint8_t* area);
