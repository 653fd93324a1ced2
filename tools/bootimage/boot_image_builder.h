#pragma once

// Writes boot images (every format version) for tests and the packer. The builder writes what
// it is given, valid or not: tests make broken variants by editing a valid layout or the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace BootImageTools {

struct SegmentRecord { uint64_t offset = 0, size = 0, flags = 0; };  // flags bit0 X, bit1 W, bit2 R
struct RelocationRecord { uint64_t slot = 0, kind = 0, value = 0, addend = 0; };
struct ModuleRecord { uint64_t image_offset = 0, size = 0, init_offset = 0, tls_image_offset = 0,
                      tls_mem_size = 0, tls_file_size = 0, tls_module_id = 0, flags = 0,
                      start_param_offset = 0; std::string name; };
struct BindingRecord { uint64_t import_index = 0, target_offset = 0, kind = 0; };
struct ExportRecord { uint64_t module_index = 0; std::string nid; uint64_t image_offset = 0, kind = 0; };
struct UnwindRecord { uint64_t eh_frame_hdr = 0, eh_frame = 0, eh_frame_size = 0, text_offset = 0, text_size = 0; };
struct TlsRecord { uint64_t image_offset = 0, file_size = 0, mem_size = 0, align = 0; };

// Segment flag bits.
inline constexpr uint64_t kSegmentExecute = 1, kSegmentWrite = 2, kSegmentRead = 4;
// Relocation kinds.
inline constexpr uint64_t kRelocImageRelative = 0, kRelocFunctionImport = 1, kRelocDataImport = 2;
// Images are laid out in 4 KiB pages, the x86-64 host page size the reader checks against.
inline constexpr uint64_t kImagePage = 0x1000;
// Fixed field sizes of the file.
inline constexpr size_t kMagicSize = 8, kModuleNameSize = 64, kExportNameSize = 16, kImportNameSize = 128;

struct BootImageLayout {
    int version = 7;                          // 1..7 ("RGIMAGE<version>")
    uint64_t entry_offset = 0;
    uint64_t capabilities = 1;                // written for versions 2..7 only
    uint64_t procparam_offset = 0;            // versions 3..7
    TlsRecord tls;                            // versions 4..7
    std::vector<ModuleRecord> modules;        // v3/v4: exactly the first is written (short record)
    std::vector<BindingRecord> bindings;      // v3..7
    std::vector<ExportRecord> exports;        // v6/7
    std::vector<UnwindRecord> unwinds;        // v7
    std::vector<SegmentRecord> segments;
    std::vector<std::string> imports;         // "NID#library", written into 128-byte fields
    std::vector<RelocationRecord> relocations;
    std::vector<uint8_t> image;               // the memory image; header image size = image.size()
    // Overrides of counts/sizes written in the file, for deliberately broken variants:
    std::optional<uint64_t> image_size_field, segment_count_field, relocation_count_field,
        import_count_field, module_count_field, binding_count_field, export_count_field,
        unwind_count_field;
    std::string magic_override;               // when non-empty, written instead of "RGIMAGE<version>"
};

// Character fields (module names, export NIDs, import names) are NUL-padded; a string as long
// as its field or longer fills the field without a NUL, which makes an unterminated field.
std::vector<uint8_t> WriteBootImage(const BootImageLayout& layout);
bool WriteBootImageFile(const std::string& path, const BootImageLayout& layout);

// A small valid image: one RX page whose entry does exit_group(exit_code) (mov edi,code;
// mov eax,231; syscall), for the given version. Versions 3 and up also get a linked module
// page ("libc.prx", init returns 0) and a read-write data page holding the procparam; the
// module, TLS and unwind metadata are filled validly as the version needs.
BootImageLayout MakeExitImage(int version, int exit_code);

}  // namespace BootImageTools
