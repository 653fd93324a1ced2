// duskrend started as a child on small boot images: the start-up order, the protections, the
// module initialisers, the entry call and its arguments, and the start-up's own refusals.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/startup/runtime_options.h"
#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"
#include "tools/bootimage/boot_image_builder.h"

using namespace BootImageTools;
using ::testing::HasSubstr;

namespace {

// Test images are laid out in these pages: entry code in page 0, the module initialiser in page 1,
// data in page 2. A multiple of kPage therefore picks the segment a case is about.
constexpr uint64_t kPage = 0x1000;
constexpr int kFault = 3;  // the fault report's exit code

// Guest code tails: exit_group with the value already in edi.
const std::vector<uint8_t> kExitWithEdi = {0xB8, 0xE7, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xF4};

std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Overwrites image bytes in place and leaves segments, modules and the entry offset as they were.
// The image does not grow, so offset plus the code's size must lie within layout.image.
void PutCode(BootImageLayout& layout, uint64_t offset, const std::vector<uint8_t>& code) {
    std::memcpy(layout.image.data() + offset, code.data(), code.size());
}

// mov byte [rip + target - 7], 1 at offset 0, then exit_group(7).
std::vector<uint8_t> WriteByteThenExit7(uint64_t target) {
    // The displacement counts from the end of the store, which is 7 bytes long and starts at image
    // offset 0. Target 0x2000 gives 0x1FF9, stored low byte first as F9 1F 00 00.
    const uint32_t disp = static_cast<uint32_t>(target - 7);
    // The exit comes after the store, so the run ends with 7 only if the store went through; a
    // forbidden page ends it in the fault report instead.
    std::vector<uint8_t> code = {0xC6, 0x05, uint8_t(disp), uint8_t(disp >> 8), uint8_t(disp >> 16),
                                 uint8_t(disp >> 24), 0x01, 0xBF, 7, 0, 0, 0};
    return Concat(code, kExitWithEdi);
}

RunResult RunImage(const BootImageLayout& layout, std::vector<std::string> options,
              const EnvList& env = {}) {
    // Held in a local so that the file object lives until RunDuskrend has returned, as the child
    // opens the image by its path.
    TempFile file(WriteBootImage(layout));
    std::vector<std::string> args{file.path()};
    args.insert(args.end(), options.begin(), options.end());
    return RunDuskrend(args, env, 20);
}

TEST(StartupEndToEnd, ExitImageOfEveryVersionExitsWithItsCode) {
    for (int version = 1; version <= 7; ++version) {
        SCOPED_TRACE(version);
        // The 7 is built into the guest code, so getting it back means the guest was entered and
        // its exit code passed through. With --cpu-only the run does not need the GPU start that
        // stops the next test.
        const RunResult r = RunImage(MakeExitImage(version, 7), {"--cpu-only"});
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Runtime: guest image at 0x"));
        EXPECT_THAT(r.out, HasSubstr(" (guest offsets are relative to it)\n"));
        EXPECT_THAT(r.out, HasSubstr("Entering original x86-64 code at guest offset 0x0\n"));
        EXPECT_EQ(r.err, "");
    }
}

TEST(StartupEndToEnd, WithoutCpuOnlyAndWithoutADisplayTheGpuStartStops) {
    const RunResult r =
        RunImage(MakeExitImage(7, 7), {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.exit_code, 23);
    EXPECT_THAT(r.err, HasSubstr("STOP: GPU library assertion failed (see GPU log above)\n"));
    // The missing entry line shows that the GPU start comes before the guest is entered, so its
    // failure keeps guest code from running.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Entering original")));
}

TEST(StartupEndToEnd, EntryFailures) {
    struct Case {
        const char* name;
        BootImageLayout layout;
        const char* err;
        const char* out;
    };
    // Each layout begins as a working exit image and has one thing changed, so the expected
    // message can be put down to that change.
    BootImageLayout read_only = MakeExitImage(1, 7);
    read_only.segments[0].flags = kSegmentRead;
    BootImageLayout in_data = MakeExitImage(7, 7);
    in_data.entry_offset = 2 * kPage;
    // A later segment without the execute flag over the entry's page: the entry is checked
    // against the protection finally applied, not the first segment that names it.
    BootImageLayout entry_overlapped = MakeExitImage(7, 7);
    entry_overlapped.segments.push_back({0, kPage, kSegmentRead});
    BootImageLayout init_overlapped = MakeExitImage(7, 7);
    // The same rule for the initialiser: a later segment without execute covers page 1, and the
    // start stops there although the entry in page 0 is still executable.
    init_overlapped.segments.push_back({kPage, kPage, kSegmentRead | kSegmentWrite});
    // The other order leaves the page executable.
    BootImageLayout code_over_data = MakeExitImage(7, 7);
    // Placed in front, the read-only segment is applied first, and the code segment over the same
    // page then replaces its protection.
    code_over_data.segments.insert(code_over_data.segments.begin(), {0, kPage, kSegmentRead});
    // The module initialiser (xor eax, eax; ret) as the entry: it returns.
    BootImageLayout returns = MakeExitImage(7, 7);
    // The routine runs twice here. As the initialiser its result 0 counts as success; as the entry
    // its return is an error, because an entry has to end the process itself.
    returns.entry_offset = kPage;
    const Case cases[] = {
        {"ReadOnlyEntry", read_only, "ERROR: entry is not executable\n", ""},
        {"EntryInDataSegment", in_data, "ERROR: entry is not executable\n", ""},
        {"EntryOverlappedByData", entry_overlapped, "ERROR: entry is not executable\n", ""},
        {"InitOverlappedByData", init_overlapped, "ERROR: module init is not executable\n", ""},
        {"EntryReturns", returns, "ERROR: entry unexpectedly returned\n",
         "Entering original x86-64 code at guest offset 0x1000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunImage(c.layout, {"--cpu-only"});
        // Exit code 1 tells a failure reported by the start-up itself from a fault in guest code,
        // which gives kFault.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    const RunResult r = RunImage(code_over_data, {"--cpu-only"});
    EXPECT_EQ(r.exit_code, 7) << r.err;
}

// Each segment gets the protection of its flags, and the image outside segments none.
TEST(StartupEndToEnd, SegmentProtections) {
    constexpr uint64_t R = kSegmentRead, W = kSegmentWrite, X = kSegmentExecute;
    struct Case {
        const char* name;
        uint64_t target;
        // Flags for page 1, where the initialiser lives. It runs before the entry, so each case
        // keeps execute here; without it the start would stop with the module init error before
        // the store is tried.
        uint64_t module_page_flags;
        uint64_t data_page_flags;
        int exit_code;
    };
    const Case cases[] = {
        {"WriteToDataPage", 2 * kPage, R | X, R | W, 7},
        {"WriteToWriteOnlyPage", 2 * kPage, R | X, W, 7},
        {"WriteToReadOnlyPage", 2 * kPage, R | X, R, kFault},
        {"WriteToNoAccessSegment", 2 * kPage, R | X, 0, kFault},
        {"WriteToCodePage", kPage, R | X, R | W, kFault},
        {"WriteToExecuteOnlyPage", kPage, X, R | W, kFault},
        {"WriteToWritableCodePage", kPage, R | W | X, R | W, 7},
        {"WriteOutsideEverySegment", 3 * kPage, R | X, R | W, kFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootImageLayout layout = MakeExitImage(7, 7);
        // Four pages make 0x3000 an offset inside the image, so the last case hits a page without
        // a segment and not an address past the image's end.
        layout.image.resize(4 * kPage, 0);  // page 3 belongs to no segment
        // Segment 0 keeps its own flags, so the storing code in page 0 stays executable whatever a
        // case sets for pages 1 and 2.
        layout.segments[1].flags = c.module_page_flags;
        layout.segments[2].flags = c.data_page_flags;
        PutCode(layout, 0, WriteByteThenExit7(c.target));
        const RunResult r = RunImage(layout, {"--cpu-only"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    }
}

TEST(StartupEndToEnd, EntryArguments) {
    // The guest code exits with the value it found, so the exit code is the answer. Linux hands
    // back one byte of it, enough for the largest value expected here, 'a' or 97.
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        std::vector<std::string> guest_args;
        int exit_code;
    };
    // At the entry rdi points to the argument block: the count, then 8-byte argv pointers from
    // offset 8, so argv[n] is at 8 + 8 * n. That puts argv[2] at 0x18 and argv[17] at 0x90. This
    // snippet returns the count.
    const std::vector<uint8_t> argc_code = Concat({0x48, 0x8B, 0x07, 0x89, 0xC7}, kExitWithEdi);
    // movzx edi, byte [argv[0] + 1]: 'a' of "/app0/eboot.bin".
    const std::vector<uint8_t> argv0_code =
        Concat({0x48, 0x8B, 0x47, 0x08, 0x0F, 0xB6, 0x78, 0x01}, kExitWithEdi);
    // movzx edi, byte [argv[2]]: the second guest argument's first character.
    const std::vector<uint8_t> argv2_code = Concat({0x48, 0x8B, 0x47, 0x18, 0x0F, 0xB6, 0x38}, kExitWithEdi);
    // edi = (argv[17] == 0) + (exit handler != 0) * 2
    const std::vector<uint8_t> tail_code = Concat(
        {0x48, 0x83, 0xBF, 0x90, 0, 0, 0, 0,  // cmp qword [rdi+0x90], 0
         0x0F, 0x94, 0xC0,                    // sete al
         0x0F, 0xB6, 0xF8,                    // movzx edi, al
         0x48, 0x85, 0xF6,                    // test rsi, rsi
         0x74, 0x03,                          // jz +3
         0x83, 0xC7, 0x02},                   // add edi, 2
        kExitWithEdi);
    // argv[0] is the eboot path, so sixteen guest arguments fill argv[1] to argv[16], the count is
    // 17 and argv[17] is the null after the last one.
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back("arg" + std::to_string(i));
    }
    // The 3 of the last case is 1 for the null slot plus 2 for a handler in rsi, so a result of 1
    // or 2 tells which half was missing.
    const Case cases[] = {
        {"CountWithoutGuestArgs", argc_code, {}, 1},
        {"CountWithSixteenGuestArgs", argc_code, sixteen, 17},
        {"FirstIsTheEbootPath", argv0_code, {"x"}, 'a'},
        {"GuestArgsInOrder", argv2_code, {"x", "Q", "z"}, 'Q'},
        {"LastSlotNullAndExitHandlerGiven", tail_code, sixteen, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image's own exit code 0 is none of the expected values, so a run of the unreplaced
        // code cannot pass for a right answer.
        BootImageLayout layout = MakeExitImage(7, 0);
        PutCode(layout, 0, c.code);
        std::vector<std::string> options{"--cpu-only"};
        for (const std::string& arg : c.guest_args) {
            // Each argument needs its own switch, and command-line order becomes argv order: of x,
            // Q, z the Q lands in argv[2].
            options.insert(options.end(), {"--guest-arg", arg});
        }
        const RunResult r = RunImage(layout, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        for (const std::string& arg : c.guest_args) {
            EXPECT_THAT(r.out, HasSubstr("Runtime: game argument " + arg + "\n"));
        }
    }
}

TEST(StartupEndToEnd, ModuleInitialisers) {
    // Ends the process from inside the initialiser. A result of 9 means it ran before the entry; 7
    // means it was skipped and the entry's own exit code came through.
    const std::vector<uint8_t> init_exits_9 = {0xBF, 9, 0, 0, 0, 0xB8, 0xE7, 0, 0, 0, 0x0F, 0x05};
    const std::vector<uint8_t> init_returns_1 = {0xB8, 1, 0, 0, 0, 0xC3};
    struct Case {
        const char* name;
        int version;
        std::vector<uint8_t> init;
        uint64_t flags;
        std::vector<std::string> options;
        int exit_code;
        const char* err;
    };
    const Case cases[] = {
        {"RunBeforeTheEntry", 7, init_exits_9, 0, {}, 9, ""},
        {"RunInVersionThree", 3, init_exits_9, 0, {}, 9, ""},
        {"DeferredIsSkipped", 7, init_exits_9, 1, {}, 7, ""},
        {"StrictImportsSkipsThem", 7, init_exits_9, 0, {"--strict-imports"}, 7, ""},
        {"NonZeroResultStops", 6, init_returns_1, 0, {}, 1, "ERROR: module initializer failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootImageLayout layout = MakeExitImage(c.version, 7);
        // The module's initialiser starts at page 1, so this replaces the built-in one, which
        // returns 0.
        PutCode(layout, kPage, c.init);
        layout.modules[0].flags = c.flags;
        std::vector<std::string> options{"--cpu-only"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult r = RunImage(layout, options);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
    }

    // Without the native-binding capability the initialisers do not run either.
    BootImageLayout no_caps = MakeExitImage(7, 7);
    // The module and its code stay in the image, so the cleared capabilities alone hold the
    // initialiser back.
    no_caps.capabilities = 0;
    PutCode(no_caps, kPage, init_exits_9);
    EXPECT_EQ(RunImage(no_caps, {"--cpu-only"}).exit_code, 7);
}

TEST(StartupEndToEnd, VerboseLines) {
    const RunResult r = RunImage(MakeExitImage(7, 7), {"--cpu-only"}, {{"DUSKREND_VERBOSE", "1"}});
    EXPECT_EQ(r.exit_code, 7);
    // 12288 is three pages of 4096 bytes.
    EXPECT_THAT(r.out, HasSubstr("Mapped 12288 bytes, 3 segments; applied 0 relocations\n"));
    EXPECT_THAT(r.out, HasSubstr("Starting linked module 0 at image offset 0x1000; native bindings=0\n"));
    EXPECT_THAT(r.out, HasSubstr("Module 0 initializer returned 0\n"));

    // Setting the variable is not enough: "1" turns the lines on, while "t" leaves them off.
    const RunResult quiet = RunImage(MakeExitImage(7, 7), {"--cpu-only"}, {{"DUSKREND_VERBOSE", "t"}});
    EXPECT_THAT(quiet.out, ::testing::Not(HasSubstr("Mapped ")));
}

// An import nobody provides costs nothing until it is called; relocations are applied.
TEST(StartupEndToEnd, UnusedImportsAndRelocationsDoNotStopTheStart) {
    BootImageLayout with_import = MakeExitImage(7, 7);
    with_import.imports.push_back("abcdefghijk#libkernel");
    BootImageLayout with_relocation = MakeExitImage(7, 7);
    // The patched place is offset 0x2100 in the data page, clear of the entry code and the
    // initialiser, so applying the relocation does not alter what the guest runs.
    with_relocation.relocations.push_back({2 * kPage + 0x100, kRelocImageRelative, 0, 0});
    for (const BootImageLayout* layout : {&with_import, &with_relocation}) {
        const RunResult r = RunImage(*layout, {"--cpu-only"});
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Entering original"));
    }
}

TEST(StartupEndToEnd, ContentProfile) {
    auto profile = [](size_t size, const char* magic) {
        // The fill gives a parameter that is not set the value 0x5A5A5A5A. The min below keeps the
        // copy of the magic inside a buffer shorter than 8 bytes.
        std::vector<uint8_t> bytes(size, 0x5A);
        std::memcpy(bytes.data(), magic, std::min<size_t>(8, size));
        return bytes;
    };
    // Application parameter 0 must be 1 or 3.
    auto with_first_parameter = [&](int32_t value) {
        std::vector<uint8_t> bytes = profile(28, "RGCONT01");
        std::memcpy(bytes.data() + 8, &value, sizeof(value));
        return bytes;
    };
    TempFile good = WriteTempFile(with_first_parameter(1));
    TempFile good_three = WriteTempFile(with_first_parameter(3));
    TempFile bad_parameter = WriteTempFile(with_first_parameter(2));
    // Parameter 0 is still the fill 0x5A5A5A5A here, neither 1 nor 3, so it is refused just as 2
    // is.
    TempFile unset_parameter = WriteTempFile(profile(28, "RGCONT01"));
    // The accepted size is 28 bytes, and one byte less or more is refused. These files and the
    // bad-magic one also carry the unset parameter yet get the format message, so size and magic
    // are judged before the parameters.
    TempFile short_file = WriteTempFile(profile(27, "RGCONT01"));
    TempFile long_file = WriteTempFile(profile(29, "RGCONT01"));
    TempFile bad_magic = WriteTempFile(profile(28, "RGCONT02"));
    struct Case {
        std::string path;
        int exit_code;
        const char* err;
    };
    const Case cases[] = {
        {good.path(), 7, ""},
        {good_three.path(), 7, ""},
        {bad_parameter.path(), 1, "ERROR: invalid or late content profile\n"},
        {unset_parameter.path(), 1, "ERROR: invalid or late content profile\n"},
        {"/nonexistent/content.bin", 1, "ERROR: cannot open content profile\n"},
        {short_file.path(), 1, "ERROR: invalid content profile\n"},
        {long_file.path(), 1, "ERROR: invalid content profile\n"},
        {bad_magic.path(), 1, "ERROR: invalid content profile\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult r = RunImage(MakeExitImage(7, 7), {"--cpu-only", "--content-profile", c.path});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
    }
}

// Start-up steps that are built say nothing of themselves on standard output.
TEST(StartupEndToEnd, BuiltStepsStayQuietOnStandardOutput) {
    TempFile profile = WriteTempFile([] {
        std::vector<uint8_t> bytes(28, 0);
        std::memcpy(bytes.data(), "RGCONT01", 8);
        bytes[8] = 1;
        return bytes;
    }());
    // App content is built: a valid profile is taken without a word.
    const char* const content = "app content is not built yet";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        // A processor with every set says nothing about it in a start.
        {"Defaults", {}, {}, {content, "CPU:", "watchdog"}},
        {"ContentProfile", {"--content-profile", profile.path()}, {}, {content}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--cpu-only"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const RunResult r = RunImage(MakeExitImage(7, 7), options);
        EXPECT_EQ(r.exit_code, 7) << r.err;
        for (const std::string& text : c.present) {
            EXPECT_THAT(r.out, HasSubstr(text));
        }
        for (const std::string& text : c.absent) {
            EXPECT_THAT(r.out, ::testing::Not(HasSubstr(text)));
        }
    }
}

// The command-line and reader failures reach standard error through runtime_main unchanged.
TEST(StartupEndToEnd, RefusalsReachStandardError) {
    // The test makes no boot.bin, and the error speaks of the option alone, so options are checked
    // before the boot file is opened.
    RunResult r = RunDuskrend({"boot.bin", "--cpu-only", "--bogus"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Unknown option: --bogus\nRun duskrend --help for the options.\n");

    // The host's reason follows on a second line; a directory opens on Linux but is no file.
    TempFolder folder;
    const std::string dir = folder.path().string();
    struct OpenCase {
        const char* name;
        std::string path;
        std::string reason;
    };
    const OpenCase open_cases[] = {
        {"Missing", "/nonexistent/boot-linked.bin",
         "/nonexistent/boot-linked.bin: No such file or directory (ENOENT)\n"},
        {"Directory", dir, dir + ": Is a directory (EISDIR)\n"},
    };
    for (const OpenCase& c : open_cases) {
        SCOPED_TRACE(c.name);
        r = RunDuskrend({c.path, "--cpu-only"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare.py first\n" + c.reason);
    }

    // Without arguments the launcher runs: the build folder has no paths.ini.
    r = RunDuskrend({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: The game is not set up yet.\n\nRun duskrend-setup (in the game's "
                     "folder) to set the game up.\n");

    // Linux has no invalid-handle policy: the switch is reported as refused and the start-up goes on.
    r = RunImage(MakeExitImage(7, 7), {"--cpu-only"}, {{"DUSKREND_STRICT_HANDLES", ""}});
    EXPECT_EQ(r.exit_code, 7);
    // The whole of standard error is compared, so this line must be the sole complaint of a run
    // that still reaches the guest's exit.
    EXPECT_EQ(r.err, "DUSKREND_STRICT_HANDLES: policy not set (38)\n");

    // --mount without --app0 is accepted and makes no mount.
    r = RunImage(MakeExitImage(7, 7), {"--cpu-only", "--mount", "/data=/tmp"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("mount")));
}

} // namespace
