/*
 * Turns a BootImageLayout into the bytes of a boot image and builds a small ready-made layout to
 * start from. Fields are appended front to back in one pass, and the version decides which groups
 * appear and in what order. Counts come from the vectors unless an override is set, and nothing is
 * checked here. The file stores no offsets to its tables, so a reader finds each one by walking
 * the counts before it, and moving a write changes the format.
 */
#include "tools/bootimage/boot_image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace BootImageTools {

namespace {

// Append-only buffer: the order of the calls is the order of the bytes in the file.
class ByteWriter {
public:
    // Least significant byte first whatever the host's byte order: 0x1234 becomes 34 12 followed
    // by six zero bytes.
    void U64(uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
    // NUL-padded fixed field; text that does not fit leaves no NUL (a deliberately bad field).
    void Chars(const std::string& text, size_t field_size) {
        // Clipping keeps the field size fixed, so later fields stay in place. "RGIMAGE7" has 8
        // characters and fills the 8-byte magic field with no NUL, while "libc.prx" in a 64-byte
        // field gets 56 NULs.
        const size_t used = std::min(text.size(), field_size);
        bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
        bytes_.insert(bytes_.end(), field_size - used, 0);
    }
    void Bytes(const std::vector<uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // Moves the buffer out, so it is the last call on a writer.
    std::vector<uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

void WriteTls(ByteWriter& out, const TlsRecord& tls) {
    out.U64(tls.image_offset);
    out.U64(tls.file_size);
    out.U64(tls.mem_size);
    out.U64(tls.align);
}

// The six fields that the short record of versions 3 and 4 shares with the longer one; from
// version 5 on the caller appends the rest right after them.
void WriteModuleCommon(ByteWriter& out, const ModuleRecord& module) {
    out.U64(module.image_offset);
    out.U64(module.size);
    out.U64(module.init_offset);
    out.U64(module.tls_image_offset);
    out.U64(module.tls_mem_size);
    out.U64(module.tls_file_size);
}

}  // namespace

std::vector<uint8_t> WriteBootImage(const BootImageLayout& layout) {
    ByteWriter out;
    const int version = layout.version;
    std::string magic = layout.magic_override;
    if (magic.empty()) {
        magic = "RGIMAGE" + std::to_string(version);
    }
    out.Chars(magic, kMagicSize);

    // An override changes the number alone: with image_size_field set to 0, all of layout.image is
    // still written at the end.
    out.U64(layout.image_size_field.value_or(layout.image.size()));
    out.U64(layout.entry_offset);
    out.U64(layout.segment_count_field.value_or(layout.segments.size()));
    out.U64(layout.relocation_count_field.value_or(layout.relocations.size()));
    out.U64(layout.import_count_field.value_or(layout.imports.size()));
    if (version >= 2) {
        out.U64(layout.capabilities);
    }

    const uint64_t binding_count = layout.binding_count_field.value_or(layout.bindings.size());
    if (version == 3 || version == 4) {
        // One module only, in a short record; an empty list writes an all-zero record.
        WriteModuleCommon(out, layout.modules.empty() ? ModuleRecord{} : layout.modules.front());
        out.U64(binding_count);
        out.U64(layout.procparam_offset);
        if (version == 4) {
            WriteTls(out, layout.tls);
        }
    } else if (version >= 5) {
        // From version 5 on, the procparam offset and the TLS record come before the modules and
        // the binding count after them; in versions 3 and 4 the module comes first.
        out.U64(layout.procparam_offset);
        WriteTls(out, layout.tls);
        out.U64(layout.module_count_field.value_or(layout.modules.size()));
        for (const ModuleRecord& module : layout.modules) {
            WriteModuleCommon(out, module);
            out.U64(module.tls_module_id);
            if (version >= 6) {
                out.U64(module.flags);
                out.U64(module.start_param_offset);
                out.Chars(module.name, kModuleNameSize);
            }
        }
        out.U64(binding_count);
    }

    if (version >= 3) {
        for (const BindingRecord& binding : layout.bindings) {
            out.U64(binding.import_index);
            out.U64(binding.target_offset);
            out.U64(binding.kind);
        }
    }
    if (version >= 6) {
        out.U64(layout.export_count_field.value_or(layout.exports.size()));
        for (const ExportRecord& exp : layout.exports) {
            out.U64(exp.module_index);
            out.Chars(exp.nid, kExportNameSize);
            out.U64(exp.image_offset);
            out.U64(exp.kind);
        }
    }
    if (version >= 7) {
        out.U64(layout.unwind_count_field.value_or(layout.unwinds.size()));
        for (const UnwindRecord& unwind : layout.unwinds) {
            out.U64(unwind.eh_frame_hdr);
            out.U64(unwind.eh_frame);
            out.U64(unwind.eh_frame_size);
            out.U64(unwind.text_offset);
            out.U64(unwind.text_size);
        }
    }

    // These three tables and the image close the file in every version, in this order.
    for (const SegmentRecord& segment : layout.segments) {
        out.U64(segment.offset);
        out.U64(segment.size);
        out.U64(segment.flags);
    }
    for (const std::string& name : layout.imports) {
        out.Chars(name, kImportNameSize);
    }
    for (const RelocationRecord& reloc : layout.relocations) {
        out.U64(reloc.slot);
        out.U64(reloc.kind);
        out.U64(reloc.value);
        out.U64(reloc.addend);
    }
    out.Bytes(layout.image);
    return out.Take();
}

bool WriteBootImageFile(const std::string& path, const BootImageLayout& layout) {
    const std::vector<uint8_t> bytes = WriteBootImage(layout);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // Buffered data may reach the disk only when the file is closed, so a full disk can show up
    // first in fclose. The file is closed even after a short write.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

BootImageLayout MakeExitImage(int version, int exit_code) {
    BootImageLayout layout;
    layout.version = version;
    layout.capabilities = version >= 2 ? 1 : 0;
    layout.entry_offset = 0;

    const uint32_t code = static_cast<uint32_t>(exit_code);
    // The exit code is the instruction's little-endian 32-bit operand: 42 gives BF 2A 00 00 00,
    // and -1 gives BF FF FF FF FF.
    const uint8_t exit_code_bytes[] = {
        0xBF, uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24),  // mov edi, code
        0xB8, 0xE7, 0x00, 0x00, 0x00,                                                       // mov eax, 231
        0x0F, 0x05,                                                                         // syscall
        0xF4,                                                                               // hlt (never reached)
    };
    // 0xCC is int3, so a jump to an unused byte of the page traps instead of running on.
    layout.image.assign(kImagePage, 0xCC);
    std::memcpy(layout.image.data(), exit_code_bytes, sizeof(exit_code_bytes));
    layout.segments.push_back({0, kImagePage, kSegmentRead | kSegmentExecute});
    if (version < 3) {
        return layout;
    }

    // Page 1: the linked module, whose initialiser returns 0. Page 2: data with the procparam.
    layout.image.resize(3 * kImagePage, 0);
    // The resize zeroed both new pages; the module page gets the int3 filling too, and the data
    // page stays zero.
    std::fill(layout.image.begin() + kImagePage, layout.image.begin() + 2 * kImagePage, 0xCC);
    layout.image[kImagePage] = 0x31;      // xor eax, eax
    layout.image[kImagePage + 1] = 0xC0;
    layout.image[kImagePage + 2] = 0xC3;  // ret
    layout.segments.push_back({kImagePage, kImagePage, kSegmentRead | kSegmentExecute});
    layout.segments.push_back({2 * kImagePage, kImagePage, kSegmentRead | kSegmentWrite});

    ModuleRecord module;
    module.image_offset = kImagePage;
    module.size = kImagePage;
    module.init_offset = kImagePage;
    module.name = "libc.prx";
    layout.modules.push_back(module);
    layout.procparam_offset = 2 * kImagePage;
    if (version >= 7) {
        // One record for each module and one for the main program, here two, all zero.
        layout.unwinds.resize(layout.modules.size() + 1);
    }
    return layout;
}

}  // namespace BootImageTools
