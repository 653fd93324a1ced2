/*
 * Converts an x86-64 ELF shared object into a boot image layout. The loadable segments are copied
 * to their virtual addresses in one flat image, so an ELF address serves as an image offset from
 * then on. Dynamic relocations become image-relative or import relocations, with imports named by
 * NID and library. Linked modules go through the same class in a nested run and are appended with
 * their offsets shifted; imports that match their exports are then bound. The steps share one
 * layout and depend on their order, and the first failure ends the run with a message.
 */
#include "tools/bootimage/guest_elf_packer.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/alignment.h"
#include "common/nid.h"

namespace BootImageTools {

namespace {

constexpr uint64_t kMaxImageSize = 0x20000000;   // the largest image the runtime accepts
// CheckLimits compares the finished layout with the segment, relocation and import limits, so
// segments and relocations brought in by linked modules count as well.
constexpr uint64_t kMaxSegments = 64;
constexpr uint64_t kMaxRelocations = 1000000;
constexpr uint64_t kMaxImports = 100000;
constexpr uint64_t kMaxTlsSize = 0x100000;
constexpr uint64_t kProcParamSize = 64;
constexpr uint64_t kProcParamSdkVersionOffset = 16;
constexpr uint64_t kMaxModules = 32;

// Used for error messages alone. A type without a case is shown by number, so 200 reads
// "relocation type 200".
std::string RelocationTypeName(uint32_t type) {
    switch (type) {
    case R_X86_64_NONE: return "R_X86_64_NONE";
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_GOT32: return "R_X86_64_GOT32";
    case R_X86_64_PLT32: return "R_X86_64_PLT32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_GOTPCREL: return "R_X86_64_GOTPCREL";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_32S: return "R_X86_64_32S";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_PC16: return "R_X86_64_PC16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_PC8: return "R_X86_64_PC8";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_PC64: return "R_X86_64_PC64";
    case R_X86_64_TLSDESC: return "R_X86_64_TLSDESC";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    case R_X86_64_RELATIVE64: return "R_X86_64_RELATIVE64";
    default: return fmt::format("relocation type {}", type);
    }
}

// A symbol a linked module exports.
struct ExportedSymbol {
    // The plain ELF name; AddLinkedModules hashes it to a NID for the export table.
    std::string name;
    uint64_t offset = 0;  // in the module's own image
    // False means a data object. Functions must lie in an executable segment, objects in any
    // segment.
    bool function = false;
};

// Converts one ELF file, and one object serves for one Run, which moves the layout, imports and
// error out. Exports and Unwind are called after Run has succeeded: they work from the headers and
// the ELF bytes, which stay, and Unwind gets the layout passed in because the member has been
// moved away.
class Packer {
public:
    Packer(const std::vector<uint8_t>& elf, const PackOptions& options, bool as_module = false)
        : elf_(elf), options_(options), as_module_(as_module) {}

    // A module is laid out and relocated like the main program, but has no entry, no
    // procparam and no modules of its own.
    PackResult Run() {
        PackResult result;
        // The order matters: the TLS and relocation steps look into the image LoadSegments built,
        // relocations need the tables ReadDynamic found, and AddModules must come after the
        // program's own imports are numbered. The && chain stops at the first step that fails, so
        // error_ holds that step's message.
        if (CheckOptions() && ReadHeader() && LoadSegments() && ReadTls() && ReadDynamic() &&
            ConvertRelocations() && (as_module_ || (FindEntry() && AddModules())) && CheckLimits()) {
            result.layout = std::move(layout_);
            result.imports = std::move(imports_);
        } else {
            result.error = std::move(error_);
        }
        return result;
    }

    // The defined, default-visibility functions and objects of the dynamic symbol table.
    std::vector<ExportedSymbol> Exports() const {
        // Works on section headers in the file, not on the dynamic table, so an object stripped of
        // them yields an empty list. For a linked module this then surfaces as a missing
        // module_start.
        std::vector<ExportedSymbol> exports;
        const std::optional<Elf64_Shdr> dynsym = FindSectionOfType(SHT_DYNSYM);
        Elf64_Shdr strings;
        // A symbol table's sh_link is the section index of its string table.
        if (!dynsym || !ReadFile(header_.e_shoff + uint64_t{dynsym->sh_link} * sizeof(Elf64_Shdr), strings)) {
            return exports;
        }
        for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= dynsym->sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!ReadFile(dynsym->sh_offset + offset, symbol)) {
                break;
            }
            const uint8_t type = ELF64_ST_TYPE(symbol.st_info);
            const uint8_t binding = ELF64_ST_BIND(symbol.st_info);
            // Skips what other code cannot bind to: undefined and absolute symbols, local or
            // hidden ones, and types other than function and object. The string table's bounds are
            // compared by subtraction, because offset plus size could wrap around.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS ||
                (type != STT_FUNC && type != STT_OBJECT) || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= strings.sh_size ||
                strings.sh_offset > elf_.size() || strings.sh_size > elf_.size() - strings.sh_offset) {
                continue;
            }
            const char* begin = reinterpret_cast<const char*>(elf_.data() + strings.sh_offset + symbol.st_name);
            // The length is capped by the rest of the string table, so a name without a NUL cannot
            // run past it.
            exports.push_back({std::string(begin, strnlen(begin, strings.sh_size - symbol.st_name)),
                               symbol.st_value, type == STT_FUNC});
        }
        return exports;
    }

    // Text range and exception-frame tables of the laid-out program.
    UnwindRecord Unwind(const BootImageLayout& layout) const {
        // The text range spans from the lowest executable segment to the end of the highest, with
        // any gap included: segments at 0x1000 (size 0x2000) and 0x5000 (size 0x1000) give offset
        // 0x1000 and size 0x5000. A text_end of 0 means that no executable segment has been seen
        // yet.
        UnwindRecord unwind;
        uint64_t text_end = 0;
        for (const SegmentRecord& segment : layout.segments) {
            if ((segment.flags & kSegmentExecute) == 0) {
                continue;
            }
            if (text_end == 0 || segment.offset < unwind.text_offset) {
                unwind.text_offset = segment.offset;
            }
            text_end = std::max(text_end, segment.offset + segment.size);
        }
        unwind.text_size = text_end - unwind.text_offset;
        for (const Elf64_Phdr& phdr : phdrs_) {
            if (phdr.p_type == PT_GNU_EH_FRAME) {
                unwind.eh_frame_hdr = phdr.p_vaddr;
            }
        }
        // The frame data is recorded when both the PT_GNU_EH_FRAME header and the .eh_frame
        // section exist. With one of them missing the fields stay zero, and AddLinkedModules reads
        // a zero eh_frame_hdr as "no tables".
        if (const std::optional<Elf64_Shdr> eh_frame = FindSectionNamed(".eh_frame");
            eh_frame && unwind.eh_frame_hdr != 0) {
            unwind.eh_frame = eh_frame->sh_addr;
            unwind.eh_frame_size = eh_frame->sh_size;
        } else {
            unwind.eh_frame_hdr = 0;
        }
        return unwind;
    }

private:
    // Returns false so that a step can store its message and give up in one return statement.
    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Bounds-checked read from the ELF file; on failure the output is left untouched. Subtracting
    // from the file size avoids a wrap for huge offsets: in a 100-byte file, a 64-byte header at
    // offset 40 fails because 60 bytes are left. The memcpy copes with offsets that are not
    // aligned for T.
    template <typename T>
    bool ReadFile(uint64_t offset, T& out) const {
        if (offset > elf_.size() || sizeof(T) > elf_.size() - offset) {
            return false;
        }
        std::memcpy(&out, elf_.data() + offset, sizeof(T));
        return true;
    }

    // Reads from the laid-out image, where the dynamic tables live at their addresses.
    template <typename T>
    bool ReadImage(uint64_t offset, T& out) const {
        const std::vector<uint8_t>& image = layout_.image;
        if (offset > image.size() || sizeof(T) > image.size() - offset) {
            return false;
        }
        std::memcpy(&out, image.data() + offset, sizeof(T));
        return true;
    }

    // Here the size comes before the flags, while InsideSegmentOf takes the flags first. Both are
    // uint64_t, so a swapped call would still compile.
    bool InsideSegment(uint64_t offset, uint64_t size, uint64_t need_flags = 0) const {
        return InsideSegmentOf(layout_, offset, need_flags, size);
    }

    static bool InsideSegmentOf(const BootImageLayout& layout, uint64_t offset, uint64_t need_flags, uint64_t size = 1) {
        for (const SegmentRecord& segment : layout.segments) {
            // The whole range must fit in one segment; one that runs over into an adjacent segment
            // fails. For a segment at 0x1000 of size 0x1000, 8 bytes at 0x1FF8 fit (0xFF8 <=
            // 0xFF8) and 8 bytes at 0x1FFC do not. Testing size against segment.size first keeps
            // the subtraction from wrapping.
            if (offset >= segment.offset && size <= segment.size && offset - segment.offset <= segment.size - size &&
                (segment.flags & need_flags) == need_flags) {
                return true;
            }
        }
        return false;
    }

    // Runs first because later steps branch on the version. Version 1 has no capabilities field,
    // so the layout holds 0 there whatever was asked for.
    bool CheckOptions() {
        if (options_.version < 1 || options_.version > 7) {
            return Fail(fmt::format("unsupported boot image version {} (1 to 7)", options_.version));
        }
        if (options_.capabilities > 1) {
            return Fail(fmt::format("unsupported capabilities {} (0 or 1)", options_.capabilities));
        }
        layout_.version = options_.version;
        layout_.capabilities = options_.version >= 2 ? options_.capabilities : 0;
        return true;
    }

    bool ReadHeader() {
        if (!ReadFile(0, header_) || std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) {
            return Fail("not an ELF file");
        }
        if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB ||
            header_.e_machine != EM_X86_64) {
            return Fail("not a little-endian x86-64 ELF64 file");
        }
        if (header_.e_type != ET_DYN) {
            return Fail("not a shared object (link the guest with -shared)");
        }
        // The table is read in steps of sizeof(Elf64_Phdr), so any other entry size would misread
        // every entry after the first.
        if (header_.e_phentsize != sizeof(Elf64_Phdr) || header_.e_phnum == 0) {
            return Fail("bad program header table");
        }
        for (uint64_t i = 0; i < header_.e_phnum; ++i) {
            Elf64_Phdr phdr;
            if (!ReadFile(header_.e_phoff + i * sizeof(Elf64_Phdr), phdr)) {
                return Fail("truncated program header table");
            }
            phdrs_.push_back(phdr);
        }
        return true;
    }

    // Two passes: the first checks every segment and finds the image's size, the second copies the
    // contents. Nothing is allocated or copied until all of the segments have passed.
    bool LoadSegments() {
        std::vector<Elf64_Phdr> loads;
        for (const Elf64_Phdr& phdr : phdrs_) {
            if (phdr.p_type == PT_LOAD && phdr.p_memsz != 0) {
                loads.push_back(phdr);
            }
        }
        if (loads.empty()) {
            return Fail("no loadable segment");
        }
        // The overlap check below compares a segment with the end of the one before it, which is
        // enough only when they are in address order.
        std::sort(loads.begin(), loads.end(),
                  [](const Elf64_Phdr& a, const Elf64_Phdr& b) { return a.p_vaddr < b.p_vaddr; });
        uint64_t image_end = 0;
        for (const Elf64_Phdr& load : loads) {
            if (load.p_filesz > load.p_memsz || load.p_offset > elf_.size() ||
                load.p_filesz > elf_.size() - load.p_offset) {
                return Fail(fmt::format("segment at 0x{:x} lies outside the file", load.p_vaddr));
            }
            // Must come before the rounding below: once both values are bounded, p_vaddr + p_memsz
            // and its rounding up cannot overflow.
            if (load.p_vaddr >= kMaxImageSize || load.p_memsz > kMaxImageSize - load.p_vaddr) {
                return Fail(fmt::format("segment at 0x{:x} lies beyond the largest image (0x{:x} bytes)",
                                        load.p_vaddr, kMaxImageSize));
            }
            // Segments grow to whole pages: address 0x1234 with size 0x100 becomes 0x1000 to
            // 0x2000. A following segment at 0x1F00 would start on that same page and is refused.
            const uint64_t start = align_down(load.p_vaddr, kImagePage);
            const uint64_t end = align_up(load.p_vaddr + load.p_memsz, kImagePage);
            if (start < image_end) {
                // Protections are per page, so two segments cannot share one.
                return Fail(fmt::format("segments share the page at 0x{:x}; link with -z max-page-size=4096 "
                                        "-z separate-code",
                                        start));
            }
            image_end = end;
            // The ELF bits PF_X = 1, PF_W = 2 and PF_R = 4 equal the kSegment constants, so the
            // flags need no translation.
            layout_.segments.push_back({start, end - start, load.p_flags & (PF_X | PF_W | PF_R)});
        }
        // Zero filling supplies the part of a segment beyond p_filesz, such as .bss. Gaps between
        // segments are zero bytes in the image too, but belong to no segment.
        layout_.image.assign(image_end, 0);
        for (const Elf64_Phdr& load : loads) {
            std::memcpy(layout_.image.data() + load.p_vaddr, elf_.data() + load.p_offset, load.p_filesz);
        }
        return true;
    }

    // Records where the initial TLS data lies in the image, so LoadSegments must have run. Without
    // a PT_TLS header the layout's TLS record stays zero.
    bool ReadTls() {
        for (const Elf64_Phdr& phdr : phdrs_) {
            if (phdr.p_type != PT_TLS) {
                continue;
            }
            if (as_module_) {
                return Fail("thread-local storage in a linked module is not supported");
            }
            if (options_.version < 4) {
                return Fail(fmt::format("thread-local storage needs boot image version 4 or later (asked for {})",
                                        options_.version));
            }
            // A power of two has no bit in common with itself minus one: 64 & 63 is 0, while 48 &
            // 47 is 32 and is refused. Alignment 0 passes and is stored as 0; more than a page is
            // refused.
            const bool align_ok = phdr.p_align == 0 || ((phdr.p_align & (phdr.p_align - 1)) == 0 && phdr.p_align <= kImagePage);
            // The initial data must lie inside the image, but p_memsz may reach past it, since the
            // zeroed rest of a TLS block takes up no room there.
            if (phdr.p_filesz > phdr.p_memsz || phdr.p_memsz > kMaxTlsSize || !align_ok ||
                phdr.p_vaddr > layout_.image.size() || phdr.p_filesz > layout_.image.size() - phdr.p_vaddr) {
                return Fail(fmt::format("unsupported TLS segment (size 0x{:x}, initial 0x{:x}, alignment {})",
                                        phdr.p_memsz, phdr.p_filesz, phdr.p_align));
            }
            layout_.tls = {phdr.p_vaddr, phdr.p_filesz, phdr.p_memsz, phdr.p_align};
        }
        return true;
    }

    // Notes where the relocation, symbol and string tables lie, and refuses features that the boot
    // image cannot express. Tables that are absent keep size 0, which makes the conversion loops
    // do nothing. The same refusals hold for linked modules.
    bool ReadDynamic() {
        const Elf64_Phdr* dynamic = nullptr;
        for (const Elf64_Phdr& phdr : phdrs_) {
            if (phdr.p_type == PT_DYNAMIC) {
                dynamic = &phdr;
            }
        }
        if (dynamic == nullptr) {
            return true;  // nothing to relocate
        }
        // The entries are read from the file, while the tables they point to are read from the
        // image later, because their addresses are virtual ones. DT_NULL ends the list even if
        // p_filesz has room for more.
        for (uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic->p_filesz; offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            if (!ReadFile(dynamic->p_offset + offset, entry)) {
                return Fail("truncated dynamic section");
            }
            const uint64_t value = entry.d_un.d_val;
            switch (entry.d_tag) {
            case DT_NULL: return true;
            case DT_RELA: rela_ = value; break;
            case DT_RELASZ: rela_size_ = value; break;
            case DT_RELAENT:
                if (value != sizeof(Elf64_Rela)) {
                    return Fail(fmt::format("unsupported relocation entry size {}", value));
                }
                break;
            case DT_JMPREL: jmprel_ = value; break;
            case DT_PLTRELSZ: jmprel_size_ = value; break;
            // The PLT table is later read as Elf64_Rela entries, so another format would be
            // misread.
            case DT_PLTREL:
                if (value != DT_RELA) {
                    return Fail("unsupported PLT relocations (DT_PLTREL is not DT_RELA)");
                }
                break;
            case DT_SYMTAB: symtab_ = value; break;
            case DT_STRTAB: strtab_ = value; break;
            case DT_STRSZ: strtab_size_ = value; break;
            case DT_SYMENT:
                if (value != sizeof(Elf64_Sym)) {
                    return Fail(fmt::format("unsupported symbol entry size {}", value));
                }
                break;
            case DT_REL:
            case DT_RELSZ:
                return Fail("unsupported DT_REL relocations (only RELA is used on x86-64)");
            case DT_RELR:
            case DT_RELRSZ:
                return Fail("unsupported DT_RELR packed relocations; link without -z pack-relative-relocs");
            case DT_INIT:
                return Fail("unsupported DT_INIT initialiser: a boot image runs no initialisers of the main program");
            // Toolchains may emit an empty constructor array, so its size decides: 0 passes,
            // anything else is refused.
            case DT_INIT_ARRAYSZ:
            case DT_PREINIT_ARRAYSZ:
                if (value != 0) {
                    return Fail("unsupported constructors (DT_INIT_ARRAY): a boot image runs no initialisers of "
                                "the main program");
                }
                break;
            default: break;
            }
        }
        return true;
    }

    // The dynamic table gives no symbol count, so the index is bounded by the largest image and by
    // what ReadImage can reach. On false, the symbol may already be filled in while the name is
    // not; callers must use neither.
    bool ReadSymbol(uint64_t index, Elf64_Sym& symbol, std::string& name) const {
        if (index > (kMaxImageSize / sizeof(Elf64_Sym)) || !ReadImage(symtab_ + index * sizeof(Elf64_Sym), symbol)) {
            return false;
        }
        // The string table must lie wholly in the image and the name must start inside it, so the
        // bounded strnlen below stays within the table.
        if (symbol.st_name >= strtab_size_ || strtab_ > layout_.image.size() ||
            strtab_size_ > layout_.image.size() - strtab_) {
            return false;
        }
        const char* begin = reinterpret_cast<const char*>(layout_.image.data() + strtab_ + symbol.st_name);
        name.assign(begin, strnlen(begin, strtab_size_ - symbol.st_name));
        return true;
    }

    // Returns the position of an import in the layout and appends it on first use. Relocations
    // store this index, so entries must not be reordered or removed later. Linked modules use the
    // same list, which gives a name used by both program and module one entry.
    uint64_t ImportIndex(const std::string& import_name) {
        const auto it = std::find(layout_.imports.begin(), layout_.imports.end(), import_name);
        if (it != layout_.imports.end()) {
            return static_cast<uint64_t>(it - layout_.imports.begin());
        }
        layout_.imports.push_back(import_name);
        return layout_.imports.size() - 1;
    }

    // An entry has 24 bytes: a size of 48 converts two entries, 50 is refused, and 0 succeeds with
    // nothing to do.
    bool ConvertTable(uint64_t table, uint64_t size) {
        if (size % sizeof(Elf64_Rela) != 0) {
            return Fail("relocation table size is not a whole number of entries");
        }
        for (uint64_t offset = 0; offset < size; offset += sizeof(Elf64_Rela)) {
            Elf64_Rela rela;
            if (!ReadImage(table + offset, rela)) {
                return Fail("relocation table lies outside the loaded segments");
            }
            if (!ConvertRelocation(rela)) {
                return false;
            }
        }
        return true;
    }

    // Turns one ELF relocation into at most one layout relocation. A target inside the object
    // becomes an image offset, and an undefined symbol becomes an index into the imports. No slot
    // in the image is written here, since the final addresses are not known yet.
    bool ConvertRelocation(const Elf64_Rela& rela) {
        const uint32_t type = ELF64_R_TYPE(rela.r_info);
        const uint64_t addend = static_cast<uint64_t>(rela.r_addend);
        const std::string where = fmt::format("{} at 0x{:x}", RelocationTypeName(type), rela.r_offset);
        if (type == R_X86_64_NONE) {
            return true;
        }
        if (type != R_X86_64_RELATIVE && type != R_X86_64_64 && type != R_X86_64_GLOB_DAT &&
            type != R_X86_64_JUMP_SLOT) {
            return Fail("unsupported relocation " + where);
        }
        // All of the accepted types store a 64-bit value. The slot need not be in a writable
        // segment.
        if (!InsideSegment(rela.r_offset, 8)) {
            return Fail(where + ": the 8-byte slot is not inside one segment");
        }
        // Example: slot 0x3000 with addend 0x1500 gives kind 0 with value 0x1500, the target's
        // image offset; the layout's own addend field stays 0.
        if (type == R_X86_64_RELATIVE) {
            layout_.relocations.push_back({rela.r_offset, kRelocImageRelative, addend, 0});
            return true;
        }

        Elf64_Sym symbol;
        std::string name;
        if (!ReadSymbol(ELF64_R_SYM(rela.r_info), symbol, name)) {
            return Fail(where + ": bad symbol index");
        }
        const uint8_t symbol_type = ELF64_ST_TYPE(symbol.st_info);
        // GLOB_DAT and JUMP_SLOT take the symbol's address alone; R_X86_64_64 adds the addend.
        const uint64_t effective_addend = type == R_X86_64_64 ? addend : 0;
        // For a symbol at 0x2010 with addend 8, R_X86_64_64 yields 0x2018 and GLOB_DAT yields
        // 0x2010. The refused kinds do not fit an image offset: an absolute symbol does not move
        // with the image, a TLS value is an offset into the TLS block, and an IFUNC's address
        // comes from calling its resolver.
        if (symbol.st_shndx != SHN_UNDEF) {
            if (symbol.st_shndx == SHN_ABS || symbol_type == STT_TLS || symbol_type == STT_GNU_IFUNC) {
                return Fail(fmt::format("{}: unsupported reference to symbol '{}'", where, name));
            }
            layout_.relocations.push_back({rela.r_offset, kRelocImageRelative, symbol.st_value + effective_addend, 0});
            return true;
        }
        if (name.empty()) {
            return Fail(where + ": reference to an unnamed undefined symbol");
        }
        const char* kind_reason = ImportKindReason(name, type, symbol_type);
        // This compares pointers, not text. It works because ImportKindReason returns the
        // kDataReason constant itself; another literal with the same words need not have the same
        // address.
        const bool function = kind_reason != kDataReason;
        if (function && effective_addend != 0) {
            return Fail(fmt::format("{}: addend {} on function import '{}' (the format allows none)", where,
                                    rela.r_addend, name));
        }
        // A negative addend is refused as well: cast to unsigned, -8 becomes 0xFFFFFFFFFFFFFFF8,
        // far above the page size.
        if (!function && effective_addend >= kImagePage) {
            return Fail(fmt::format("{}: addend {} on data import '{}' (the format allows 0 to {})", where,
                                    rela.r_addend, name, kImagePage - 1));
        }
        // A library given for this symbol takes precedence over the default one.
        const auto mapped = options_.symbol_libraries.find(name);
        const std::string& library = mapped != options_.symbol_libraries.end() ? mapped->second : options_.default_library;
        const std::string import_name = nid_from_symbol_name(name) + "#" + library;
        // The name must be shorter than its 128-byte field, because WriteBootImage would cut a
        // longer one and leave no NUL.
        if (library.empty() || import_name.size() >= kImportNameSize) {
            return Fail(fmt::format("bad library name '{}' for symbol '{}'", library, name));
        }
        const uint64_t index = ImportIndex(import_name);
        // True just when ImportIndex has added the name, which keeps imports_ parallel to
        // layout_.imports. That holds as long as linked modules, which extend the layout's list
        // alone, are added after this step. A later use of the same name keeps the kind and reason
        // first recorded.
        if (index == imports_.size()) {
            imports_.push_back({name, import_name, function, kind_reason});
        }
        layout_.relocations.push_back({rela.r_offset, function ? kRelocFunctionImport : kRelocDataImport,
                                     index, effective_addend});
        return true;
    }

    static constexpr const char* kDataReason = "neither called nor named a function";

    // Undefined symbols have no type in most objects: the kind comes from how the code uses them.
    const char* ImportKindReason(const std::string& name, uint32_t type, uint8_t symbol_type) const {
        // The first four answers all mean "function", so their order affects the reported reason
        // and not the kind. What the code does with a symbol is tested before its declared type
        // and the user's list.
        if (type == R_X86_64_JUMP_SLOT || plt_called_.count(name) != 0) {
            return "called through the PLT";
        }
        if (slot_called_.count(name) != 0) {
            return "called or jumped to through its GOT slot";
        }
        if (symbol_type == STT_FUNC) {
            return "typed as a function";
        }
        if (options_.function_symbols.count(name) != 0) {
            return "named by --function";
        }
        return kDataReason;
    }

    // Code built without a PLT (-fno-plt) calls an import as `call *slot(%rip)` (FF 15) or
    // tail-calls it as `jmp *slot(%rip)` (FF 25), the slot being the symbol's GOT entry.
    bool CollectSlotCalls() {
        // Works in two steps: collect the slots that will hold an import's address, then search
        // the executable segments for calls and jumps through them.
        std::map<uint64_t, std::string> slots;  // GOT slot offset -> undefined symbol
        for (const auto& [table, size] : {std::pair{rela_, rela_size_}, std::pair{jmprel_, jmprel_size_}}) {
            for (uint64_t offset = 0; offset + sizeof(Elf64_Rela) <= size; offset += sizeof(Elf64_Rela)) {
                Elf64_Rela rela;
                Elf64_Sym symbol;
                std::string name;
                if (!ReadImage(table + offset, rela)) {
                    return Fail("relocation table lies outside the loaded segments");
                }
                const uint32_t type = ELF64_R_TYPE(rela.r_info);
                // With a non-zero addend the slot would hold an address other than the symbol's
                // own, so a call through it would not show the symbol to be a function.
                if ((type == R_X86_64_GLOB_DAT || (type == R_X86_64_64 && rela.r_addend == 0)) &&
                    ReadSymbol(ELF64_R_SYM(rela.r_info), symbol, name) && symbol.st_shndx == SHN_UNDEF &&
                    !name.empty()) {
                    slots.emplace(rela.r_offset, name);
                }
            }
        }
        if (slots.empty()) {
            return true;
        }
        constexpr uint64_t kInstructionSize = 6;  // FF /2 or FF /4, ModRM rip+disp32, disp32
        const std::vector<uint8_t>& image = layout_.image;
        for (const SegmentRecord& segment : layout_.segments) {
            if ((segment.flags & kSegmentExecute) == 0 || segment.offset >= image.size()) {
                continue;
            }
            const uint64_t end = std::min<uint64_t>(segment.offset + segment.size, image.size());
            // Steps one byte at a time without decoding instructions, so no call is missed through
            // lost alignment. Bytes that merely look like a call are mostly sorted out by the
            // target, which must be a collected slot.
            for (uint64_t at = segment.offset; at + kInstructionSize <= end; ++at) {
                if (image[at] != 0xFF || (image[at + 1] != 0x15 && image[at + 1] != 0x25)) {
                    continue;
                }
                int32_t displacement = 0;
                std::memcpy(&displacement, image.data() + at + 2, sizeof(displacement));
                // The displacement counts from the end of the instruction: at 0x1000 with
                // displacement 0x2FFA the slot is 0x1000 + 6 + 0x2FFA = 0x4000. Widening through
                // int64_t keeps the sign, so a slot before the code comes out right by unsigned
                // wraparound.
                const uint64_t target = at + kInstructionSize + static_cast<uint64_t>(int64_t{displacement});
                if (const auto it = slots.find(target); it != slots.end()) {
                    slot_called_.insert(it->second);
                }
            }
        }
        return true;
    }

    // Symbols the object calls through the PLT are functions wherever else they appear.
    bool CollectCalledSymbols(uint64_t table, uint64_t size) {
        // A partial entry at the end is left out here; ConvertTable is the one that refuses such a
        // size. Called for both tables, since JUMP_SLOT entries may also be counted in the main
        // one.
        for (uint64_t offset = 0; offset + sizeof(Elf64_Rela) <= size; offset += sizeof(Elf64_Rela)) {
            Elf64_Rela rela;
            Elf64_Sym symbol;
            std::string name;
            if (!ReadImage(table + offset, rela)) {
                return Fail("relocation table lies outside the loaded segments");
            }
            if (ELF64_R_TYPE(rela.r_info) == R_X86_64_JUMP_SLOT && ReadSymbol(ELF64_R_SYM(rela.r_info), symbol, name)) {
                plt_called_.insert(name);
            }
        }
        return true;
    }

    // Example of an overlap: DT_RELA at 0x500 with size 0x120 and DT_JMPREL at 0x5C0 with size
    // 0x60. The PLT table starts 0xC0 bytes in and fills the remaining 0x60, so its size is set to
    // 0 and its entries are reached through the main table.
    bool ConvertRelocations() {
        // Some linkers count the PLT relocations inside DT_RELASZ as well; convert them once.
        if (jmprel_size_ != 0 && jmprel_ >= rela_ && jmprel_ - rela_ <= rela_size_ &&
            jmprel_size_ <= rela_size_ - (jmprel_ - rela_)) {
            jmprel_size_ = 0;
        }
        // All collecting must finish before the first conversion. A GLOB_DAT entry can precede the
        // JUMP_SLOT entry of the same symbol, and converting it at once would make it a data
        // import.
        return CollectCalledSymbols(rela_, rela_size_) && CollectCalledSymbols(jmprel_, jmprel_size_) &&
               CollectSlotCalls() && ConvertTable(rela_, rela_size_) && ConvertTable(jmprel_, jmprel_size_);
    }

    // `_start` from the section symbol tables, for objects linked without an entry address.
    std::optional<uint64_t> FindStartSymbol() const {
        // An object without section headers, or with an entry size the loop cannot step by, counts
        // as having no _start.
        if (header_.e_shentsize != sizeof(Elf64_Shdr)) {
            return std::nullopt;
        }
        // Unreadable sections and those of other types are passed over, as this is a search and
        // not a validation. The first defined _start in section order wins.
        for (uint64_t i = 0; i < header_.e_shnum; ++i) {
            Elf64_Shdr section, strings;
            if (!ReadFile(header_.e_shoff + i * sizeof(Elf64_Shdr), section) ||
                (section.sh_type != SHT_SYMTAB && section.sh_type != SHT_DYNSYM) ||
                !ReadFile(header_.e_shoff + uint64_t{section.sh_link} * sizeof(Elf64_Shdr), strings)) {
                continue;
            }
            for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                if (!ReadFile(section.sh_offset + offset, symbol)) {
                    break;
                }
                // The array has 7 bytes with its NUL, and all 7 are compared, so "_start_main"
                // does not match.
                const char name[] = "_start";
                if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size ||
                    strings.sh_size - symbol.st_name < sizeof(name) || strings.sh_offset > elf_.size() ||
                    strings.sh_size > elf_.size() - strings.sh_offset) {
                    continue;
                }
                if (std::memcmp(elf_.data() + strings.sh_offset + symbol.st_name, name, sizeof(name)) == 0) {
                    return symbol.st_value;
                }
            }
        }
        return std::nullopt;
    }

    // An ELF entry address of 0 means that none was set, hence the fallback to the symbol. Needs
    // the segments of LoadSegments for the check that the entry can be executed.
    bool FindEntry() {
        uint64_t entry = header_.e_entry;
        if (entry == 0) {
            const std::optional<uint64_t> start = FindStartSymbol();
            if (!start) {
                return Fail("no entry point: neither an ELF entry address nor a _start symbol");
            }
            entry = *start;
        }
        if (!InsideSegment(entry, 1, kSegmentExecute)) {
            return Fail(fmt::format("entry 0x{:x} is not inside an executable segment", entry));
        }
        layout_.entry_offset = entry;
        return true;
    }

    // Returns the first section of the type, or nothing if there is none or the section headers
    // cannot be used.
    std::optional<Elf64_Shdr> FindSectionOfType(uint32_t type) const {
        if (header_.e_shentsize != sizeof(Elf64_Shdr)) {
            return std::nullopt;
        }
        for (uint64_t i = 0; i < header_.e_shnum; ++i) {
            Elf64_Shdr section;
            if (ReadFile(header_.e_shoff + i * sizeof(Elf64_Shdr), section) && section.sh_type == type) {
                return section;
            }
        }
        return std::nullopt;
    }

    std::optional<Elf64_Shdr> FindSectionNamed(const char* name) const {
        Elf64_Shdr names;
        if (header_.e_shentsize != sizeof(Elf64_Shdr) ||
            !ReadFile(header_.e_shoff + uint64_t{header_.e_shstrndx} * sizeof(Elf64_Shdr), names) ||
            names.sh_offset > elf_.size() || names.sh_size > elf_.size() - names.sh_offset) {
            return std::nullopt;
        }
        // The NUL is part of the comparison; without it, ".eh_frame" would also match
        // ".eh_frame_hdr".
        const size_t length = std::strlen(name) + 1;
        for (uint64_t i = 0; i < header_.e_shnum; ++i) {
            Elf64_Shdr section;
            if (ReadFile(header_.e_shoff + i * sizeof(Elf64_Shdr), section) && section.sh_name < names.sh_size &&
                names.sh_size - section.sh_name >= length &&
                std::memcmp(elf_.data() + names.sh_offset + section.sh_name, name, length) == 0) {
                return section;
            }
        }
        return std::nullopt;
    }

    // Versions 3 and up carry module metadata, which native binding needs: the given linked
    // modules, or else a tiny one on its own executable page (its initialiser returns 0); then a
    // read-only page holding the procparam block.
    bool AddModules() {
        if (options_.version < 3) {
            return true;
        }
        // Must be taken before any module is added: Unwind spans every executable segment in the
        // layout, so later it would count the modules' code as the program's.
        const UnwindRecord main_unwind = Unwind(layout_);
        if (options_.modules.empty()) {
            AddTinyModule();
        } else if (!AddLinkedModules()) {
            return false;
        }
        // A module page or image ends on a page boundary, so nothing is skipped: an image of
        // 0x5000 bytes gets its procparam at 0x5000 and grows to 0x6000. All of the block but the
        // SDK version stays zero.
        const uint64_t procparam_offset = align_up(layout_.image.size(), kImagePage);
        layout_.image.resize(procparam_offset + kImagePage, 0);
        layout_.segments.push_back({procparam_offset, kImagePage, kSegmentRead});
        layout_.procparam_offset = procparam_offset;
        static_assert(kProcParamSize <= kImagePage);
        // The SDK version lies 16 bytes into the block, where the runtime reads it.
        std::memcpy(layout_.image.data() + procparam_offset + kProcParamSdkVersionOffset, &options_.sdk_version,
                    sizeof(options_.sdk_version));
        if (options_.version >= 7) {
            // One record per module, then the main program's.
            layout_.unwinds.resize(layout_.modules.size());
            layout_.unwinds.push_back(main_unwind);
        } else {
            // Unwind records are collected for modules in every version but belong to the format
            // from version 7 on.
            layout_.unwinds.clear();
        }
        return true;
    }

    // Stands in when no modules are given. The image is already a whole number of pages after
    // LoadSegments, so its end can be used as the module's page without rounding.
    void AddTinyModule() {
        const uint64_t module_offset = layout_.image.size();
        // Filled with int3, so that running past the three bytes of code traps.
        layout_.image.resize(module_offset + kImagePage, 0xCC);
        const uint8_t init_code[] = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
        std::memcpy(layout_.image.data() + module_offset, init_code, sizeof(init_code));
        layout_.segments.push_back({module_offset, kImagePage, kSegmentRead | kSegmentExecute});
        ModuleRecord module;
        module.image_offset = module_offset;
        module.size = kImagePage;
        module.init_offset = module_offset;
        module.name = "libc.prx";
        layout_.modules.push_back(module);
        // An empty record, as the module has no frame tables; it keeps unwinds in step with
        // modules.
        layout_.unwinds.push_back(UnwindRecord{});
    }

    // Packs each module on its own, then appends it to this layout with its offsets shifted by the
    // place it landed. The version test reflects that the file has had an export table since
    // version 6.
    bool AddLinkedModules() {
        if (options_.version < 6) {
            return Fail(fmt::format("linked modules with exports need boot image version 6 or later (asked for {})",
                                    options_.version));
        }
        if (options_.modules.size() > kMaxModules) {
            return Fail(fmt::format("{} linked modules, at most {} fit", options_.modules.size(), kMaxModules));
        }
        // Modules take over the version, library mapping and function list of the program. The
        // copy must outlive the nested packers, which hold a reference to it.
        PackOptions module_options = options_;
        module_options.modules.clear();
        // NID -> {image offset, function} of every export, for binding the imports.
        std::map<std::string, std::pair<uint64_t, bool>> targets;
        for (size_t index = 0; index < options_.modules.size(); ++index) {
            const ModuleInput& input = options_.modules[index];
            if (input.name.empty() || input.name.size() >= kModuleNameSize) {
                return Fail(fmt::format("bad linked module name '{}'", input.name));
            }
            Packer packer(input.elf, module_options, true);
            PackResult packed = packer.Run();
            if (!packed.ok()) {
                return Fail(fmt::format("module {}: {}", input.name, packed.error));
            }
            const BootImageLayout& module = *packed.layout;
            // Everything in the module counts from 0 until this base is added. With the image at
            // 0x5000 bytes, a module slot at 0x2010 moves to 0x7010.
            const uint64_t base = align_up(layout_.image.size(), kImagePage);
            layout_.image.resize(base, 0);
            layout_.image.insert(layout_.image.end(), module.image.begin(), module.image.end());
            for (const SegmentRecord& segment : module.segments) {
                layout_.segments.push_back({base + segment.offset, segment.size, segment.flags});
            }
            // Taken by value, because the packed module is const. The slot moves in either case;
            // the value is an image offset for one kind, which moves too, and for the others an
            // index into the module's own import list, which has to be looked up again in the
            // shared one. The addend is unaffected.
            for (RelocationRecord relocation : module.relocations) {
                relocation.slot += base;
                if (relocation.kind == kRelocImageRelative) {
                    relocation.value += base;
                } else {
                    relocation.value = ImportIndex(module.imports[relocation.value]);
                }
                layout_.relocations.push_back(relocation);
            }
            ModuleRecord record;
            record.image_offset = base;
            record.size = module.image.size();
            record.flags = input.deferred ? 1 : 0;
            record.name = input.name;
            bool has_start = false;
            for (const ExportedSymbol& symbol : packer.Exports()) {
                // Compared before the base is added, against the module's own segments. One byte
                // inside is enough, since the symbol's size is not looked at.
                if (!InsideSegmentOf(module, symbol.offset, symbol.function ? kSegmentExecute : 0)) {
                    return Fail(fmt::format("module {}: export '{}' at 0x{:x} lies outside its {}segments",
                                            input.name, symbol.name, symbol.offset,
                                            symbol.function ? "executable " : ""));
                }
                const std::string nid = nid_from_symbol_name(symbol.name);
                // Index is the module's position, the same one its record gets in layout_.modules
                // below. Kind 1 is a function and 2 an object.
                layout_.exports.push_back({index, nid, base + symbol.offset, symbol.function ? 1u : 2u});
                // emplace keeps the first entry, so when two modules export the same name, imports
                // bind to the earlier module. Both exports are still listed.
                targets.emplace(nid, std::make_pair(base + symbol.offset, symbol.function));
                if (symbol.name == "module_start" && symbol.function) {
                    record.init_offset = base + symbol.offset;
                    has_start = true;
                }
            }
            // Every linked module needs an initialiser, since init_offset 0 would otherwise point
            // at the start of the main image.
            if (!has_start) {
                return Fail(fmt::format("module {} exports no module_start function", input.name));
            }
            layout_.modules.push_back(record);
            // The ranges count from the module's own start, so they are shifted as well. The frame
            // offsets move only when present, because shifting a zero would destroy its meaning of
            // "none".
            UnwindRecord unwind = packer.Unwind(module);
            unwind.text_offset += base;
            if (unwind.eh_frame_hdr != 0) {
                unwind.eh_frame_hdr += base;
                unwind.eh_frame += base;
            }
            layout_.unwinds.push_back(unwind);
        }
        // Done after the last module, so that an import of one module can be bound to an export of
        // a later one, and the program's imports to any of them.
        BindImports(targets);
        return true;
    }

    // Imports named like a module's export are bound to it, when the kinds agree.
    void BindImports(const std::map<std::string, std::pair<uint64_t, bool>>& targets) {
        // The relocation kinds each import is used with (one bit per kind), in one pass.
        std::vector<uint32_t> kinds_used(layout_.imports.size(), 0);
        for (const RelocationRecord& relocation : layout_.relocations) {
            // Image-relative relocations hold an offset in value, not an import index, so counting
            // them would mark unrelated imports.
            if (relocation.kind != kRelocImageRelative && relocation.value < kinds_used.size()) {
                kinds_used[relocation.value] |= 1u << relocation.kind;
            }
        }
        for (uint64_t index = 0; index < layout_.imports.size(); ++index) {
            const std::string& name = layout_.imports[index];
            // The part before '#' is the NID, so the library an import names plays no part in the
            // match.
            const auto target = targets.find(name.substr(0, name.find('#')));
            if (target == targets.end()) {
                continue;
            }
            const uint64_t kind = target->second.second ? kRelocFunctionImport : kRelocDataImport;
            // Binds when no other kind of use is left over. An import used both ways has bits 2
            // and 4 set, giving 6; against a function export 6 & ~2 is 4, so it stays unbound.
            if ((kinds_used[index] & ~(1u << kind)) == 0) {
                layout_.bindings.push_back({index, target->second.first, kind});
            }
        }
    }

    // Needed besides the per-segment check in LoadSegments, because modules and the procparam page
    // enlarge the image after that. A nested run applies the limits to its module alone first.
    bool CheckLimits() {
        if (layout_.image.size() > kMaxImageSize) {
            return Fail(fmt::format("image of 0x{:x} bytes is larger than 0x{:x}", layout_.image.size(), kMaxImageSize));
        }
        if (layout_.segments.size() > kMaxSegments) {
            return Fail(fmt::format("{} segments, at most {} fit", layout_.segments.size(), kMaxSegments));
        }
        if (layout_.relocations.size() > kMaxRelocations || layout_.imports.size() > kMaxImports) {
            return Fail("too many relocations or imports");
        }
        return true;
    }

    // Both references belong to the caller and must stay valid while the packer is in use,
    // including the calls to Exports and Unwind after Run.
    const std::vector<uint8_t>& elf_;
    const PackOptions& options_;
    bool as_module_ = false;
    std::string error_;
    // Empty of useful data after a successful Run, so ReadImage and InsideSegment are for use
    // during Run.
    BootImageLayout layout_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> phdrs_;
    std::set<std::string> plt_called_;   // called through the PLT
    std::set<std::string> slot_called_;  // called or jumped to through the GOT slot
    // Covers the object's own imports; names added for linked modules appear in layout_.imports
    // only.
    std::vector<PackedImport> imports_;  // in import order
    // Image offsets and byte sizes from the dynamic table, 0 where it has no such entry.
    uint64_t rela_ = 0, rela_size_ = 0, jmprel_ = 0, jmprel_size_ = 0;
    uint64_t symtab_ = 0, strtab_ = 0, strtab_size_ = 0;
};

}  // namespace

PackResult PackGuestElf(const std::vector<uint8_t>& elf, const PackOptions& options) {
    return Packer(elf, options).Run();
}

// An empty file gives an empty vector, not nullopt; PackGuestElf then rejects it as not being an
// ELF file.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The parentheses around the first argument are required: without them the line would declare
    // a function named bytes.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace BootImageTools
