/*
 * Reads a boot image in two halves. read_boot_image takes the header and the metadata blocks in
 * file order, with the version digit deciding which blocks exist, and tests them along the way;
 * read_boot_image_memory later reads the memory image into the caller's area. Between the halves
 * the open file stays in image->file, whose consumed count tells where the memory image starts.
 * The order of the reads is the file's layout and must not change, and later tests rely on counts
 * and ranges tested earlier. There is no error return: a failed test ends the process.
 */
#include "runtime/loader/boot_image.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/alignment.h"
#include "platform/error.h"
#include "platform/file.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/startup/runtime_error.h"

// Metadata is read through a small buffer field by field; the memory image bypasses the buffer
// and is read at its file offset straight into its final place.
struct BootFile {
    Platform::FileHandle fd = Platform::kInvalidFileHandle;
    uint64_t consumed = 0;  // logical file position of the next unread byte
    size_t pos = 0;
    size_t len = 0;
    uint8_t buffer[64 * 1024];

    ~BootFile() {
        Platform::CloseFileHandle(fd);
    }
};

namespace {

// End of file and a read error both give false and leave the buffer empty; the callers see either
// one as a short read.
bool boot_fill(BootFile* file) {
    file->pos = 0;
    file->len = 0;
    const int64_t got = Platform::ReadFile(file->fd, file->buffer, sizeof(file->buffer));
    if (got <= 0) {
        return false;
    }
    file->len = static_cast<size_t>(got);
    return true;
}

// Copies up to `size` bytes; returns how many were available.
size_t boot_read_some(BootFile* file, void* out, size_t size) {
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
        // A value may straddle two fills: with 3 bytes left, a u64 takes those 3, refills and
        // takes the other 5.
        if (file->pos == file->len && !boot_fill(file)) {
            break;
        }
        const size_t take = std::min(size - done, file->len - file->pos);
        std::memcpy(dst + done, file->buffer + file->pos, take);
        file->pos += take;
        done += take;
    }
    // Counts the bytes handed out, not those fetched, so read-ahead in the buffer does not shift
    // the start of the memory image.
    file->consumed += done;
    return done;
}

void boot_read_exact(BootFile* file, void* out, size_t size, const char* short_message) {
    if (boot_read_some(file, out, size) != size) {
        runtime_error_exit(short_message);
    }
}

void boot_read_fixed(BootFile* file, void* out, size_t size) {
    boot_read_exact(file, out, size, "truncated boot file");
}

// Turns a failed allocation into the reader's usual exit. Callers test the count against its limit
// first. New elements are zero, which import_bound_kind relies on to mean unbound.
template <typename T>
void boot_resize(std::vector<T>& vec, uint64_t count) {
    try {
        vec.resize(count);
    } catch (const std::bad_alloc&) {
        runtime_error_exit("allocation failed");
    } catch (const std::length_error&) {
        runtime_error_exit("allocation failed");
    }
}

bool has_nul(const char* field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

// [start, start + length) lies in [base, base + size); no arithmetic can wrap.
bool range_inside(uint64_t start, uint64_t length, uint64_t base, uint64_t size) {
    // With base 0x1000 and size 0x100, start 0x10F8 takes a length of up to 8: rel is 0xF8 and
    // size - rel is 8. An empty range at the very end passes.
    if (start < base) {
        return false;
    }
    const uint64_t rel = start - base;
    return rel <= size && length <= size - rel;
}

// Half-open: the end offset itself is outside, and a size of 0 contains nothing.
bool offset_inside(uint64_t offset, uint64_t base, uint64_t size) {
    return offset >= base && offset - base < size;
}

bool range_in_one_segment(const BootImage& image, uint64_t start, uint64_t length) {
    for (const BootSegment& seg : image.segments) {
        if (range_inside(start, length, seg.image_offset, seg.size)) {
            return true;
        }
    }
    return false;
}

void read_tls_block(BootFile* file, BootTls* tls) {
    tls->image_offset = boot_read_u64(file);
    tls->file_size = boot_read_u64(file);
    tls->memory_size = boot_read_u64(file);
    tls->alignment = boot_read_u64(file);
}

// The first six fields, shared by every module record layout.
void read_module_common(BootFile* file, LinkedModule* module) {
    module->image_offset = boot_read_u64(file);
    module->size = boot_read_u64(file);
    module->init_offset = boot_read_u64(file);
    module->tls_image_offset = boot_read_u64(file);
    module->tls_memory_size = boot_read_u64(file);
    module->tls_file_size = boot_read_u64(file);
}

// Items 4 and 5: modules, the main executable's TLS block, the binding count, the procparam.
void read_module_metadata(BootFile* file, BootImage* image) {
    // Versions 3 and 4 have no module count or id: there is one module, its TLS id is fixed at 2,
    // and the binding count comes before the procparam. In version 3 eboot_tls stays zero, which
    // passes check_eboot_tls.
    if (image->version <= 4) {
        LinkedModule& module = image->modules[0];
        read_module_common(file, &module);
        module.tls_module_id = 2;
        image->module_count = 1;
        image->binding_count = boot_read_u64(file);
        image->procparam_offset = boot_read_u64(file);
        if (image->version == 4) {
            read_tls_block(file, &image->eboot_tls);
        }
        return;
    }
    image->procparam_offset = boot_read_u64(file);
    read_tls_block(file, &image->eboot_tls);
    image->module_count = boot_read_u64(file);
    // The upper limit is the size of the fixed modules array; the lower one lets read_unwind use
    // modules[0].
    if (image->module_count < 1 || image->module_count > kBootMaxModules) {
        runtime_error_exit("invalid module count");
    }
    for (uint64_t i = 0; i < image->module_count; ++i) {
        LinkedModule& module = image->modules[i];
        read_module_common(file, &module);
        module.tls_module_id = boot_read_u64(file);
        // A version 5 record ends after the TLS id, 7 fields or 56 bytes, so flags and
        // start_param_offset stay 0 and only the first module gets a name. Versions 6 and 7 add
        // two fields and the 64-byte name, 136 bytes in all.
        if (image->version == 5) {
            if (i == 0) {
                std::strcpy(module.name, "libc.prx");
            }
            continue;
        }
        module.flags = boot_read_u64(file);
        module.start_param_offset = boot_read_u64(file);
        boot_read_fixed(file, module.name, kBootModuleNameSize);
        if (!has_nul(module.name, kBootModuleNameSize)) {
            runtime_error_exit("bad module name");
        }
    }
    image->binding_count = boot_read_u64(file);
}

void check_eboot_tls(const BootImage& image) {
    const BootTls& tls = image.eboot_tls;
    const uint64_t n = image.image_size;
    // Accepts 0 and powers of two: 16 & 15 is 0, while 48 & 47 is 32.
    const bool align_ok =
        tls.alignment <= kBootMaxTlsAlign && (tls.alignment & (tls.alignment - 1)) == 0;
    if (tls.file_size > tls.memory_size || tls.memory_size > kBootMaxTlsSize ||
        tls.image_offset > n || tls.file_size > n - tls.image_offset || !align_ok) {
        runtime_error_exit("invalid eboot TLS metadata");
    }
}

bool linked_module_valid(const LinkedModule& m, uint64_t n) {
    if (m.image_offset >= n || m.size == 0 || m.size > n - m.image_offset) {
        return false;
    }
    if (!offset_inside(m.init_offset, m.image_offset, m.size)) {
        return false;
    }
    // Id 0 means the module has no TLS, so its TLS fields are not looked at. Otherwise the id must
    // be 2 to 31, and the full memory size, not just the file size, has to fit inside the image.
    if (m.tls_module_id != 0) {
        if (m.tls_image_offset >= n || m.tls_memory_size > n - m.tls_image_offset ||
            m.tls_memory_size > kBootMaxTlsSize || m.tls_module_id > kBootMaxTlsModuleId ||
            m.tls_module_id == 1 || m.tls_file_size > m.tls_memory_size) {
            return false;
        }
    }
    if (m.flags > kModuleDeferred) {
        return false;
    }
    if (m.start_param_offset != 0 && !offset_inside(m.start_param_offset, m.image_offset, m.size)) {
        return false;
    }
    return true;
}

void read_bindings(BootFile* file, BootImage* image) {
    if (image->binding_count > image->import_count) {
        runtime_error_exit("invalid binding count");
    }
    for (uint64_t i = 0; i < image->binding_count; ++i) {
        NativeBinding binding;
        binding.import_index = boot_read_u64(file);
        binding.target_offset = boot_read_u64(file);
        binding.kind = boot_read_u64(file);
        bool in_module = false;
        // The target must lie in a linked module; an offset in the main executable alone is
        // refused.
        for (uint64_t m = 0; m < image->module_count && !in_module; ++m) {
            in_module = offset_inside(binding.target_offset, image->modules[m].image_offset,
                                      image->modules[m].size);
        }
        // The index is tested before it is used on import_bound_kind. A kind already stored there
        // means a second binding for the same import, which is refused.
        if (image->module_count == 0 || !in_module || binding.import_index >= image->import_count ||
            (binding.kind != kBindFunction && binding.kind != kBindData) ||
            image->import_bound_kind[binding.import_index] != 0) {
            runtime_error_exit("invalid native binding");
        }
        image->import_target_offset[binding.import_index] = binding.target_offset;
        image->import_bound_kind[binding.import_index] = static_cast<uint8_t>(binding.kind);
    }
}

void read_exports(BootFile* file, BootImage* image) {
    const uint64_t count = boot_read_u64(file);
    if (count > kBootMaxExports) {
        runtime_error_exit("invalid export count");
    }
    boot_resize(image->exports, count);
    uint64_t previous_module = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t module_index = boot_read_u64(file);
        ModuleExport& exp = image->exports[i];
        boot_read_fixed(file, exp.name, kBootExportNameSize);
        exp.image_offset = boot_read_u64(file);
        exp.kind = boot_read_u64(file);
        // Module indexes must not go down, so each module's exports form one run. Indexes 0, 0, 2
        // give module 0 first_export 0 and count 2, module 2 first_export 2 and count 1, and
        // module 1 a count of 0; 0, 2, 0 is refused. The range test comes before
        // modules[module_index] is used.
        if (module_index < previous_module || module_index >= image->module_count ||
            !has_nul(exp.name, kBootExportNameSize) ||
            (exp.kind != kBindFunction && exp.kind != kBindData) ||
            !offset_inside(exp.image_offset, image->modules[module_index].image_offset,
                           image->modules[module_index].size)) {
            runtime_error_exit("invalid module export");
        }
        LinkedModule& module = image->modules[module_index];
        if (module.export_count == 0) {
            module.first_export = i;
        }
        module.export_count += 1;
        previous_module = module_index;
    }
}

void read_unwind(BootFile* file, BootImage* image) {
    const uint64_t count = boot_read_u64(file);
    // One entry per module in module order, then one for the main executable: 2 modules need 3
    // entries.
    if (count != image->module_count + 1) {
        runtime_error_exit("invalid unwind table");
    }
    const uint64_t n = image->image_size;
    for (uint64_t i = 0; i < count; ++i) {
        ModuleUnwind u;
        u.eh_frame_hdr_offset = boot_read_u64(file);
        u.eh_frame_offset = boot_read_u64(file);
        u.eh_frame_size = boot_read_u64(file);
        u.text_offset = boot_read_u64(file);
        u.text_size = boot_read_u64(file);
        if (u.eh_frame_hdr_offset >= n || u.eh_frame_offset >= n ||
            u.eh_frame_size > n - u.eh_frame_offset || u.text_offset >= n ||
            u.text_size > n - u.text_offset) {
            runtime_error_exit("invalid unwind metadata");
        }
        if (i < image->module_count) {
            image->modules[i].unwind = u;
        } else {
            image->main_module.unwind = u;
        }
    }
    // The main executable has no module record; it is taken to fill the image from 0 up to the
    // first module.
    image->main_module.image_offset = 0;
    image->main_module.size = image->modules[0].image_offset;
    std::strcpy(image->main_module.name, "eboot.bin");
}

void read_segments(BootFile* file, BootImage* image, uint64_t page_size) {
    boot_resize(image->segments, image->segment_count);
    const uint64_t n = image->image_size;
    for (BootSegment& seg : image->segments) {
        seg.image_offset = boot_read_u64(file);
        seg.size = boot_read_u64(file);
        seg.flags = boot_read_u64(file);
        // Offsets must be page multiples because protection works on whole pages; sizes need not
        // be. Flags have three known bits, so 8 and above are refused.
        if (seg.image_offset > n || seg.size > n - seg.image_offset ||
            seg.image_offset % page_size != 0 || seg.flags >= 8) {
            runtime_error_exit("bad segment");
        }
    }
}

void read_import_names(BootFile* file, BootImage* image) {
    boot_resize(image->import_names, image->import_count * kBootImportNameSize);
    boot_read_exact(file, image->import_names.data(), image->import_names.size(),
                    "truncated import names");
    for (uint64_t i = 0; i < image->import_count; ++i) {
        // import_name hands out a bare pointer into this block, so a field without a NUL would run
        // on into the next one.
        if (!has_nul(image->import_names.data() + i * kBootImportNameSize, kBootImportNameSize)) {
            runtime_error_exit("unterminated import name");
        }
    }
}

void read_relocations(BootFile* file, BootImage* image, uint64_t page_size) {
    boot_resize(image->relocations, image->relocation_count);
    // Relocations of one segment usually follow each other: try the last hit first.
    const BootSegment* last = nullptr;
    for (BootRelocation& rel : image->relocations) {
        rel.slot_offset = boot_read_u64(file);
        rel.kind = boot_read_u64(file);
        rel.value = boot_read_u64(file);
        rel.addend = boot_read_u64(file);
        // The 8-byte slot must fit whole in one segment. The pointer stays valid because segments
        // is not resized during this loop.
        bool slot_ok = last && range_inside(rel.slot_offset, 8, last->image_offset, last->size);
        for (size_t s = 0; !slot_ok && s < image->segments.size(); ++s) {
            const BootSegment& seg = image->segments[s];
            if (range_inside(rel.slot_offset, 8, seg.image_offset, seg.size)) {
                slot_ok = true;
                last = &seg;
            }
        }
        const bool is_import = rel.kind == kRelocFunctionImport || rel.kind == kRelocDataImport;
        // Kinds above 2 are unknown. For both import kinds value is an index into the imports;
        // only a data import may carry an addend, and it has to be below the page size.
        if (!slot_ok || rel.kind > kRelocDataImport ||
            (is_import && rel.value >= image->import_count) ||
            (rel.kind != kRelocDataImport && rel.addend != 0) || rel.addend >= page_size) {
            runtime_error_exit("bad relocation");
        }
    }
}

// Has to run after read_segments: earlier tests prove only that offsets lie in the image or a
// module, while segments may leave gaps between them.
void check_mapped_metadata(const BootImage& image) {
    if (image.module_count == 0) {
        return;
    }
    for (uint64_t i = 0; i < image.module_count; ++i) {
        const LinkedModule& m = image.modules[i];
        bool ok = boot_offset_in_segment(image, m.init_offset, 0);
        if (ok && m.tls_module_id != 0) {
            ok = range_in_one_segment(image, m.tls_image_offset, m.tls_memory_size);
        }
        if (ok && m.start_param_offset != 0) {
            ok = range_in_one_segment(image, m.start_param_offset, kBootStartParamSize);
        }
        if (!ok) {
            runtime_error_exit("unmapped module metadata");
        }
    }
    if (!range_in_one_segment(image, image.procparam_offset, kBootProcParamSize)) {
        runtime_error_exit("unmapped procparam");
    }
}

// The bindings come before the segments in the file, so their targets can be tested against
// segments only here.
void check_bound_imports(const BootImage& image) {
    for (uint64_t i = 0; i < image.import_count; ++i) {
        const uint8_t kind = image.import_bound_kind[i];
        if (kind == 0) {
            continue;
        }
        const uint64_t target = image.import_target_offset[i];
        if (!boot_offset_in_segment(image, target, 0)) {
            runtime_error_exit("unmapped native export");
        }
        if (kind == kBindFunction && !boot_offset_in_segment(image, target, kSegmentExecute)) {
            runtime_error_exit("native function is not executable");
        }
    }
}

// "<path>: <host text> (<error name>)", for the line under the open failure.
std::string open_failure_reason(const char* path, int error) {
    const std::string text = Platform::ErrorCodeText(error).value_or("unknown error");
    const std::string name = Platform::ErrorCodeName(error).value_or(std::to_string(error));
    return std::string(path) + ": " + text + " (" + name + ")";
}

} // namespace

bool boot_offset_in_segment(const BootImage& image, uint64_t offset, uint64_t required_flags) {
    for (const BootSegment& seg : image.segments) {
        if ((seg.flags & required_flags) == required_flags &&
            offset_inside(offset, seg.image_offset, seg.size)) {
            return true;
        }
    }
    return false;
}

uint64_t boot_final_page_flags(const BootImage& image, uint64_t offset, uint64_t page_size) {
    // Segments are protected in file order over whole pages, so the last one covering the page
    // decides; offsets beyond every segment stay no-access.
    uint64_t flags = 0;
    for (const BootSegment& seg : image.segments) {
        // With 4096-byte pages, a segment at 0 of size 0x1800 covers up to 0x2000. If a later one
        // at 0x1000 has other flags, offset 0x1900 gets the later flags, even when that segment is
        // only 0x100 long.
        const uint64_t covered = seg.size == 0 ? 0 : align_up(seg.size, page_size);
        if (offset_inside(offset, seg.image_offset, covered)) {
            flags = seg.flags;
        }
    }
    return flags;
}

bool boot_offset_executable(const BootImage& image, uint64_t offset, uint64_t page_size) {
    // Both tests are needed: the first refuses the padding after a segment's end, the second a
    // page whose execute right a later segment took away.
    return boot_offset_in_segment(image, offset, kSegmentExecute) &&
           (boot_final_page_flags(image, offset, page_size) & kSegmentExecute) != 0;
}

uint64_t boot_read_u64(BootFile* file) {
    uint8_t bytes[8];
    boot_read_fixed(file, bytes, sizeof(bytes));
    uint64_t value = 0;
    // Starts with the last byte, the highest: bytes 10 02 (hex) followed by zeros give 0x210 on a
    // host of either byte order.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void read_boot_image(const char* path, bool strict_imports, uint64_t page_size, BootImage* image) {
    auto file = std::make_shared<BootFile>();
    file->fd = Platform::OpenFileForReading(path);
    if (file->fd == Platform::kInvalidFileHandle) {
        runtime_error_exit("cannot open boot file; run prepare.py first",
                           open_failure_reason(path, Platform::LastErrorCode()));
    }

    char magic[8];
    if (boot_read_some(file.get(), magic, sizeof(magic)) != sizeof(magic) ||
        std::memcmp(magic, "RGIMAGE", 7) != 0 || magic[7] < '1' || magic[7] > '7') {
        runtime_error_exit("bad boot file signature");
    }
    image->version = static_cast<uint32_t>(magic[7] - '0');

    image->image_size = boot_read_u64(file.get());
    image->entry_offset = boot_read_u64(file.get());
    image->segment_count = boot_read_u64(file.get());
    image->relocation_count = boot_read_u64(file.get());
    image->import_count = boot_read_u64(file.get());
    if (image->version >= 2) {
        image->file_capabilities = boot_read_u64(file.get());
        if (image->file_capabilities >= 2) {
            runtime_error_exit("unknown runtime capabilities");
        }
    }
    image->capabilities = strict_imports ? 0 : image->file_capabilities;
    set_runtime_capabilities(image->capabilities);

    if (image->image_size == 0 || image->image_size > kBootMaxImageSize ||
        image->entry_offset >= image->image_size || image->segment_count == 0 ||
        image->segment_count > kBootMaxSegments || image->relocation_count > kBootMaxRelocations ||
        image->import_count > kBootMaxImports) {
        runtime_error_exit("boot file limits exceeded");
    }

    // Sized for version 1 and 2 files too, since check_bound_imports goes through all imports;
    // zero entries count as unbound.
    boot_resize(image->import_target_offset, image->import_count);
    boot_resize(image->import_bound_kind, image->import_count);

    if (image->has_module_metadata()) {
        read_module_metadata(file.get(), image);
        check_eboot_tls(*image);
        // Bindings and exports are tested against the module ranges, so the ranges have to be
        // valid first.
        for (uint64_t i = 0; i < image->module_count; ++i) {
            if (!linked_module_valid(image->modules[i], image->image_size)) {
                runtime_error_exit("invalid linked module metadata");
            }
        }
        read_bindings(file.get(), image);
        if (image->version >= 6) {
            read_exports(file.get(), image);
        }
        if (image->version == 7) {
            read_unwind(file.get(), image);
        }
    }

    read_segments(file.get(), image, page_size);
    read_import_names(file.get(), image);
    read_relocations(file.get(), image, page_size);
    check_mapped_metadata(*image);
    check_bound_imports(*image);
    image->file = std::move(file);
}

void read_boot_image_memory(BootImage* image, uint8_t* area) {
    BootFile* file = image->file.get();
    const uint64_t n = image->image_size;
    uint64_t done = 0;
    bool failed = false;
    while (done < n) {
        // Reads by file position, as the buffered reads may already have moved further on. With
        // 10000 bytes of metadata the image starts at 10000, though the first fill may have taken
        // 65536.
        const int64_t got =
            Platform::ReadFileAt(file->fd, area + done, n - done, file->consumed + done);
        if (got <= 0) {
            failed = true;
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    uint8_t extra;
    // One byte past the image must read as end of file: 1 means extra data and a negative result
    // an error, and both fail.
    if (failed || Platform::ReadFileAt(file->fd, &extra, 1, file->consumed + n) != 0) {
        runtime_error_exit("incorrect memory image size");
    }
    // Drops the file, so this function can run only once for each read_boot_image. image_base is
    // set only after a complete read.
    image->file.reset();
    image->image_base = area;
}
