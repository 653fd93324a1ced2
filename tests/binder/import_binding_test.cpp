// The binder on boot images built in memory: slot values for every kind of relocation, the
// precedence of natives over linked-module bindings, the mismatch stop, the missing-import list
// and the trap reached through a real call from image code.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/binder/import_binding.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/binder/trap_stub.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/loader/boot_image.h"

using ::testing::ContainsRegex;
using ::testing::ElementsAre;

namespace {

// Offsets are relative to the image base. The data segment spans 0x1000 to 0x2fff and the module
// starts right behind it at 0x3000, which the range checks below depend on.
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kCodeOffset = 0;           // RX segment, page 0
constexpr uint64_t kDataOffset = kPage;       // RW segment, pages 1-2 (the relocation slots)
constexpr uint64_t kModuleOffset = 3 * kPage; // RX segment, page 3, a linked module

// A 4-page image in read-write-execute memory with three segments and chosen imports.
class ImageFixture : public ::testing::Test {
protected:
    // One test calls this again by hand to get a new image. It must clear image_ first, since
    // imports, relocations and their counts are appended to and not reset here.
    void SetUp() override {
        // The mapping is writable and executable at once because the tests write machine code into
        // it and then call it, while the binder stores into its slots. The segment flags below are
        // only what the image claims about itself.
        base_ = static_cast<uint8_t*>(mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE | PROT_EXEC,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base_, MAP_FAILED);
        image_.version = 7;
        image_.image_size = 4 * kPage;
        image_.image_base = base_;
        image_.segments = {{kCodeOffset, kPage, kSegmentRead | kSegmentExecute},
                           {kDataOffset, 2 * kPage, kSegmentRead | kSegmentWrite},
                           {kModuleOffset, kPage, kSegmentRead | kSegmentExecute}};
        image_.module_count = 1;
        image_.modules[0].image_offset = kModuleOffset;
        image_.modules[0].size = kPage;
        std::strcpy(image_.modules[0].name, "libSceFios2.prx");
        set_runtime_capabilities(1);
    }
    void TearDown() override { munmap(base_, 4 * kPage); }

    uint64_t AddImport(const std::string& symbol, const std::string& library) {
        return AddImportName(nid_import_name(symbol, library));
    }
    // Appends one fixed-size, zero-padded name record and matching entries in the two binding
    // arrays, then returns the import's index. All three are indexed alike, so they must grow
    // together. The name has to fit in one record, since the copy is not cut to size.
    uint64_t AddImportName(const std::string& name) {
        image_.import_names.resize((image_.import_count + 1) * kBootImportNameSize, '\0');
        std::memcpy(image_.import_names.data() + image_.import_count * kBootImportNameSize, name.data(), name.size());
        image_.import_target_offset.push_back(0);
        image_.import_bound_kind.push_back(0);
        return image_.import_count++;
    }
    // Records that a linked module exports this import at the given image offset. The import must
    // have been added before, because its array entries are overwritten in place.
    void Bind(uint64_t import, uint64_t target, uint64_t kind) {
        image_.import_target_offset[import] = target;
        image_.import_bound_kind[import] = static_cast<uint8_t>(kind);
        ++image_.binding_count;
    }
    // A relocation into the next free slot of the data segment; returns the slot's offset.
    uint64_t Reloc(uint64_t kind, uint64_t value, uint64_t addend = 0) {
        // Slots are packed 8 bytes apart in order of creation: the first lies at 0x1000, the
        // second at 0x1008, the third at 0x1010. The value is an image offset for the
        // image-relative kind and an import index for the two import kinds.
        const uint64_t slot = kDataOffset + 8 * image_.relocations.size();
        image_.relocations.push_back({slot, kind, value, addend});
        image_.relocation_count = image_.relocations.size();
        return slot;
    }
    uint64_t Slot(uint64_t offset) const {
        uint64_t value;
        // Copying the bytes reads the slot without treating raw image memory as a uint64_t object.
        std::memcpy(&value, base_ + offset, sizeof(value));
        return value;
    }
    uint64_t Addr(const void* p) const { return reinterpret_cast<uint64_t>(p); }
    uint64_t Base() const { return Addr(base_); }

    uint8_t* base_ = nullptr;
    BootImage image_;
};

TEST_F(ImageFixture, SlotValuesPerRelocationKind) {
    const uint64_t exit_import = AddImport("exit", "libc");
    const uint64_t missing_fn = AddImport("sceDuskrendNothing", "libkernel");
    const uint64_t missing_data = AddImport("sceDuskrendNoData", "libkernel");
    const uint64_t guard = AddImport("__stack_chk_guard", "libkernel");
    const uint64_t progname = AddImport("__progname", "libkernel");

    // The value needs more than 32 bits and lies far outside the four-page image, so the slot must
    // receive the full 64-bit sum without a range check.
    const uint64_t relative = Reloc(kRelocImageRelative, 0x123456789);
    const uint64_t exit_slot = Reloc(kRelocFunctionImport, exit_import);
    const uint64_t trap_slot = Reloc(kRelocFunctionImport, missing_fn);
    const uint64_t data_slot = Reloc(kRelocDataImport, missing_data, 8);
    const uint64_t guard_slot = Reloc(kRelocDataImport, guard, 16);
    const uint64_t progname_slot = Reloc(kRelocDataImport, progname);

    // The result counts relocations, not imports: six slots are filled for five imports, and the
    // unresolved ones count as well.
    EXPECT_EQ(bind_boot_image_imports(&image_, true), 6u);
    EXPECT_EQ(Slot(relative), Base() + 0x123456789);
    EXPECT_EQ(Slot(exit_slot), Addr(reinterpret_cast<void*>(&native_exit)));
    EXPECT_EQ(Slot(trap_slot), Addr(import_trap_stub(missing_fn)));
    // Addends apply to data imports whether they resolve or not: a missing one gets its own page
    // plus 8, the guard its address plus 16.
    EXPECT_EQ(Slot(data_slot), Addr(import_data_page(missing_data)) + 8);
    EXPECT_EQ(Slot(guard_slot), Addr(guest_stack_canary_address()) + 16);
    EXPECT_EQ(Slot(progname_slot), Addr(guest_progname_address()));
    // The slot holds the address of the pointer variable, not of the text, so guest code has to
    // dereference twice to reach the characters.
    EXPECT_STREQ(*reinterpret_cast<const char* const*>(Slot(progname_slot)), "eboot.bin");

    // Stubs are laid out one per import, 32 bytes apart, each naming its own index.
    EXPECT_EQ(import_trap_stub(1) - import_trap_stub(0), 32);
    uint32_t index = 0;
    // The index is a 32-bit value stored four bytes into the stub.
    std::memcpy(&index, import_trap_stub(missing_fn) + 4, sizeof(index));
    EXPECT_EQ(index, missing_fn);
}

TEST_F(ImageFixture, DataImportPagesFaultOnAccess) {
    const uint64_t missing = AddImport("sceDuskrendNoData", "libkernel");
    const uint64_t slot = Reloc(kRelocDataImport, missing, 8);
    bind_boot_image_imports(&image_, true);
    // Binding itself succeeds and fills the slot; only the access faults. The volatile qualifier
    // keeps the compiler from dropping a read whose result is discarded.
    const auto* target = reinterpret_cast<volatile const uint8_t*>(Slot(slot));
    EXPECT_DEATH((void)*target, "");
}

TEST_F(ImageFixture, NativesWinOverLinkedModuleBindings) {
    const uint64_t exit_import = AddImport("exit", "libc");
    const uint64_t fios = AddImport("sceFiosInitialize", "libSceFios2");
    const uint64_t fios_data = AddImport("sceFiosTable", "libSceFios2");
    // The exit import now has two candidates, the runtime's native and the module's export at
    // 0x3010. The other two have only the module's export.
    Bind(exit_import, kModuleOffset + 0x10, kBindFunction);
    Bind(fios, kModuleOffset + 0x20, kBindFunction);
    Bind(fios_data, kDataOffset + 0x100, kBindData);
    const uint64_t exit_slot = Reloc(kRelocFunctionImport, exit_import);
    const uint64_t fios_slot = Reloc(kRelocFunctionImport, fios);
    const uint64_t data_slot = Reloc(kRelocDataImport, fios_data, 8);

    bind_boot_image_imports(&image_, true);
    EXPECT_EQ(Slot(exit_slot), Addr(reinterpret_cast<void*>(&native_exit)));
    EXPECT_EQ(Slot(fios_slot), Base() + kModuleOffset + 0x20);
    // The bound target 0x1100 plus the addend 8 gives 0x1108 from the image base.
    EXPECT_EQ(Slot(data_slot), Base() + kDataOffset + 0x108);
    EXPECT_TRUE(find_missing_imports(image_, true).empty());

    // Without native binding the module's exports are not used.
    bind_boot_image_imports(&image_, false);
    // The same image can be bound again: the second pass overwrites the slots filled by the first.
    EXPECT_EQ(Slot(fios_slot), Addr(import_trap_stub(fios)));
    EXPECT_EQ(Slot(data_slot), Addr(import_data_page(fios_data)) + 8);
    // The exit import is absent from the list although its module binding is ignored too, so the
    // flag turns off linked-module exports and not the runtime's own natives.
    EXPECT_THAT(find_missing_imports(image_, false), ElementsAre(fios, fios_data));
}

TEST_F(ImageFixture, WithoutCapabilitiesEveryImportStaysUnbound) {
    const uint64_t memcpy_import = AddImport("memcpy", "libc");
    const uint64_t guard = AddImport("__stack_chk_guard", "libkernel");
    const uint64_t fn_slot = Reloc(kRelocFunctionImport, memcpy_import);
    const uint64_t data_slot = Reloc(kRelocDataImport, guard);
    // Both imports have natives that resolve with capabilities set, so the trap stub and the data
    // page below come from this call alone.
    set_runtime_capabilities(0);
    bind_boot_image_imports(&image_, false);
    EXPECT_EQ(Slot(fn_slot), Addr(import_trap_stub(memcpy_import)));
    EXPECT_EQ(Slot(data_slot), Addr(import_data_page(guard)));
    // The canary cell can still be read without capabilities, but it holds zero.
    EXPECT_EQ(*guest_stack_canary_address(), 0u);
}

TEST_F(ImageFixture, LinkedModuleBindingThatDoesNotFitStops) {
    struct Case {
        const char* name;
        uint64_t bound_kind;
        uint64_t reloc_kind;
        uint64_t target;
        uint64_t addend;
    };
    // The third target is 0x1000 + 0x2000 - 8 = 0x2ff8, and the addend moves it to 0x3000. That is
    // still inside the image but already the first byte of the module segment, so the check has to
    // respect the end of the target's own segment and not just the image size.
    const Case cases[] = {
        {"function bound, data relocated", kBindFunction, kRelocDataImport, kModuleOffset, 0},
        {"data bound, function relocated", kBindData, kRelocFunctionImport, kDataOffset, 0},
        {"addend runs past the segment", kBindData, kRelocDataImport, kDataOffset + 2 * kPage - 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the import and relocation of the previous case would remain, and the
        // binder could stop on those instead of the current ones.
        image_ = {};
        SetUp();
        const uint64_t import = AddImport("sceDuskrendModuleThing", "libSceFios2");
        Bind(import, c.target, c.bound_kind);
        Reloc(c.reloc_kind, import, c.addend);
        // The stop ends the process, so it runs in a death-test child. The anchors at both ends
        // require the error line to be the entire error output.
        EXPECT_EXIT(bind_boot_image_imports(&image_, true), ::testing::ExitedWithCode(1),
                    "^ERROR: native export kind/range mismatch\n$");
    }
    // The last byte of a segment still fits.
    image_ = {};
    SetUp();
    const uint64_t import = AddImport("sceDuskrendModuleThing", "libSceFios2");
    // The target 0x2ff7 plus the addend 8 gives 0x2fff, one byte below the address refused above.
    Bind(import, kDataOffset + 2 * kPage - 9, kBindData);
    const uint64_t slot = Reloc(kRelocDataImport, import, 8);
    bind_boot_image_imports(&image_, true);
    EXPECT_EQ(Slot(slot), Base() + kDataOffset + 2 * kPage - 1);
}

TEST_F(ImageFixture, MissingImportsAreListedOnceInFirstRelocationOrder) {
    const uint64_t a = AddImportName("AAAAAAAAAAA#libkernel");
    const uint64_t b = AddImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver");
    const uint64_t exit_import = AddImport("exit", "libc");
    // The order of relocations is b, a, exit, b, a, while the import table has a first. The
    // expected list b, a therefore follows first use, drops the repeats even when the kind
    // differs, and leaves out the resolved exit.
    Reloc(kRelocFunctionImport, b);
    Reloc(kRelocImageRelative, 0);
    Reloc(kRelocFunctionImport, a);
    Reloc(kRelocFunctionImport, exit_import);
    Reloc(kRelocFunctionImport, b);
    Reloc(kRelocDataImport, a);
    bind_boot_image_imports(&image_, true);
    EXPECT_THAT(find_missing_imports(image_, true), ElementsAre(b, a));

    ::testing::internal::CaptureStdout();
    // The return value equals the number of lines listed. An identifier that the name table knows
    // is printed with its symbol, any other with the hint text.
    EXPECT_EQ(print_missing_imports(image_, true), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "MISSING: zwY0YV91TTI#libSceGnmDriver (sceGnmSubmitCommandBuffers)\n"
              "MISSING: AAAAAAAAAAA#libkernel (name not resolved; see analysis.json import_name_hints)\n"
              "Imports: 2 missing\n");
}

// Image code at `at`: sub rsp, 8 (the host called it with an aligned stack); mov edi,
// first_argument; call [rip -> slot]. Returns the offset the call returns to.
uint64_t WriteCallThroughSlot(uint8_t* base, uint64_t at, uint64_t slot, uint32_t first_argument) {
    const uint8_t head[] = {0x48, 0x83, 0xEC, 0x08, 0xBF};
    uint8_t* code = base + at;
    std::memcpy(code, head, sizeof(head));
    std::memcpy(code + 5, &first_argument, 4);
    code[9] = 0xFF;
    code[10] = 0x15;
    // The three instructions take 4, 5 and 6 bytes, so the call returns to at + 15. The processor
    // also counts the displacement from there: code at 0x40 and a slot at 0x1000 give 0x1000 -
    // 0x4f = 0xfb1. For code placed behind the slot the displacement is negative, hence the signed
    // type.
    const uint64_t return_offset = at + 15;
    const int32_t displacement = static_cast<int32_t>(slot - return_offset);
    std::memcpy(code + 11, &displacement, 4);
    // A breakpoint instruction follows the call, so a callee that returned would raise a trap
    // instead of running into whatever bytes come next.
    code[15] = 0xCC;
    return return_offset;
}

TEST_F(ImageFixture, TrapReportsTheImportItsCallerAndTheModule) {
    // This import is never relocated; it takes index 0 so that the report has to show index 1 for
    // the one that is called.
    AddImport("exit", "libc");
    const uint64_t gnm = AddImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver");
    const uint64_t slot = Reloc(kRelocFunctionImport, gnm);
    bind_boot_image_imports(&image_, true);
    // Comes after binding and before the first call through a slot, so the stubs are exercised in
    // their protected state.
    protect_import_trap_table();

    struct Case {
        uint64_t call_at;
        const char* module_line;
    };
    // The call at 0x40 returns to 0x4f, outside the linked module, so no module line is expected.
    // The call at 0x3080 returns to 0x308f, which is 0x8f from the module's start at 0x3000. The
    // parentheses are escaped because the text becomes part of a regular expression.
    const Case cases[] = {
        {0x40, ""},
        {kModuleOffset + 0x80, "Caller in linked module 0 \\(libSceFios2.prx\\): \\+0x8f\n"},
    };
    for (const Case& c : cases) {
        const uint64_t return_offset = WriteCallThroughSlot(base_, c.call_at, slot, 0xC0FFEE);
        auto call = reinterpret_cast<void (*)()>(base_ + c.call_at);
        char expected[512];
        // The pattern ends at "_init_env=", leaving the runtime state printed after it unchecked.
        std::snprintf(expected, sizeof(expected),
                      "^STOP: first unsupported PS4 import: zwY0YV91TTI#libSceGnmDriver \\(index 1\\)\n"
                      "API: sceGnmSubmitCommandBuffers\n"
                      "Caller return offset: 0x%llx; first argument: 0xc0ffee\n"
                      "%s"
                      "Runtime: _init_env=",
                      static_cast<unsigned long long>(return_offset), c.module_line);
        // STOP lines go to standard output; the death test matches standard error.
        EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), call()), ::testing::ExitedWithCode(20),
                    ContainsRegex(expected));
    }
    // With two imports the valid indices are 0 and 1, which makes 2 the first bad one. It exits
    // with 1, unlike the 20 used for an unsupported import.
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), unsupported_import_trap(2, 0)),
                ::testing::ExitedWithCode(1), "ERROR: bad import trap index\n");
}

TEST_F(ImageFixture, TrapBeforeTheGameEntryBlamesLibcInitialization) {
    const uint64_t gnm = AddImport("sceGnmSubmitCommandBuffers", "libSceGnmDriver");
    const uint64_t slot = Reloc(kRelocFunctionImport, gnm);
    bind_boot_image_imports(&image_, true);
    protect_import_trap_table();
    // The slot address has to exist before the code is written, because the displacement is
    // computed from it. Here the code sits at the image base itself.
    WriteCallThroughSlot(base_, 0, slot, 0);
    auto call = reinterpret_cast<void (*)()>(base_);
    // Nothing in this test runs the game entry, so the report has to end with this line; the
    // pattern is anchored only at its end.
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), call()), ::testing::ExitedWithCode(20),
                "Native libc initialization is incomplete; game entry has not run.\n$");
}

} // namespace
