/*
 * Feeds real guest shared objects to PackGuestElf and checks the boot image layout it returns:
 * segments, imports, relocations, linked modules, thread-local data and unwind records. Helpers
 * find program headers, dynamic entries and relocations inside the ELF bytes, so that a test can
 * damage one spot and expect one particular refusal. Two seeded loops damage bytes at random and
 * require either an error text or a layout whose offsets and indices stay in range. The PackTool
 * tests run the command-line program and compare its messages, exit codes and output file with
 * what the library produces.
 */
#include "tools/bootimage/guest_elf_packer.h"

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <iterator>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

using namespace BootImageTools;

namespace {

// An unreadable file is recorded as a failure and yields no bytes, so callers that look inside the
// result must first check that it is not empty.
std::vector<uint8_t> GuestElf(const char* path = TOOLS_IMPORT_GUEST_ELF) {
    const auto bytes = ReadWholeFile(path);
    EXPECT_TRUE(bytes.has_value()) << "cannot read " << path;
    return bytes.value_or(std::vector<uint8_t>{});
}

// Points into the vector, so the result is invalid once the vector is resized or reassigned. A
// missing header is reported as a failure and returned as null.
Elf64_Phdr* ProgramHeader(std::vector<uint8_t>& elf, uint32_t type, int nth = 0) {
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
    for (uint64_t i = 0; i < header->e_phnum; ++i) {
        auto* phdr = reinterpret_cast<Elf64_Phdr*>(elf.data() + header->e_phoff + i * sizeof(Elf64_Phdr));
        // The index counts down on headers of the wanted type alone, because && skips the
        // decrement for others. With nth 1, the first match lowers it to 0 and the second is
        // returned.
        if (phdr->p_type == type && nth-- == 0) {
            return phdr;
        }
    }
    ADD_FAILURE() << "guest has no program header of type " << type;
    return nullptr;
}

// Replaces the first dynamic entry with the given tag (the guest's hash table entry, which the
// packer does not need) to try tags the packer must refuse.
void SetDynamicEntry(std::vector<uint8_t>& elf, int64_t tag, uint64_t value) {
    const Elf64_Phdr* dynamic = ProgramHeader(elf, PT_DYNAMIC);
    if (dynamic == nullptr) {
        return;
    }
    for (uint64_t off = 0; off < dynamic->p_filesz; off += sizeof(Elf64_Dyn)) {
        auto* entry = reinterpret_cast<Elf64_Dyn*>(elf.data() + dynamic->p_offset + off);
        if (entry->d_tag == DT_GNU_HASH || entry->d_tag == DT_HASH) {
            // Overwritten in place, so the dynamic table keeps its length and order and the new
            // tag is the one difference the packer sees.
            entry->d_tag = tag;
            entry->d_un.d_val = value;
            return;
        }
    }
    ADD_FAILURE() << "guest has no hash table entry";
}

PackOptions GuestOptions() {
    PackOptions options;
    // This symbol does not come from the default library, so its import name would otherwise carry
    // the wrong library.
    options.symbol_libraries["sceUserServiceInitialize"] = "libSceUserService";
    // The guest takes the address of exit, which alone does not mark it as a function, so it has
    // to be named here.
    options.function_symbols.insert("exit");
    return options;
}

// Imports are written as the symbol's NID, a hash sign and the library name, the form in which the
// layout lists them.
std::string Import(const char* symbol, const char* library = "libkernel") {
    return nid_from_symbol_name(symbol) + "#" + library;
}

const RelocationRecord* RelocationOf(const BootImageLayout& layout, const std::string& import) {
    for (const RelocationRecord& reloc : layout.relocations) {
        // For an image-relative record the value is an offset into the image, not an import index,
        // so those are skipped before the value is used as an index.
        if (reloc.kind != kRelocImageRelative && reloc.value < layout.imports.size() &&
            layout.imports[reloc.value] == import) {
            return &reloc;
        }
    }
    return nullptr;
}

// The whole range must fit in a single segment: one that straddles two adjacent segments is
// rejected. All bits in `flags` must be set, and 0 accepts any segment.
bool InsideOneSegment(const BootImageLayout& layout, uint64_t offset, uint64_t size, uint64_t flags = 0) {
    for (const SegmentRecord& segment : layout.segments) {
        if (offset >= segment.offset && offset + size <= segment.offset + segment.size &&
            (segment.flags & flags) == flags) {
            return true;
        }
    }
    return false;
}

// Finds a dynamic relocation in the guest's ELF bytes by type and symbol name (empty for none),
// so error tests can damage exactly that entry.
Elf64_Rela* FindElfRelocation(std::vector<uint8_t>& elf, uint32_t type, const std::string& symbol) {
    // Works on a copy of the header, while the returned entry points into the caller's bytes so
    // that writing through it damages the object.
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof(header));
    auto section = [&](uint64_t index) {
        return reinterpret_cast<Elf64_Shdr*>(elf.data() + header.e_shoff + index * sizeof(Elf64_Shdr));
    };
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr* rela_section = section(i);
        if (rela_section->sh_type != SHT_RELA) {
            continue;
        }
        // The section links lead from a relocation table to its symbol table and from there to the
        // strings that hold the names.
        const Elf64_Shdr* symbols = section(rela_section->sh_link);
        const Elf64_Shdr* strings = section(symbols->sh_link);
        for (uint64_t off = 0; off < rela_section->sh_size; off += sizeof(Elf64_Rela)) {
            auto* rela = reinterpret_cast<Elf64_Rela*>(elf.data() + rela_section->sh_offset + off);
            // Relocations without a symbol use index 0, whose name is empty. That is why an empty
            // name finds the first R_X86_64_RELATIVE entry.
            const auto* sym = reinterpret_cast<const Elf64_Sym*>(
                elf.data() + symbols->sh_offset + ELF64_R_SYM(rela->r_info) * sizeof(Elf64_Sym));
            const char* name = reinterpret_cast<const char*>(elf.data() + strings->sh_offset + sym->st_name);
            if (ELF64_R_TYPE(rela->r_info) == type && symbol == name) {
                return rela;
            }
        }
    }
    ADD_FAILURE() << "guest has no relocation of type " << type << " for '" << symbol << "'";
    return nullptr;
}

TEST(GuestElfPacker, PacksTheGuestsSegmentsEntryAndImports) {
    const std::vector<uint8_t> elf = GuestElf();
    ASSERT_FALSE(elf.empty());
    const PackResult result = PackGuestElf(elf, GuestOptions());
    ASSERT_TRUE(result.ok()) << result.error;
    const BootImageLayout& layout = *result.layout;

    EXPECT_EQ(layout.version, 7);
    EXPECT_EQ(layout.capabilities, 1u);
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof(header));
    // Image offsets equal the object's virtual addresses, so the entry point carries over
    // unchanged.
    EXPECT_EQ(layout.entry_offset, header.e_entry);
    EXPECT_TRUE(InsideOneSegment(layout, layout.entry_offset, 1, kSegmentExecute));

    // Segments: page aligned, in order, not sharing pages, ending with the image.
    uint64_t previous_end = 0;
    for (const SegmentRecord& segment : layout.segments) {
        EXPECT_EQ(segment.offset % 0x1000, 0u);
        EXPECT_EQ(segment.size % 0x1000, 0u);
        // Segments may touch but not overlap. With both ends page aligned, this also means that no
        // page belongs to two of them.
        EXPECT_GE(segment.offset, previous_end);
        // Only the three low bits, read, write and execute, may be set.
        EXPECT_LT(segment.flags, 8u);
        previous_end = segment.offset + segment.size;
    }
    EXPECT_EQ(previous_end, layout.image.size());

    const std::set<std::string> imports(layout.imports.begin(), layout.imports.end());
    // A set drops repeated names, so equal sizes prove that the list has no duplicates.
    EXPECT_EQ(imports.size(), layout.imports.size()) << "imports are listed once each";
    EXPECT_EQ(imports, (std::set<std::string>{Import("sceKernelGetpid"), Import("sceKernelUsleep"),
                                              Import("sceUserServiceInitialize", "libSceUserService"),
                                              Import("__stack_chk_guard"), Import("some_table"),
                                              Import("exit")}));

    struct ImportCase {
        std::string import;
        uint64_t kind;
        uint64_t addend;
    };
    const ImportCase cases[] = {
        {Import("sceKernelGetpid"), kRelocFunctionImport, 0},
        {Import("sceKernelUsleep"), kRelocFunctionImport, 0},
        {Import("sceUserServiceInitialize", "libSceUserService"), kRelocFunctionImport, 0},
        {Import("exit"), kRelocFunctionImport, 0},  // address taken, listed as a function
        {Import("__stack_chk_guard"), kRelocDataImport, 0},
        {Import("some_table"), kRelocDataImport, 12},  // &some_table[3]
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.import);
        const RelocationRecord* reloc = RelocationOf(layout, c.import);
        ASSERT_NE(reloc, nullptr);
        EXPECT_EQ(reloc->kind, c.kind);
        EXPECT_EQ(reloc->addend, c.addend);
    }

    // Image-relative relocations point at the right bytes: the string table's entries.
    std::set<std::string> pointed_strings;
    for (const RelocationRecord& reloc : layout.relocations) {
        // The loader writes eight bytes to a slot, so all eight must be inside the same segment.
        EXPECT_TRUE(InsideOneSegment(layout, reloc.slot, 8)) << "slot 0x" << std::hex << reloc.slot;
        if (reloc.kind == kRelocImageRelative) {
            // For these records the target is held complete in the value, which leaves nothing for
            // the addend.
            EXPECT_EQ(reloc.addend, 0u);
            ASSERT_LT(reloc.value, layout.image.size());
            const char* text = reinterpret_cast<const char*>(layout.image.data() + reloc.value);
            // A relocation may point at something other than text, so the length is bounded by the
            // image's end and only the two known strings are looked for afterwards.
            pointed_strings.insert(std::string(text, strnlen(text, layout.image.size() - reloc.value)));
        }
    }
    EXPECT_TRUE(pointed_strings.count("alpha") && pointed_strings.count("beta"));

    // The linked module: its own executable page whose initialiser returns 0, then the procparam.
    ASSERT_EQ(layout.modules.size(), 1u);
    const ModuleRecord& module = layout.modules[0];
    EXPECT_EQ(module.name, "libc.prx");
    EXPECT_TRUE(InsideOneSegment(layout, module.image_offset, module.size, kSegmentExecute));
    EXPECT_EQ(module.init_offset, module.image_offset);
    // The three bytes are xor eax, eax and ret, an initialiser that returns 0 and does nothing
    // else.
    EXPECT_EQ(std::memcmp(layout.image.data() + module.init_offset, "\x31\xC0\xC3", 3), 0);
    EXPECT_TRUE(InsideOneSegment(layout, layout.procparam_offset, 64));
    EXPECT_EQ(layout.unwinds.size(), 2u);
}

TEST(GuestElfPacker, UnlistedAddressTakenFunctionIsData) {
    PackOptions options = GuestOptions();
    // The same guest without the hint: a stored address alone gives the packer no sign of a call,
    // so exit falls back to a data import.
    options.function_symbols.clear();
    const PackResult result = PackGuestElf(GuestElf(), options);
    ASSERT_TRUE(result.ok()) << result.error;
    const RelocationRecord* reloc = RelocationOf(*result.layout, Import("exit"));
    ASSERT_NE(reloc, nullptr);
    EXPECT_EQ(reloc->kind, kRelocDataImport);
}

TEST(GuestElfPacker, VersionDecidesTheMetadata) {
    struct VersionCase {
        int version;
        uint64_t capabilities;
        uint64_t expected_capabilities;
        size_t modules;
        size_t unwinds;
    };
    // Capabilities are dropped for version 1 even when asked for, modules appear from version 3
    // and unwind records from version 7. The rows with capabilities 0 show that a later version
    // does not switch them on by itself.
    const VersionCase cases[] = {
        {1, 1, 0, 0, 0}, {2, 1, 1, 0, 0}, {2, 0, 0, 0, 0}, {3, 1, 1, 1, 0},
        {4, 1, 1, 1, 0}, {5, 1, 1, 1, 0}, {6, 0, 0, 1, 0}, {7, 1, 1, 1, 2},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        PackOptions options = GuestOptions();
        options.version = c.version;
        options.capabilities = c.capabilities;
        const PackResult result = PackGuestElf(GuestElf(), options);
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.layout->version, c.version);
        EXPECT_EQ(result.layout->capabilities, c.expected_capabilities);
        EXPECT_EQ(result.layout->modules.size(), c.modules);
        EXPECT_EQ(result.layout->unwinds.size(), c.unwinds);
        // The procparam offset is set exactly when the version has modules; zero means there is
        // none.
        EXPECT_EQ(result.layout->procparam_offset != 0, c.modules != 0);
    }
}

TEST(GuestElfPacker, RefusesWhatTheFormatCannotCarry) {
    struct ErrorCase {
        const char* name;
        // A plain function pointer, so the lambdas in the table capture nothing and work through
        // these two arguments only.
        void (*damage)(std::vector<uint8_t>& elf, PackOptions& options);
        // Needs to be only part of the error text, so the packer may add details around it.
        const char* message;
    };
    const ErrorCase cases[] = {
        {"too short", [](std::vector<uint8_t>& elf, PackOptions&) { elf.resize(10); }, "not an ELF file"},
        {"empty", [](std::vector<uint8_t>& elf, PackOptions&) { elf.clear(); }, "not an ELF file"},
        {"other machine",
         [](std::vector<uint8_t>& elf, PackOptions&) { reinterpret_cast<Elf64_Ehdr*>(elf.data())->e_machine = EM_AARCH64; },
         "x86-64"},
        {"executable",
         [](std::vector<uint8_t>& elf, PackOptions&) { reinterpret_cast<Elf64_Ehdr*>(elf.data())->e_type = ET_EXEC; },
         "shared object"},
        {"program headers cut off",
         [](std::vector<uint8_t>& elf, PackOptions&) { elf.resize(sizeof(Elf64_Ehdr) + 8); },
         "truncated program header table"},
        {"no loadable segment",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
             for (uint64_t i = 0; i < header->e_phnum; ++i) {
                 auto* phdr = reinterpret_cast<Elf64_Phdr*>(elf.data() + header->e_phoff + i * sizeof(Elf64_Phdr));
                 // Retyping the headers leaves the table's size and position valid, so the earlier
                 // truncation check does not fire first.
                 if (phdr->p_type == PT_LOAD) phdr->p_type = PT_NULL;
             }
         },
         "no loadable segment"},
        {"segment data beyond the file",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Both sizes are raised together, because a file size above the memory size would be
             // a different defect from the one under test.
             if (Elf64_Phdr* load = ProgramHeader(elf, PT_LOAD, 1)) load->p_filesz = load->p_memsz = 1ull << 40;
         },
         "lies outside the file"},
        {"segments sharing a page",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Moves the second loadable segment into the first page, which the first segment
             // already occupies.
             if (Elf64_Phdr* load = ProgramHeader(elf, PT_LOAD, 1)) load->p_vaddr = 0x10;
         },
         "segments share the page at 0x0"},
        {"constructors", [](std::vector<uint8_t>& elf, PackOptions&) { SetDynamicEntry(elf, DT_INIT_ARRAYSZ, 8); },
         "unsupported constructors"},
        {"REL relocations", [](std::vector<uint8_t>& elf, PackOptions&) { SetDynamicEntry(elf, DT_REL, 0x100); },
         "unsupported DT_REL"},
        {"packed relative relocations",
         [](std::vector<uint8_t>& elf, PackOptions&) { SetDynamicEntry(elf, DT_RELR, 0x100); }, "unsupported DT_RELR"},
        {"pc-relative relocation",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Symbol index 0 keeps the entry without a symbol, so the changed type is what gets
             // refused.
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_RELATIVE, "")) r->r_info = ELF64_R_INFO(0, R_X86_64_PC32);
         },
         "unsupported relocation R_X86_64_PC32"},
        {"thread-local relocation",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Keeps the symbol and replaces only the type, so the refusal comes from the
             // thread-local kind.
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_GLOB_DAT, "__stack_chk_guard"))
                 r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), R_X86_64_TPOFF64);
         },
         "unsupported relocation R_X86_64_TPOFF64"},
        {"data addend of a page",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // One page is already too much, while the undamaged guest's addend of 12 on the same
             // import is accepted.
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_64, "some_table")) r->r_addend = 4096;
         },
         "addend 4096 on data import 'some_table'"},
        {"negative data addend",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_64, "some_table")) r->r_addend = -4;
         },
         "addend -4 on data import"},
        {"function addend",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Data imports may carry a small addend, but a function import must point at the
             // function's start, so even 8 is refused.
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_64, "exit")) r->r_addend = 8;
         },
         "addend 8 on function import 'exit'"},
        {"slot outside the segments",
         [](std::vector<uint8_t>& elf, PackOptions&) {
             // Almost 2 GiB into the image, far beyond the guest's last segment.
             if (Elf64_Rela* r = FindElfRelocation(elf, R_X86_64_RELATIVE, "")) r->r_offset = 0x7ffffff0;
         },
         "slot is not inside one segment"},
        {"version 8", [](std::vector<uint8_t>&, PackOptions& options) { options.version = 8; }, "version 8"},
        {"capabilities 2", [](std::vector<uint8_t>&, PackOptions& options) { options.capabilities = 2; },
         "capabilities 2"},
        {"library name too long",
         [](std::vector<uint8_t>&, PackOptions& options) { options.default_library.assign(120, 'l'); },
         "bad library name"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reloads the guest, so damage from one row cannot hide the error expected in
        // the next.
        std::vector<uint8_t> elf = GuestElf();
        PackOptions options = GuestOptions();
        c.damage(elf, options);
        const PackResult result = PackGuestElf(elf, options);
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
}

// Some linkers count the PLT relocations in DT_RELASZ as well as in DT_PLTRELSZ. The test creates
// that overlap in the guest's dynamic table and expects the same records as before.
TEST(GuestElfPacker, PltRelocationsCountedInBothTablesAreConvertedOnce) {
    std::vector<uint8_t> elf = GuestElf();
    const Elf64_Phdr* dynamic = ProgramHeader(elf, PT_DYNAMIC);
    ASSERT_NE(dynamic, nullptr);
    Elf64_Dyn* rela = nullptr;
    Elf64_Dyn* rela_size = nullptr;
    Elf64_Dyn* jmprel = nullptr;
    Elf64_Dyn* jmprel_size = nullptr;
    for (uint64_t off = 0; off < dynamic->p_filesz; off += sizeof(Elf64_Dyn)) {
        auto* entry = reinterpret_cast<Elf64_Dyn*>(elf.data() + dynamic->p_offset + off);
        // Pairs each tag with the pointer it should fill, so one pass collects all four entries
        // whatever their order in the table.
        for (auto [tag, slot] : {std::pair{DT_RELA, &rela}, std::pair{DT_RELASZ, &rela_size},
                                 std::pair{DT_JMPREL, &jmprel}, std::pair{DT_PLTRELSZ, &jmprel_size}}) {
            if (entry->d_tag == tag) {
                *slot = entry;
            }
        }
    }
    ASSERT_TRUE(rela && rela_size && jmprel && jmprel_size);
    // Growing the first table covers the PLT table only if they are adjacent. With a table at
    // 0x500 of size 0x60, the PLT table has to start at 0x560.
    ASSERT_EQ(jmprel->d_un.d_ptr, rela->d_un.d_ptr + rela_size->d_un.d_val) << "the PLT table follows the other";
    // Packed before the edit below, since both runs use the same byte vector.
    const PackResult plain = PackGuestElf(elf, GuestOptions());
    rela_size->d_un.d_val += jmprel_size->d_un.d_val;
    const PackResult overlapping = PackGuestElf(elf, GuestOptions());
    ASSERT_TRUE(plain.ok() && overlapping.ok()) << plain.error << overlapping.error;
    // Only the records matter: the image itself holds the edited dynamic section.
    auto records = [](BootImageLayout layout) {
        // The layout is taken by value, so clearing the image changes a copy and leaves the
        // results intact.
        layout.image.clear();
        return WriteBootImage(layout);
    };
    EXPECT_EQ(overlapping.layout->relocations.size(), plain.layout->relocations.size());
    // Comparing serialised bytes covers the fields of all record kinds at once, not just the
    // number of relocations.
    EXPECT_EQ(records(*overlapping.layout), records(*plain.layout));
}

TEST(GuestElfPacker, CarriesTheTlsSegment) {
    const std::vector<uint8_t> elf = GuestElf(TOOLS_TLS_GUEST_ELF);
    ASSERT_FALSE(elf.empty());
    // ProgramHeader wants bytes it may modify, so the lookup runs on a copy and the packed
    // original stays const.
    std::vector<uint8_t> copy = elf;
    const Elf64_Phdr* tls = ProgramHeader(copy, PT_TLS);
    ASSERT_NE(tls, nullptr);

    const PackResult packed = PackGuestElf(elf);
    ASSERT_TRUE(packed.ok()) << packed.error;
    const TlsRecord& layout_tls = packed.layout->tls;
    EXPECT_EQ(layout_tls.image_offset, tls->p_vaddr);
    EXPECT_EQ(layout_tls.file_size, 16u);  // two longs of initial contents
    // 16 initial bytes and 40 zeroed ones make 56. A lower bound is enough, as padding may add to
    // it.
    EXPECT_GE(layout_tls.mem_size, 56u);   // and 40 zero-filled bytes
    EXPECT_EQ(layout_tls.align, 8u);
    const int64_t initial[2] = {5, 6};
    // The bounds are asserted before the comparison below reads from the image.
    ASSERT_LE(layout_tls.image_offset + sizeof(initial), packed.layout->image.size());
    EXPECT_EQ(std::memcmp(packed.layout->image.data() + layout_tls.image_offset, initial, sizeof(initial)), 0);

    // Version 3 has no field for the block: refuse rather than drop it.
    PackOptions v3;
    v3.version = 3;
    const PackResult refused = PackGuestElf(elf, v3);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("version 4 or later"), std::string::npos) << refused.error;
}

// Code built with -fno-plt reaches imports through their GOT slots only: a call and a tail jump
// through the slot make a function; a plain read of the slot stays data.
TEST(GuestElfPacker, CallsAndJumpsThroughGotSlotsMakeFunctions) {
    const std::optional<std::vector<uint8_t>> elf = ReadWholeFile(TOOLS_NO_PLT_GUEST_ELF);
    ASSERT_TRUE(elf.has_value());
    PackOptions options;
    // Only exit needs a library of its own; the other two imports use the default one. It is not
    // listed as a function, so its kind must follow from the code.
    options.symbol_libraries["exit"] = "libc";
    const PackResult result = PackGuestElf(*elf, options);
    ASSERT_TRUE(result.ok()) << result.error;
    struct Case {
        std::string import;
        uint64_t kind;
        const char* reason;
    };
    const Case cases[] = {
        {Import("exit", "libc"), kRelocFunctionImport, "called or jumped to through its GOT slot"},
        {Import("sceKernelUsleep"), kRelocFunctionImport, "called or jumped to through its GOT slot"},
        {Import("__stack_chk_guard"), kRelocDataImport, "neither called nor named a function"},
    };
    // The import details run parallel to the layout's import list, so a relocation's value can
    // index both.
    ASSERT_EQ(result.imports.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import);
        const RelocationRecord* reloc = RelocationOf(*result.layout, c.import);
        ASSERT_NE(reloc, nullptr);
        EXPECT_EQ(reloc->kind, c.kind);
        const PackedImport& packed = result.imports[reloc->value];
        EXPECT_EQ(packed.import_name, c.import);
        EXPECT_EQ(packed.function, c.kind == kRelocFunctionImport);
        EXPECT_EQ(packed.reason, c.reason);
    }
}

// The packer reads outside bytes: damaged objects are refused or packed, never a crash or an
// image whose relocations point outside it. Seeded, so a failure repeats.
TEST(GuestElfPacker, RandomlyDamagedObjectsNeverCrashThePacker) {
    for (const char* path : {TOOLS_NO_PLT_GUEST_ELF, TOOLS_IMPORT_GUEST_ELF}) {
        SCOPED_TRACE(path);
        const std::optional<std::vector<uint8_t>> original = ReadWholeFile(path);
        ASSERT_TRUE(original.has_value());
        // Reseeded for each file, so a failing round can be repeated without running the other
        // object first.
        std::mt19937_64 random(0x5eed);
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> elf = *original;
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e) {
                const size_t at = random() % elf.size();
                // A random byte, a single flipped bit, or a byte of all ones or zeros. The
                // extremes push sizes and offsets to the limits that range checks must handle.
                switch (random() % 3) {
                case 0: elf[at] = static_cast<uint8_t>(random()); break;
                case 1: elf[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                default: elf[at] = (random() % 2) != 0 ? 0xFF : 0x00; break;
                }
            }
            const PackResult result = PackGuestElf(elf, GuestOptions());
            // Refusing a damaged object is a valid outcome, but it must come with an explanation.
            if (!result.ok()) {
                EXPECT_FALSE(result.error.empty()) << "round " << round;
                continue;
            }
            // Some damage goes unnoticed or does no harm. The resulting layout must still keep
            // slots in one segment and import indices within the list.
            for (const RelocationRecord& reloc : result.layout->relocations) {
                ASSERT_TRUE(InsideOneSegment(*result.layout, reloc.slot, 8)) << "round " << round;
                if (reloc.kind != kRelocImageRelative) {
                    ASSERT_LT(reloc.value, result.layout->imports.size()) << "round " << round;
                }
            }
            ASSERT_EQ(result.imports.size(), result.layout->imports.size()) << "round " << round;
        }
    }
}

TEST(PackTool, VerboseListsEveryImportWithItsKind) {
    // Created empty, just to give the tool a path it can write to.
    const TempFile output({}, ".bin");
    const RunResult run = RunProgram(DUSKREND_PACK_BINARY, {TOOLS_NO_PLT_GUEST_ELF, output.path(), "--verbose",
                                                            "--library", "exit=libc"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const std::string& line :
         {Import("exit", "libc") + " function exit (called or jumped to through its GOT slot)\n",
          Import("sceKernelUsleep") + " function sceKernelUsleep (called or jumped to through its GOT slot)\n",
          Import("__stack_chk_guard") + " data __stack_chk_guard (neither called nor named a function)\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    // Without the option the tool prints nothing to its standard output on success.
    const RunResult quiet = RunProgram(DUSKREND_PACK_BINARY, {TOOLS_NO_PLT_GUEST_ELF, output.path()});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

const ExportRecord* ExportOf(const BootImageLayout& layout, const char* symbol) {
    for (const ExportRecord& entry : layout.exports) {
        // Exports carry the NID and not the plain name, so the symbol is hashed before comparing.
        // Null means the module does not export it.
        if (entry.nid == nid_from_symbol_name(symbol)) {
            return &entry;
        }
    }
    return nullptr;
}

TEST(GuestElfPacker, LinksModulesWithExportsBindingsAndUnwindRanges) {
    PackOptions options = GuestOptions();
    // The last member asks for deferred start, which appears in the module record as flag 1.
    options.modules.push_back({"libSceUserService.prx", GuestElf(TOOLS_LINKED_MODULE_ELF), true});
    const PackResult result = PackGuestElf(GuestElf(), options);
    ASSERT_TRUE(result.ok()) << result.error;
    const BootImageLayout& layout = *result.layout;
    // A module given in the options takes the place of the built-in libc.prx; it is not added to
    // it.
    ASSERT_EQ(layout.modules.size(), 1u);
    const ModuleRecord& module = layout.modules[0];
    EXPECT_EQ(module.name, "libSceUserService.prx");
    EXPECT_EQ(module.flags, 1u) << "deferred";
    EXPECT_EQ(module.image_offset % kImagePage, 0u);
    // The image is ordered program, module, procparam, so this and the next check pin the module
    // between the other two.
    EXPECT_GT(module.image_offset, layout.entry_offset);
    EXPECT_LE(module.image_offset + module.size, layout.procparam_offset);

    // Exports: the default-visibility function and object and the initialiser, nothing hidden.
    ASSERT_EQ(layout.exports.size(), 3u);
    const ExportRecord* start = ExportOf(layout, "module_start");
    const ExportRecord* function = ExportOf(layout, "sceUserServiceInitialize");
    const ExportRecord* object = ExportOf(layout, "some_table");
    ASSERT_TRUE(start && function && object);
    // A symbol with hidden visibility must not become an export, or other code could be bound to
    // it.
    EXPECT_EQ(ExportOf(layout, "module_helper"), nullptr);
    EXPECT_EQ(module.init_offset, start->image_offset);
    EXPECT_EQ(function->kind, 1u);
    EXPECT_EQ(object->kind, 2u);
    EXPECT_TRUE(InsideOneSegment(layout, function->image_offset, 1, kSegmentExecute));
    // The table's 32 bytes must stay writable, while the function above needs an executable
    // segment.
    EXPECT_TRUE(InsideOneSegment(layout, object->image_offset, 32, kSegmentWrite));

    // The program's imports of those names are bound to them; the others are not.
    std::map<std::string, BindingRecord> bound;
    for (const BindingRecord& binding : layout.bindings) {
        // Keyed by import name through the binding's index, so the checks below do not depend on
        // the order of the bindings.
        bound[layout.imports[binding.import_index]] = binding;
    }
    ASSERT_EQ(bound.size(), 2u);
    const BindingRecord& call = bound.at(Import("sceUserServiceInitialize", "libSceUserService"));
    EXPECT_EQ(call.target_offset, function->image_offset);
    EXPECT_EQ(call.kind, 1u);
    const BindingRecord& data = bound.at(Import("some_table"));
    EXPECT_EQ(data.target_offset, object->image_offset);
    EXPECT_EQ(data.kind, 2u);

    // The module's own relocations were moved with it.
    size_t module_relocations = 0;
    for (const RelocationRecord& reloc : layout.relocations) {
        // Slots inside the module's range belong to its own relocations. Their relative targets
        // must have moved by the same base, or they would point into the program.
        if (reloc.slot >= module.image_offset && reloc.slot < module.image_offset + module.size) {
            ++module_relocations;
            if (reloc.kind == kRelocImageRelative) {
                EXPECT_GE(reloc.value, module.image_offset);
                EXPECT_LT(reloc.value, module.image_offset + module.size);
            }
        }
    }
    // Keeps the loop above from passing merely because it found no relocation of the module.
    EXPECT_GT(module_relocations, 0u);

    // Unwind records: the module's, then the program's, each covering its own code.
    ASSERT_EQ(layout.unwinds.size(), 2u);
    EXPECT_GE(layout.unwinds[0].text_offset, module.image_offset);
    EXPECT_LE(layout.unwinds[0].text_offset + layout.unwinds[0].text_size, module.image_offset + module.size);
    // The range has to contain the exported function itself, not just lie somewhere in the module.
    EXPECT_LE(layout.unwinds[0].text_offset, function->image_offset);
    EXPECT_GT(layout.unwinds[0].text_offset + layout.unwinds[0].text_size, function->image_offset);
    EXPECT_LE(layout.unwinds[1].text_offset, layout.entry_offset);
    EXPECT_GT(layout.unwinds[1].text_offset + layout.unwinds[1].text_size, layout.entry_offset);
    // The program's code ends before the module begins, so the two unwind ranges do not overlap.
    EXPECT_LE(layout.unwinds[1].text_offset + layout.unwinds[1].text_size, module.image_offset);
}

TEST(GuestElfPacker, RefusesModulesTheFormatCannotCarry) {
    struct ModuleErrorCase {
        int version;
        const char* elf;
        std::string name;
        const char* message;
    };
    // Covers a version too old for exports, a module with thread-local data, one without an
    // initialiser, and two bad names. The name of 64 characters would fill its field and leave no
    // room for the NUL.
    const ModuleErrorCase cases[] = {
        {5, TOOLS_LINKED_MODULE_ELF, "libSceUserService.prx", "need boot image version 6"},
        {7, TOOLS_TLS_GUEST_ELF, "libtls.prx", "module libtls.prx: thread-local storage"},
        {7, TOOLS_IMPORT_GUEST_ELF, "libnostart.prx", "module libnostart.prx exports no module_start"},
        {7, TOOLS_LINKED_MODULE_ELF, "", "bad linked module name"},
        {7, TOOLS_LINKED_MODULE_ELF, std::string(64, 'n'), "bad linked module name"},
    };
    for (const ModuleErrorCase& c : cases) {
        PackOptions options = GuestOptions();
        options.version = c.version;
        options.modules.push_back({c.name, GuestElf(c.elf), false});
        // The program itself is intact and packs without these modules, so the refusal is due to
        // the module or the version.
        const PackResult result = PackGuestElf(GuestElf(), options);
        ASSERT_FALSE(result.ok()) << c.message;
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
}

// Damaged module files are refused or packed, never read out of bounds: a seeded mutation
// loop over the module's bytes (bounded, so it stays a quick test).
TEST(GuestElfPacker, DamagedModuleBytesNeverBreakThePacker) {
    // The program is loaded once and left undamaged; only the module's bytes change from round to
    // round.
    const std::vector<uint8_t> program = GuestElf();
    const std::vector<uint8_t> module = GuestElf(TOOLS_LINKED_MODULE_ELF);
    ASSERT_FALSE(module.empty());
    std::mt19937 random(20261214);
    size_t packed = 0;
    for (int round = 0; round < 1500; ++round) {
        PackOptions options = GuestOptions();
        std::vector<uint8_t> damaged = module;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        }
        if (round % 50 == 0) {
            // Thirty of the 1500 rounds also cut the file short, to any length from zero to one
            // byte below the full size.
            damaged.resize(random() % damaged.size());
        }
        // Alternates between deferred and immediate start, so damaged modules go through both
        // settings.
        options.modules.push_back({"libSceUserService.prx", std::move(damaged), round % 2 == 0});
        const PackResult result = PackGuestElf(program, options);
        if (result.ok()) {
            ++packed;
            for (const ExportRecord& entry : result.layout->exports) {
                ASSERT_LT(entry.image_offset, result.layout->image.size());
            }
        } else {
            ASSERT_FALSE(result.error.empty());
        }
    }
    // If all rounds were refused, the export check above would never have run.
    EXPECT_GT(packed, 0u) << "most single-byte changes leave a usable module";
}

TEST(PackTool, WritesTheImageThePackerMakes) {
    const TempFile output({}, ".bin");
    // These arguments spell out the same settings as GuestOptions with version 6, so the tool and
    // the library must agree byte for byte.
    const RunResult run = RunProgram(DUSKREND_PACK_BINARY,
                                     {TOOLS_IMPORT_GUEST_ELF, output.path(), "--version", "6", "--library",
                                      "sceUserServiceInitialize=libSceUserService", "--function", "exit"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    PackOptions options = GuestOptions();
    options.version = 6;
    const PackResult expected = PackGuestElf(GuestElf(), options);
    ASSERT_TRUE(expected.ok()) << expected.error;
    // A missing output file reads as an empty optional, which makes the comparison fail instead of
    // being dereferenced.
    EXPECT_EQ(ReadWholeFile(output.path()), WriteBootImage(*expected.layout));
}

TEST(PackTool, BadCommandLinesAndInputsExitWithOne) {
    const TempFile not_elf(std::vector<uint8_t>{'h', 'i'}, ".so");
    // A fixed path that must not exist: each case checks it afterwards, so a leftover file of this
    // name would fail the test.
    const std::string output = (std::filesystem::temp_directory_path() / "duskrend-pack-test-never-written.bin").string();
    struct CliCase {
        std::vector<std::string> args;
        const char* message;
    };
    // Covers missing operands, bad option values, an unknown option, unreadable files and an input
    // that is not ELF. Each has its own message, so a case cannot pass by failing for another
    // reason.
    const CliCase cases[] = {
        {{}, "expected an input and an output file"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--version", "9"}, "--version must be 1 to 7"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--capabilities", "x"}, "--capabilities must be 0 or 1"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--library", "noequals"}, "--library wants symbol=library"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--module", "libc.prx"}, "--module wants name=module.so"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--deferred-module", "a=/nonexistent.so"}, "cannot read /nonexistent.so"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--version"}, "--version needs a value"},
        {{TOOLS_IMPORT_GUEST_ELF, output, "--bogus"}, "unknown option --bogus"},
        {{"/nonexistent/guest.so", output}, "cannot read /nonexistent/guest.so"},
        {{not_elf.path(), output}, "not an ELF file"},
    };
    for (const CliCase& c : cases) {
        const RunResult run = RunProgram(DUSKREND_PACK_BINARY, c.args);
        // Exactly 1, which separates a reported error from a crash or a signal.
        EXPECT_EQ(run.exit_code, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A failed run must not leave an output file behind that could be mistaken for a finished
        // image.
        EXPECT_FALSE(std::filesystem::exists(output)) << c.message;
    }
}

}  // namespace
