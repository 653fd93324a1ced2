// The module services on a module table built in host memory: the image base is a host buffer
// and the modules' code are host functions, placed by their offsets from that base.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/modules/module_services.h"

// Declared here with C linkage so that it links under its plain name; the arguments are addresses
// passed as integers.
extern "C" void throw_trace_report(uint64_t object, uint64_t type_info, uint64_t destructor);

namespace {

using namespace libkernel;

// These are 0x80020000 plus the errno number, negative as int32_t, so they cannot be confused with
// a handle, which is 1 or more.
constexpr int32_t kENOENT = static_cast<int32_t>(0x80020002);
constexpr int32_t kESRCH = static_cast<int32_t>(0x80020003);
constexpr int32_t kEFAULT = static_cast<int32_t>(0x8002000E);
constexpr int32_t kEINVAL = static_cast<int32_t>(0x80020016);

// Atomic because two threads start a module at the same time in one of the tests.
std::atomic<int> g_init_calls{0};
std::atomic<uint64_t> g_init_arguments[3];

// Initialiser shared by all three modules of the fake image. It records its call and its arguments
// for the tests to compare, and the 42 it returns must reach the caller's result.
int32_t counting_init(uint64_t size, const void* argument, void* start_param) {
    g_init_calls.fetch_add(1);
    g_init_arguments[0] = size;
    g_init_arguments[1] = reinterpret_cast<uint64_t>(argument);
    g_init_arguments[2] = reinterpret_cast<uint64_t>(start_param);
    // Long enough for a second starter to arrive while it runs.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::yield();
    }
    return 42;
}

// The 5 lets a test prove that the address it looked up can really be called.
int exported_function() {
    return 5;
}

// Four ranges of 0x1000 bytes: the main executable, then three modules. Only addresses within the
// buffer matter for look-ups by address; the code that runs lies elsewhere in the test program.
struct FakeImage {
    alignas(16) uint8_t bytes[0x4000] = {};
    LinkedModule modules[3] = {};
    std::vector<ModuleExport> exports;

    uint8_t* base() { return bytes; }
    // Also used for functions outside the buffer. The unsigned difference may wrap, but adding the
    // base wraps it back, so base + offset is the function's address even when that lies below the
    // buffer.
    uint64_t offset_of(const void* address) const {
        return reinterpret_cast<uint64_t>(address) - reinterpret_cast<uint64_t>(bytes);
    }

    FakeImage() {
        // eboot [0, 0x1000), libc.prx [0x1000, 0x2000) running, libSceFios2.prx deferred
        // [0x2000, 0x3000) with one export, libSceNone.prx deferred [0x3000, 0x4000).
        const char* names[3] = {"libc.prx", "libSceFios2.prx", "libSceNone.prx"};
        // A module's handle is its index here plus 1, so libc.prx is 1, libSceFios2.prx 2 and
        // libSceNone.prx 3.
        for (int i = 0; i < 3; ++i) {
            LinkedModule& module = modules[i];
            module.image_offset = 0x1000 * (i + 1);
            module.size = 0x1000;
            module.init_offset = offset_of(reinterpret_cast<const void*>(&counting_init));
            module.flags = i == 0 ? 0 : kModuleDeferred;
            module.running = i == 0 ? 1 : 0;
            std::strcpy(module.name, names[i]);
            // The text covers only 0x200 bytes of the module's 0x1000, so a look-up by module
            // range and one by text range give different answers.
            module.unwind.text_offset = module.image_offset + 0x100;
            module.unwind.text_size = 0x200;
        }
        // Only this module gets a start parameter block and unwind tables; an offset left at 0
        // means that there is none.
        modules[1].start_param_offset = 0x2800;
        modules[1].unwind.eh_frame_hdr_offset = 0x2900;
        modules[1].unwind.eh_frame_offset = 0x2A00;
        modules[1].unwind.eh_frame_size = 0x80;
        ModuleExport entry{};
        // The table holds the hashed name, not the readable one, so a look-up by symbol name has
        // to hash it first.
        std::strcpy(entry.name, nid_from_symbol_name("fios_function").c_str());
        entry.image_offset = offset_of(reinterpret_cast<const void*>(&exported_function));
        entry.kind = 1;
        exports.push_back(entry);
        // The module's exports are a run of entries in the shared list: here one entry, beginning
        // at index 0.
        modules[1].first_export = 0;
        modules[1].export_count = 1;
    }
};

class ModuleServicesTest : public testing::Test {
protected:
    // The services keep their module table for the whole process. It is reset first, then pointed
    // at image_, which lives until after TearDown has reset it again.
    void SetUp() override {
        module_services_reset_for_test();
        g_init_calls = 0;
        set_linked_modules(image_.base(), image_.modules, 3, image_.exports.data(), image_.exports.size());
        // image_offset stays 0, so the main executable covers offsets 0 to 0xFFF, just below
        // libc.prx.
        LinkedModule eboot{};
        std::strcpy(eboot.name, "eboot.bin");
        eboot.size = 0x1000;
        eboot.unwind.text_offset = 0x100;
        eboot.unwind.text_size = 0x800;
        set_eboot_module(eboot);
    }
    void TearDown() override { module_services_reset_for_test(); }

    FakeImage image_;
};

TEST_F(ModuleServicesTest, StartsByNameOnceAndAnswersTheHandleAgain) {
    int32_t result = -1;
    const char argument[] = "xyz";
    // Only the part after the last slash is compared, and the answer is the handle 2.
    EXPECT_EQ(sceKernelLoadStartModule("/app0/sce_module/libSceFios2.prx", 3, argument, 0, nullptr, &result), 2);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(g_init_calls.load(), 1);
    EXPECT_EQ(g_init_arguments[0].load(), 3u);
    // The initialiser must get the caller's own pointer, not one to a copy.
    EXPECT_EQ(g_init_arguments[1].load(), reinterpret_cast<uint64_t>(argument));
    // The offset from the module table arrives as an address: base + 0x2800.
    EXPECT_EQ(g_init_arguments[2].load(), reinterpret_cast<uint64_t>(image_.base() + 0x2800));
    int32_t second = -1;
    // The different arguments have no effect, since the module is already running.
    EXPECT_EQ(sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 0, nullptr, &second), 2);
    EXPECT_EQ(second, -1) << "a running module's result is not written";
    EXPECT_EQ(g_init_calls.load(), 1);
    // Started with the image.
    EXPECT_EQ(sceKernelLoadStartModule("libc.prx", 0, nullptr, 0, nullptr, &second), 1);
    EXPECT_EQ(g_init_calls.load(), 1);
    // A module without a start parameter block gets null.
    EXPECT_EQ(sceKernelLoadStartModule("dir/libSceNone.prx", 0, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(g_init_arguments[2].load(), 0u);
}

// In the name checks the directory is dropped and the rest must match exactly: a missing
// extension, a trailing slash, which leaves an empty name, and other letter case all fail.
TEST_F(ModuleServicesTest, StartErrors) {
    EXPECT_EQ(sceKernelLoadStartModule(nullptr, 0, nullptr, 0, nullptr, nullptr), kEFAULT);
    EXPECT_EQ(sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 1, nullptr, nullptr), kEINVAL);
    EXPECT_EQ(sceKernelLoadStartModule("libSceFios2", 0, nullptr, 0, nullptr, nullptr), kENOENT);
    EXPECT_EQ(sceKernelLoadStartModule("/libSceFios2.prx/", 0, nullptr, 0, nullptr, nullptr), kENOENT);
    EXPECT_EQ(sceKernelLoadStartModule("LIBC.PRX", 0, nullptr, 0, nullptr, nullptr), kENOENT);
    EXPECT_EQ(g_init_calls.load(), 0);
    // With the table gone, even the module that was running is unknown.
    module_services_reset_for_test();
    EXPECT_EQ(sceKernelLoadStartModule("libc.prx", 0, nullptr, 0, nullptr, nullptr), kENOENT);
}

// Either thread may come first. The initialiser yields 200 times so that the other is likely to
// arrive while it runs; that one must also get handle 2, without a second call.
TEST_F(ModuleServicesTest, TwoStartersRunTheInitialiserOnce) {
    std::atomic<int32_t> handles[2] = {0, 0};
    std::thread a([&] { handles[0] = sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 0, nullptr, nullptr); });
    std::thread b([&] { handles[1] = sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 0, nullptr, nullptr); });
    a.join();
    b.join();
    EXPECT_EQ(handles[0].load(), 2);
    EXPECT_EQ(handles[1].load(), 2);
    EXPECT_EQ(g_init_calls.load(), 1);
}

// The two kinds of failure differ in what they write: a module that is not running leaves address
// as it was, a name missing from a running module sets it to 0.
TEST_F(ModuleServicesTest, DlsymFindsExportsOfRunningModulesOnly) {
    uint64_t address = 7;
    EXPECT_EQ(sceKernelDlsym(2, "fios_function", &address), kESRCH) << "not started yet";
    EXPECT_EQ(address, 7u);
    ASSERT_EQ(sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 0, nullptr, nullptr), 2);
    ASSERT_EQ(sceKernelDlsym(2, "fios_function", &address), 0);
    EXPECT_EQ(address, reinterpret_cast<uint64_t>(&exported_function));
    EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 5);
    address = 7;
    EXPECT_EQ(sceKernelDlsym(2, "other_function", &address), kESRCH);
    EXPECT_EQ(address, 0u);
    // A name too long to look up is not found, whatever it hashes to.
    const std::string long_name(513, 'x');
    EXPECT_EQ(sceKernelDlsym(2, long_name.c_str(), &address), kESRCH);
    EXPECT_EQ(sceKernelDlsym(1, "fios_function", &address), kESRCH) << "another module's export";
    // No module, a negative handle, and one past the last of the three.
    for (const int32_t handle : {0, -1, 4}) {
        EXPECT_EQ(sceKernelDlsym(handle, "fios_function", &address), kESRCH) << handle;
    }
    EXPECT_EQ(sceKernelDlsym(2, nullptr, &address), kEFAULT);
    EXPECT_EQ(sceKernelDlsym(2, "fios_function", nullptr), kEFAULT);
}

// The record as the guest lays it out; the service writes to it through a plain pointer, so the
// field order and sizes must agree.
struct UnwindRecord {
    uint64_t size;
    char name[256];
    uint64_t eh_frame_hdr, eh_frame, eh_frame_size, text, text_size;
};
// 8 + 256 + 5 * 8 bytes, the value the service demands in size.
static_assert(sizeof(UnwindRecord) == 304);

TEST_F(ModuleServicesTest, UnwindInformationNamesTheModuleOfAnAddress) {
    const uint64_t base = reinterpret_cast<uint64_t>(image_.base());
    struct Case {
        uint64_t offset;
        const char* name;
        uint64_t text_offset;
        // 0 means that the module has no unwind tables; all three eh_frame fields must then be 0.
        uint64_t eh_frame_hdr_offset;
    };
    // 0xFFF and 0x1000 test the border between two modules. 0x2FFF and 0x3800 lie outside their
    // modules' text, which ends at 0x2300 and 0x3300, so the module's range decides and not its
    // text.
    const Case cases[] = {
        {0x0, "eboot.bin", 0x100, 0},
        {0xFFF, "eboot.bin", 0x100, 0},
        {0x1000, "libc.prx", 0x1100, 0},
        {0x2FFF, "libSceFios2.prx", 0x2100, 0x2900},
        {0x3800, "libSceNone.prx", 0x3100, 0},
    };
    for (const Case& c : cases) {
        UnwindRecord record;
        // The filler shows up any field that the service leaves unwritten, such as the last byte
        // of name.
        std::memset(&record, 0xAB, sizeof(record));
        record.size = 304;
        ASSERT_EQ(sceKernelGetModuleInfoForUnwind(base + c.offset, 0, &record), 0) << c.name;
        EXPECT_EQ(record.size, 304u);
        EXPECT_STREQ(record.name, c.name);
        EXPECT_EQ(record.text, base + c.text_offset);
        EXPECT_EQ(record.eh_frame_hdr, c.eh_frame_hdr_offset != 0 ? base + c.eh_frame_hdr_offset : 0);
        EXPECT_EQ(record.eh_frame, c.eh_frame_hdr_offset != 0 ? base + 0x2A00 : 0);
        EXPECT_EQ(record.eh_frame_size, c.eh_frame_hdr_offset != 0 ? 0x80u : 0u);
        EXPECT_EQ(record.name[255], 0);
    }
    UnwindRecord record{};
    record.size = 304;
    // The modules end at 0x4000, so that offset is the first one outside; base - 1 below is the
    // last one before the image.
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base + 0x4000, 0, &record), kESRCH) << "past every module";
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base - 1, 0, &record), kESRCH);
    record.size = 303;
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base, 0, &record), kEINVAL);
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base, 0, nullptr), kEFAULT);
    std::memset(&record, 0xAB, sizeof(record));
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base, 3, &record), kEINVAL);
    // Every byte must be 0, which shows that bad flags clear the whole record even though its size
    // field held filler.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record), sizeof(record)), std::string(sizeof(record), '\0'));
    // Both arguments are bad here: EINVAL and not EFAULT shows that the flags are checked before
    // the pointer.
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(base, 3, nullptr), kEINVAL);
}

TEST_F(ModuleServicesTest, WithoutTheMainExecutableRecordItsAddressesAreNotFound) {
    // An empty record has size 0 and so covers no address. Offset 0x10 lies below the first linked
    // module at 0x1000, so nothing else can claim it.
    set_eboot_module(LinkedModule{});
    UnwindRecord record{};
    record.size = 304;
    EXPECT_EQ(sceKernelGetModuleInfoForUnwind(reinterpret_cast<uint64_t>(image_.base()) + 0x10, 0, &record),
              kESRCH);
}

// Running is 2 because libc.prx counts from the beginning, while run-time starts counts only the
// start made here. Deferred stays 2 after that start, and "missing" is the one look-up not found.
TEST_F(ModuleServicesTest, StatisticsLineCountsStartsAndLookups) {
    ASSERT_EQ(sceKernelLoadStartModule("libSceFios2.prx", 0, nullptr, 0, nullptr, nullptr), 2);
    uint64_t address = 0;
    sceKernelDlsym(2, "fios_function", &address);
    sceKernelDlsym(2, "missing", &address);
    testing::internal::CaptureStdout();
    print_module_statistics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: modules linked=3 (deferred=2), running=2, run-time starts=1, dlsym=2 (1 not found)\n");
}

// The filler proves that an empty answer was written and not merely left over. The last call
// repeats this with no modules registered.
TEST_F(ModuleServicesTest, CallerChainIsEmptyWithoutGuestFrames) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    format_guest_callers(buffer, sizeof(buffer), 24);
    EXPECT_STREQ(buffer, "") << "host frames are never guest callers";
    // A size of 0 leaves no room even for the closing zero, so nothing may be written.
    format_guest_callers(buffer, 0, 24);
    module_services_reset_for_test();
    std::memset(buffer, 'x', sizeof(buffer));
    format_guest_callers(buffer, sizeof(buffer), 24);
    EXPECT_STREQ(buffer, "");
}

// Filled on the fiber's stack and read by the test after the fiber has given control back.
char g_fiber_callers[256];

// Runs on the fiber. It ends by returning to the thread, which lets sceFiberRun in the test come
// back.
void callers_on_fiber(uint64_t, uint64_t) {
    format_guest_callers(g_fiber_callers, sizeof(g_fiber_callers), 24);
    libSceFiber::sceFiberReturnToThread(0, nullptr);
}

// On a fiber the walk ends at the fiber stack's top: the word just above it is no frame of the
// fiber (and the memory past it may not exist), even when it looks like a guest return address.
TEST_F(ModuleServicesTest, CallerChainOnAFiberEndsAtTheFiberStack) {
    // 0xE8 is the x86 call with a 32-bit offset, 5 bytes long. At 0x11FB it makes 0x1200 look like
    // the address after a call, and 0x1200 lies in libc.prx's text from 0x1100 to 0x1300. A walk
    // that went too far would therefore report it.
    image_.bytes[0x1200 - 5] = 0xE8; // a call ending at libc.prx+0x200
    alignas(8) GuestFiber fiber{};
    ASSERT_EQ(libSceFiber::_sceFiberInitializeImpl(&fiber, "callers",
                                                   reinterpret_cast<uint64_t>(&callers_on_fiber),
                                                   0, nullptr, 0, nullptr, 0),
              0);
    // The fiber stack's block has room past the stack's top for this word.
    auto* above = reinterpret_cast<uint64_t*>(fiber.stack_base + fiber.stack_size);
    // The word is not part of the fiber's stack, so it is put back before the fiber is finalized.
    const uint64_t saved = *above;
    *above = reinterpret_cast<uint64_t>(image_.base()) + 0x1200;
    std::memset(g_fiber_callers, 'x', sizeof(g_fiber_callers));
    ASSERT_EQ(libSceFiber::sceFiberRun(&fiber, 0, nullptr), 0);
    *above = saved;
    EXPECT_STREQ(g_fiber_callers, "");
    EXPECT_EQ(libSceFiber::sceFiberFinalize(&fiber), 0);
}

// The thrown type's name is read only from memory that can be read; a long one is cut.
TEST_F(ModuleServicesTest, ThrowLineNamesTheTypeWhenItsRecordCanBeRead) {
    // Longer than the 199 characters that the line shows of a name.
    const std::string long_name(250, 'T');
    const char* names[] = {"7Problem", long_name.c_str()};
    struct Case {
        uint64_t type_info;
        std::string shown;
    };
    // Shaped like a type_info: the name's address is the second word.
    const uint64_t records[2][2] = {{0, reinterpret_cast<uint64_t>(names[0])},
                                    {0, reinterpret_cast<uint64_t>(names[1])}};
    // The record itself can be read, but its name points to address 16, which cannot; the last two
    // cases have a record address that cannot be read.
    const uint64_t bad_name[2] = {0, 16};
    const Case cases[] = {
        {reinterpret_cast<uint64_t>(records[0]), "7Problem"},
        {reinterpret_cast<uint64_t>(records[1]), std::string(199, 'T')},
        {reinterpret_cast<uint64_t>(bad_name), "(unknown type)"},
        {0, "(unknown type)"},
        {8, "(unknown type)"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        throw_trace_report(0x1234, c.type_info, 0);
        // Nothing follows "from" because the test's own frames are not guest callers.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Throw trace: " + c.shown + " at 0x1234\n    from \n");
    }
}

TEST(ModuleLookupTest, EveryRowIsFoundByItsImportName) {
    for (const char* symbol : {"sceKernelLoadStartModule", "sceKernelDlsym", "sceKernelGetModuleInfoForUnwind"}) {
        EXPECT_NE(lookup_module_natives(nid_import_name(symbol, "libkernel").c_str()), nullptr) << symbol;
    }
    // The library is part of the import name, so the right symbol under another library is not
    // found.
    EXPECT_EQ(lookup_module_natives(nid_import_name("sceKernelDlsym", "libc").c_str()), nullptr);
}

} // namespace
