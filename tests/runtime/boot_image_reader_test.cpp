// The boot image reader: every refusal a file can trigger, with its exact message and exit code,
// and what each format version yields when it reads.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/loader/boot_image.h"
#include "tests/support/temp_file.h"
#include "tools/bootimage/boot_image_builder.h"

using BootImageTools::BootImageLayout;
using BootImageTools::MakeExitImage;
using BootImageTools::WriteBootImage;

namespace {

// Serves both as the page size handed to the reader and as the unit of the test layout. From
// version 3 on, the module starts at 0x1000, the data at 0x2000 and the image ends at 0x3000. Many
// rows below write these offsets as plain hex, so a change here would no longer match them.
constexpr uint64_t kPage = 0x1000;
// Eleven characters, a '#' and a library name. In the file an import name fills a 128-byte record
// and needs a NUL inside it, which is why a name of 128 'x' characters is refused further down.
const char* const kImportName = "abcdefghijk#libkernel";

// Reads both halves the way the start-up does.
void ReadBoth(const std::string& path, BootImage* image, bool strict = false) {
    // Must run first: it checks the metadata and fills in image_size, which sizes the buffer
    // below. A refused file ends the process here, so a size from a bad header never reaches the
    // allocation.
    read_boot_image(path.c_str(), strict, kPage, image);
    // Static so that the bytes outlive this call, since EveryVersionReads compares image_base
    // after the return. The next call refills the same vector, so memory contents may be compared
    // only for the image read last.
    static std::vector<uint8_t> area;
    area.assign(image->image_size, 0);
    read_boot_image_memory(image, area.data());
}

// The body of the exit tests, run in their child process. The reader ends the process with code 1
// on a refusal. Reaching the end exits with 0, so a refusal that did not happen shows up as a
// wrong exit code, and AcceptsBoundaryValues uses the same 0 as its sign of success. Returning
// would not do, because EXPECT_EXIT fails a statement that does not exit.
void ReadFile(const std::string& path) {
    BootImage image;
    ReadBoth(path, &image);
    std::exit(0);
}

// MakeExitImage's layout: page 0 entry (RX), page 1 linked module "libc.prx" (RX),
// page 2 data with the procparam (RW). Adds one import bound to the module's first byte.
BootImageLayout BoundImage(int version) {
    BootImageLayout layout = MakeExitImage(version, 0);
    layout.imports.push_back(kImportName);
    // Index 0 is the import pushed just above. The target lies in the module's executable page,
    // which a function binding needs; the same binding pointed at the data page is refused in
    // BoundFunctionInDataSegment.
    layout.bindings.push_back({0, kPage, kRelocFunctionImport});
    return layout;
}

using LayoutEdit = std::function<void(BootImageLayout&)>;
using ByteEdit = std::function<void(std::vector<uint8_t>&)>;

// One way to spoil a good image. The layout edit runs before the image is written and the byte
// edit after it, so a row can break a field's value, the length of the file, or both.
struct BrokenCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    // Picks the format and also the base layout: below 3 there are no modules or bindings for an
    // edit to index.
    int version;
    LayoutEdit edit_layout;
    ByteEdit edit_bytes;  // applied to the written file, may be empty
    // The bare text, without the "ERROR: " prefix and the final newline that the test adds.
    const char* message;
};

// Each row should leave the checks that come before its own satisfied, or an earlier message
// appears instead. Members ending in _field write a count or size into the header without touching
// the records: segment_count_field = 65 claims 65 segments while the layout keeps its own. Many
// checks share one message, so a passing row shows that the file was refused with that text, not
// which of those checks refused it.
std::vector<BrokenCase> BrokenCases() {
    // Sizes are spelled out as sums of the parts: 8 bytes of signature, 8 for each header field,
    // 24 for a segment, then a remainder that ends inside the field under test. For example 8 + 3
    // * 8 + 4 = 36 stops halfway through the fourth header field. The size must be below that of
    // the written file, since resize would otherwise pad it with zeros.
    auto truncate_to = [](size_t size) { return [size](std::vector<uint8_t>& b) { b.resize(size); }; };
    return {
        // Signature.
        {"SevenBytes", 1, {}, truncate_to(7), "bad boot file signature"},
        {"VersionZero", 1, [](auto& s) { s.magic_override = "RGIMAGE0"; }, {}, "bad boot file signature"},
        {"VersionEight", 1, [](auto& s) { s.magic_override = "RGIMAGE8"; }, {}, "bad boot file signature"},
        {"WrongPrefix", 1, [](auto& s) { s.magic_override = "RGIMAGX1"; }, {}, "bad boot file signature"},
        // Truncation anywhere in the fixed fields.
        {"TruncatedHeader", 1, {}, truncate_to(8 + 3 * 8 + 4), "truncated boot file"},
        {"TruncatedCapabilities", 2, {}, truncate_to(8 + 5 * 8 + 3), "truncated boot file"},
        {"TruncatedModuleRecord", 7, {}, truncate_to(8 + 6 * 8 + 5 * 8 + 8 + 20), "truncated boot file"},
        {"TruncatedSegments", 1, {}, truncate_to(8 + 5 * 8 + 16), "truncated boot file"},
        {"TruncatedRelocations", 1,
         [](auto& s) { s.relocations.push_back({0x100, kRelocImageRelative, 0, 0}); },
         truncate_to(8 + 5 * 8 + 24 + 20), "truncated boot file"},
        // Capabilities and limits.
        {"CapabilitiesTwo", 2, [](auto& s) { s.capabilities = 2; }, {}, "unknown runtime capabilities"},
        {"CapabilitiesTwoV7", 7, [](auto& s) { s.capabilities = 2; }, {}, "unknown runtime capabilities"},
        {"ImageSizeZero", 1, [](auto& s) { s.image_size_field = 0; }, {}, "boot file limits exceeded"},
        // 512 MiB passes the limit and fails only later: nothing that large is allocated.
        {"ImageSizeAtLimit", 1, [](auto& s) { s.image_size_field = 0x20000000; }, truncate_to(8 + 5 * 8 + 10),
         "truncated boot file"},
        {"ImageSizeAboveLimit", 1, [](auto& s) { s.image_size_field = 0x20000001; }, {},
         "boot file limits exceeded"},
        {"EntryAtImageEnd", 1, [](auto& s) { s.entry_offset = s.image.size(); }, {}, "boot file limits exceeded"},
        {"NoSegments", 1, [](auto& s) { s.segment_count_field = 0; }, {}, "boot file limits exceeded"},
        {"SixtyFiveSegments", 1, [](auto& s) { s.segment_count_field = 65; }, {}, "boot file limits exceeded"},
        {"TooManyRelocations", 1, [](auto& s) { s.relocation_count_field = 1000001; }, {},
         "boot file limits exceeded"},
        {"TooManyImports", 1, [](auto& s) { s.import_count_field = 100001; }, {}, "boot file limits exceeded"},
        // Module metadata.
        {"NoModules", 5, [](auto& s) { s.module_count_field = 0; }, {}, "invalid module count"},
        {"ThirtyThreeModules", 6, [](auto& s) { s.module_count_field = 33; }, {}, "invalid module count"},
        {"ModuleNameWithoutNul", 6, [](auto& s) { s.modules[0].name = std::string(64, 'm'); }, {},
         "bad module name"},
        {"EbootTlsFileAboveMemory", 4, [](auto& s) { s.tls = {0x2000, 0x20, 0x10, 8}; }, {},
         "invalid eboot TLS metadata"},
        {"EbootTlsMemoryAboveLimit", 7, [](auto& s) { s.tls = {0x2000, 0, 0x100001, 8}; }, {},
         "invalid eboot TLS metadata"},
        {"EbootTlsOffsetPastImage", 7, [](auto& s) { s.tls = {0x3001, 0, 0, 0}; }, {},
         "invalid eboot TLS metadata"},
        {"EbootTlsContentsPastImage", 5, [](auto& s) { s.tls = {0x2F00, 0x101, 0x200, 8}; }, {},
         "invalid eboot TLS metadata"},
        {"EbootTlsAlignThree", 7, [](auto& s) { s.tls = {0x2000, 0, 0x10, 3}; }, {}, "invalid eboot TLS metadata"},
        {"EbootTlsAlign8192", 7, [](auto& s) { s.tls = {0x2000, 0, 0x10, 8192}; }, {},
         "invalid eboot TLS metadata"},
        {"ModuleStartsAtImageEnd", 7, [](auto& s) { s.modules[0].image_offset = 0x3000; }, {},
         "invalid linked module metadata"},
        {"ModuleSizeZero", 3, [](auto& s) { s.modules[0].size = 0; }, {}, "invalid linked module metadata"},
        {"ModulePastImage", 7, [](auto& s) { s.modules[0].size = 0x2001; }, {}, "invalid linked module metadata"},
        {"InitBeforeModule", 7, [](auto& s) { s.modules[0].init_offset = 0xFFF; }, {},
         "invalid linked module metadata"},
        {"InitAtModuleEnd", 6, [](auto& s) { s.modules[0].init_offset = 0x2000; }, {},
         "invalid linked module metadata"},
        {"TlsModuleIdOne", 7, [](auto& s) { s.modules[0].tls_module_id = 1; }, {},
         "invalid linked module metadata"},
        {"TlsModuleId32", 5, [](auto& s) { s.modules[0].tls_module_id = 32; }, {},
         "invalid linked module metadata"},
        {"ModuleTlsOffsetPastImage", 7,
         [](auto& s) {
             // A version 7 layout has TLS id 0 by default, and id 0 skips the module's TLS checks,
             // so the bad offset would be accepted without this line.
             s.modules[0].tls_module_id = 2;
             // The image is 0x3000 bytes long, so this is the first offset outside it.
             s.modules[0].tls_image_offset = 0x3000;
         },
         {}, "invalid linked module metadata"},
        {"ModuleTlsMemoryPastImage", 4,
         [](auto& s) {
             // No id is set here because modules in version 4 already read back with TLS id 2. The
             // block would end at 0x2000 + 0x1001 = 0x3001, one byte past the image.
             s.modules[0].tls_image_offset = 0x2000;
             s.modules[0].tls_mem_size = 0x1001;
         },
         {}, "invalid linked module metadata"},
        {"ModuleTlsFileAboveMemory", 7,
         [](auto& s) {
             // Again an id other than 0, so that the TLS checks run at all.
             s.modules[0].tls_module_id = 2;
             s.modules[0].tls_image_offset = 0x2000;
             s.modules[0].tls_mem_size = 0x10;
             // One byte more than the 0x10 of memory. The block itself, 0x2000 to 0x2010, fits the
             // image, which leaves the file size as the value at fault.
             s.modules[0].tls_file_size = 0x11;
         },
         {}, "invalid linked module metadata"},
        {"ModuleFlagsTwo", 6, [](auto& s) { s.modules[0].flags = 2; }, {}, "invalid linked module metadata"},
        {"StartParamOutsideModule", 7, [](auto& s) { s.modules[0].start_param_offset = 0x2000; }, {},
         "invalid linked module metadata"},
        // Bindings.
        {"MoreBindingsThanImports", 7, [](auto& s) { s.binding_count_field = 2; }, {}, "invalid binding count"},
        {"BindingOutsideModules", 7, [](auto& s) { s.bindings[0].target_offset = 0x2000; }, {},
         "invalid native binding"},
        {"BindingImportIndexPastEnd", 3, [](auto& s) { s.bindings[0].import_index = 1; }, {},
         "invalid native binding"},
        {"BindingKindZero", 7, [](auto& s) { s.bindings[0].kind = 0; }, {}, "invalid native binding"},
        {"BindingKindThree", 5, [](auto& s) { s.bindings[0].kind = 3; }, {}, "invalid native binding"},
        {"SecondBindingSameImport", 7,
         [](auto& s) {
             // With two imports, two bindings pass the count check. Without this line the row
             // would stop at "invalid binding count" before reaching the duplicate.
             s.imports.push_back("bbbbbbbbbbb#libc");
             // Import index 0 again, at another address that is valid in itself, so what is wrong
             // is that the import is bound twice.
             s.bindings.push_back({0, kPage + 8, kRelocFunctionImport});
         },
         {}, "invalid native binding"},
        // Exports.
        {"TooManyExports", 6, [](auto& s) { s.export_count_field = 1000001; }, {}, "invalid export count"},
        {"ExportsOutOfModuleOrder", 7,
         [](auto& s) {
             // A second module in the upper half of page 1, from 0x1800 to 0x2000.
             s.modules.push_back({0x1800, 0x800, 0x1800, 0, 0, 0, 0, 0, 0, "libSceFios2.prx"});
             // Halves the first module to 0x1000 to 0x1800, so that the two lie side by side and
             // each export below falls inside the module it names.
             s.modules[0].size = 0x800;
             // The unwind table holds one entry more than there are linked modules: 2 + 1 = 3. A
             // table as long as the module count is refused, as UnwindCountIsModuleCount shows.
             s.unwinds.resize(3);
             // Both exports are valid alone; the fault is that module 1 comes before module 0. The
             // order matters because a module keeps its exports as one run, a first index and a
             // count.
             s.exports = {{1, "AAAAAAAAAAA", 0x1800, 1}, {0, "BBBBBBBBBBB", 0x1000, 1}};
         },
         {}, "invalid module export"},
        {"ExportModuleIndexPastEnd", 6, [](auto& s) { s.exports = {{1, "AAAAAAAAAAA", 0x1000, 1}}; }, {},
         "invalid module export"},
        {"ExportNameWithoutNul", 7, [](auto& s) { s.exports = {{0, std::string(16, 'A'), 0x1000, 1}}; }, {},
         "invalid module export"},
        {"ExportKindZero", 7, [](auto& s) { s.exports = {{0, "AAAAAAAAAAA", 0x1000, 0}}; }, {},
         "invalid module export"},
        {"ExportOutsideModule", 6, [](auto& s) { s.exports = {{0, "AAAAAAAAAAA", 0x2000, 2}}; }, {},
         "invalid module export"},
        // Unwind table.
        {"UnwindCountIsModuleCount", 7, [](auto& s) { s.unwind_count_field = 1; }, {}, "invalid unwind table"},
        {"EhFrameHdrAtImageEnd", 7, [](auto& s) { s.unwinds[1].eh_frame_hdr = 0x3000; }, {},
         "invalid unwind metadata"},
        {"EhFramePastImage", 7,
         [](auto& s) {
             s.unwinds[0].eh_frame = 0x2F00;
             // 0x2F00 + 0x101 = 0x3001, one byte past the image end, although the start lies
             // inside.
             s.unwinds[0].eh_frame_size = 0x101;
         },
         {}, "invalid unwind metadata"},
        {"TextAtImageEnd", 7, [](auto& s) { s.unwinds[0].text_offset = 0x3000; }, {}, "invalid unwind metadata"},
        {"TextPastImage", 7,
         [](auto& s) {
             s.unwinds[1].text_offset = 0x1000;
             // 0x1000 + 0x2001 = 0x3001: the start is fine and the end is one byte too far.
             s.unwinds[1].text_size = 0x2001;
         },
         {}, "invalid unwind metadata"},
        // Segments.
        {"SegmentPastImage", 1, [](auto& s) { s.segments[0].offset = 0x2000; }, {}, "bad segment"},
        {"SegmentTooLong", 7, [](auto& s) { s.segments[2].size = 0x1001; }, {}, "bad segment"},
        {"SegmentNotPageAligned", 1, [](auto& s) { s.segments[0] = {0x800, 0x100, 5}; }, {}, "bad segment"},
        {"SegmentFlagsEight", 1, [](auto& s) { s.segments[0].flags = 8; }, {}, "bad segment"},
        {"SegmentSizeWraps", 1, [](auto& s) { s.segments[0].size = ~uint64_t{0}; }, {}, "bad segment"},
        // Import names.
        {"TruncatedImportNames", 1, [](auto& s) { s.imports = {kImportName, kImportName}; },
         [](std::vector<uint8_t>& b) { b.resize(8 + 5 * 8 + 24 + 128 + 100); }, "truncated import names"},
        {"ImportNameWithoutNul", 1, [](auto& s) { s.imports = {kImportName, std::string(128, 'x')}; }, {},
         "unterminated import name"},
        // Relocations.
        {"RelocationStraddlesSegments", 7,
         [](auto& s) { s.relocations.push_back({0x1FFC, kRelocImageRelative, 0, 0}); }, {}, "bad relocation"},
        {"RelocationPastImage", 1,
         [](auto& s) { s.relocations.push_back({0xFFC, kRelocImageRelative, 0, 0}); }, {}, "bad relocation"},
        {"RelocationSlotWraps", 1,
         [](auto& s) { s.relocations.push_back({~uint64_t{0} - 3, kRelocImageRelative, 0, 0}); }, {},
         "bad relocation"},
        {"RelocationKindThree", 1, [](auto& s) { s.relocations.push_back({0x100, 3, 0, 0}); }, {}, "bad relocation"},
        {"FunctionImportIndexPastEnd", 7,
         [](auto& s) { s.relocations.push_back({0x2100, kRelocFunctionImport, 1, 0}); }, {}, "bad relocation"},
        {"DataImportIndexPastEnd", 1,
         [](auto& s) { s.relocations.push_back({0x100, kRelocDataImport, 1, 0}); }, {}, "bad relocation"},
        {"ImageRelativeWithAddend", 1,
         [](auto& s) { s.relocations.push_back({0x100, kRelocImageRelative, 0, 8}); }, {}, "bad relocation"},
        {"FunctionImportWithAddend", 7,
         [](auto& s) { s.relocations.push_back({0x2100, kRelocFunctionImport, 0, 8}); }, {}, "bad relocation"},
        {"DataImportAddendOfAPage", 7,
         [](auto& s) { s.relocations.push_back({0x2100, kRelocDataImport, 0, kPage}); }, {}, "bad relocation"},
        // Metadata that must lie in mapped segments.
        {"ModuleInitInEmptySegment", 7,
         [](auto& s) {
             // Stretches the module to 0x3000, so that an init offset of 0x2000 is inside it and
             // passes the earlier range check.
             s.modules[0].size = 0x2000;
             s.modules[0].init_offset = 0x2000;
             // Page 2 stays part of the image but no segment maps it now. The procparam at 0x2000
             // loses its mapping as well, so the expected message also fixes an order: module
             // metadata is checked before the procparam.
             s.segments[2].size = 0;
         },
         {}, "unmapped module metadata"},
        {"ModuleTlsAcrossSegments", 7,
         [](auto& s) {
             s.modules[0].size = 0x2000;
             s.modules[0].tls_module_id = 2;
             s.modules[0].tls_image_offset = 0x1F00;
             // The block runs from 0x1F00 to 0x2100 and crosses 0x2000, where the module's segment
             // ends and the data segment begins. Both halves are mapped, yet a block must lie
             // within a single segment.
             s.modules[0].tls_mem_size = 0x200;
         },
         {}, "unmapped module metadata"},
        {"StartParamAcrossSegments", 6, [](auto& s) { s.modules[0].start_param_offset = 0x1FF0; }, {},
         "unmapped module metadata"},
        {"ProcParamAcrossImageEnd", 7, [](auto& s) { s.procparam_offset = 0x2FF0; }, {}, "unmapped procparam"},
        {"ProcParamUnmapped", 3, [](auto& s) { s.segments.pop_back(); }, {}, "unmapped procparam"},
        {"BoundExportUnmapped", 7,
         [](auto& s) {
             // Stretches the module over page 2, so that the binding's new target counts as inside
             // a module and does not end in "invalid native binding".
             s.modules[0].size = 0x2000;
             // Moves the procparam into page 0, which stays mapped. Left at 0x2000 it would lose
             // its segment below, and the row would report "unmapped procparam" as
             // ProcParamUnmapped does.
             s.procparam_offset = 0x100;
             s.segments.pop_back();
             s.bindings[0].target_offset = 0x2000;
         },
         {}, "unmapped native export"},
        {"BoundFunctionInDataSegment", 7,
         [](auto& s) {
             s.modules[0].size = 0x2000;
             // Inside the module and mapped, but the segment is read-write. The binding is still
             // of the function kind; with kRelocDataImport the same target is accepted in
             // AcceptsBoundaryValues.
             s.bindings[0].target_offset = 0x2000;
         },
         {}, "native function is not executable"},
        // The memory image itself.
        {"OneByteMore", 7, {}, [](std::vector<uint8_t>& b) { b.push_back(0); }, "incorrect memory image size"},
        {"OneByteLess", 1, {}, [](std::vector<uint8_t>& b) { b.pop_back(); }, "incorrect memory image size"},
        {"HeaderOnly", 2, {}, [](std::vector<uint8_t>& b) { b.resize(8 + 6 * 8 + 24); },
         "incorrect memory image size"},
    };
}

class BrokenBootImage : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenBootImage, StopsWithItsMessage) {
    const BrokenCase& c = GetParam();
    // Starts from the layout with an import and a binding, because rows edit bindings[0] and
    // modules[0] directly.
    BootImageLayout layout = BoundImage(c.version);
    if (c.version < 3) {
        layout = MakeExitImage(c.version, 0);  // versions 1 and 2 have no bindings
    }
    // An empty std::function throws when called, and rows give {} for an edit they do not need.
    if (c.edit_layout) {
        c.edit_layout(layout);
    }
    // The writer turns whatever the edits left into bytes, bad values included. Cutting or
    // extending the result has to wait until after this step.
    std::vector<uint8_t> bytes = WriteBootImage(layout);
    if (c.edit_bytes) {
        c.edit_bytes(bytes);
    }
    // Must stay in scope until EXPECT_EXIT is done, because the child process opens the file by
    // its path.
    TempFile file(bytes);
    // Eq compares the whole of stderr, so extra output before or after the message fails the row
    // too. For "bad segment" the child must print exactly "ERROR: bad segment" and a newline.
    EXPECT_EXIT(ReadFile(file.path()), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("ERROR: ") + c.message + "\n"));
}

// Names the instances after their rows, as in
// Reader/BrokenBootImage.StopsWithItsMessage/SevenBytes, so one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Reader, BrokenBootImage, ::testing::ValuesIn(BrokenCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The error has two lines: the advice, then the path with the system's reason and the errno name.
// Both paths fail for reasons outside the format, so no image is built.
TEST(BootImageReader, UnopenableFileStopsWithTheReason) {
    EXPECT_EXIT(ReadFile("/nonexistent/boot-linked.bin"), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("ERROR: cannot open boot file; run prepare.py first\n"
                                          "/nonexistent/boot-linked.bin: No such file or directory "
                                          "(ENOENT)\n")));
    // A directory is no boot file, not one with a bad signature.
    EXPECT_EXIT(ReadFile("/"), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("ERROR: cannot open boot file; run prepare.py first\n"
                                          "/: Is a directory (EISDIR)\n")));
}

// The flags a page keeps once all segments are protected in file order over whole pages.
TEST(BootImageReader, FinalPageFlagsFollowTheLastCoveringSegment) {
    constexpr uint64_t R = kSegmentRead, W = kSegmentWrite, X = kSegmentExecute;
    // flags belong to the whole page around the offset, while executable also asks that the offset
    // lie inside a segment's own bytes. The last row separates them: the segment ends at 0x100, so
    // offset 0x200 has page flags R | X but is not executable.
    struct Case {
        const char* name;
        std::vector<BootSegment> segments;
        uint64_t offset;
        uint64_t flags;
        bool executable;
    };
    const Case cases[] = {
        {"OneCodeSegment", {{0, kPage, R | X}}, 0x10, R | X, true},
        {"LaterDataOverCode", {{0, kPage, R | X}, {0, kPage, R | W}}, 0x10, R | W, false},
        {"LaterCodeOverData", {{0, kPage, R | W}, {0, kPage, R | X}}, 0x10, R | X, true},
        // A short segment still protects its whole page.
        {"ShortLaterSegment", {{0, 2 * kPage, R | X}, {kPage, 8, R}}, kPage + 0x800, R, false},
        {"OtherPageUntouched", {{0, 2 * kPage, R | X}, {kPage, 8, R}}, 0x800, R | X, true},
        {"EmptySegmentProtectsNothing", {{0, kPage, R | X}, {0, 0, R}}, 0x10, R | X, true},
        {"OutsideEverySegment", {{0, kPage, R | X}}, 2 * kPage, 0, false},
        // In the executable page but past the segment's own end: not inside the segment.
        {"PastTheSegmentEnd", {{0, 0x100, R | X}}, 0x200, R | X, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootImage image;
        // The image is filled in by hand, without a file. Four pages keep the largest offset used,
        // 2 * kPage, inside the image, so that row tests a missing segment and not the end of the
        // image.
        image.image_size = 4 * kPage;
        image.segments = c.segments;
        // In ShortLaterSegment the offset is 0x1800. The first segment gives pages 0 and 1 R | X,
        // then the 8-byte one at 0x1000 sets all of page 1 to R, so R is what remains.
        EXPECT_EQ(boot_final_page_flags(image, c.offset, kPage), c.flags);
        EXPECT_EQ(boot_offset_executable(image, c.offset, kPage), c.executable);
    }
}

// Each version's file reads back as the same model, with the version's defaults filled in.
TEST(BootImageReader, EveryVersionReads) {
    for (int version = 1; version <= 7; ++version) {
        SCOPED_TRACE(version);
        BootImageLayout layout = MakeExitImage(version, 5);
        TempFile file(WriteBootImage(layout));
        BootImage image;
        ReadBoth(file.path(), &image);
        EXPECT_EQ(image.version, static_cast<uint32_t>(version));
        EXPECT_EQ(image.image_size, layout.image.size());
        EXPECT_EQ(image.segments.size(), layout.segments.size());
        // Checks the memory half of the read: the bytes that follow the metadata must arrive
        // unchanged, which also shows that each version's metadata was consumed to its exact
        // length.
        EXPECT_EQ(0, std::memcmp(image.image_base, layout.image.data(), layout.image.size()));
        // Version 1 has no capabilities field and reads as 0; from version 2 on the layout's value
        // of 1 comes through.
        EXPECT_EQ(image.capabilities, version >= 2 ? 1u : 0u);
        EXPECT_EQ(image.has_module_metadata(), version >= 3);
        if (version < 3) {
            EXPECT_EQ(image.module_count, 0u);
            EXPECT_EQ(image.procparam_offset, 0u);
            // Versions 1 and 2 carry no module table, so modules[0] has nothing to compare.
            continue;
        }
        EXPECT_EQ(image.module_count, 1u);
        EXPECT_EQ(image.procparam_offset, 2 * kPage);
        EXPECT_EQ(image.modules[0].image_offset, kPage);
        // Versions 3 and 4 yield TLS id 2 for the first module, while later ones yield the 0 of
        // this layout. An edit to module TLS fields therefore takes effect by itself in version 4
        // but needs an id in version 7.
        EXPECT_EQ(image.modules[0].tls_module_id, version <= 4 ? 2u : 0u);
        const char* expected_name = version <= 4 ? "" : "libc.prx";
        EXPECT_STREQ(image.modules[0].name, expected_name);
        // A named main module with a size of its own appears in version 7; it covers page 0, up to
        // the linked module.
        if (version == 7) {
            EXPECT_STREQ(image.main_module.name, "eboot.bin");
            EXPECT_EQ(image.main_module.size, kPage);
        } else {
            EXPECT_EQ(image.main_module.size, 0u);
            EXPECT_STREQ(image.main_module.name, "");
        }
    }
}

TEST(BootImageReader, VersionThreeHasNoTlsBlockAndVersionFourReadsIt) {
    BootImageLayout v3 = MakeExitImage(3, 0);
    v3.tls = {0x2000, 0x10, 0x20, 16};  // not written in version 3
    BootImageLayout v4 = MakeExitImage(4, 0);
    // Both layouts ask for the same TLS block, so a difference in what is read back comes from the
    // version alone.
    v4.tls = v3.tls;
    v4.modules[0].tls_image_offset = 0x2100;
    v4.modules[0].tls_mem_size = 0x40;
    v4.modules[0].tls_file_size = 0x8;

    BootImage image3;
    TempFile file3(WriteBootImage(v3));
    ReadBoth(file3.path(), &image3);
    // The zeros are the reader's defaults, not the 0x20 and 16 set in the layout.
    EXPECT_EQ(image3.eboot_tls.memory_size, 0u);
    EXPECT_EQ(image3.eboot_tls.alignment, 0u);

    BootImage image4;
    TempFile file4(WriteBootImage(v4));
    ReadBoth(file4.path(), &image4);
    EXPECT_EQ(image4.eboot_tls.image_offset, 0x2000u);
    EXPECT_EQ(image4.eboot_tls.file_size, 0x10u);
    EXPECT_EQ(image4.eboot_tls.memory_size, 0x20u);
    EXPECT_EQ(image4.eboot_tls.alignment, 16u);
    EXPECT_EQ(image4.modules[0].tls_module_id, 2u);
    EXPECT_EQ(image4.modules[0].tls_memory_size, 0x40u);
    EXPECT_EQ(image4.modules[0].tls_file_size, 0x8u);
}

TEST(BootImageReader, ModuleNamesByVersion) {
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        BootImageLayout layout = MakeExitImage(version, 0);
        layout.modules[0].size = 0x800;
        layout.modules.push_back({0x1800, 0x800, 0x1800, 0, 0, 0, 0, 0, 0, "libSceFios2.prx"});
        // Differs from "libc.prx" on purpose. Version 5 still reports "libc.prx" for the first
        // module and an empty name for the second, whatever the layout says, while version 6
        // returns the names given here.
        layout.modules[0].name = "first.prx";
        TempFile file(WriteBootImage(layout));
        BootImage image;
        ReadBoth(file.path(), &image);
        ASSERT_EQ(image.module_count, 2u);
        EXPECT_STREQ(image.modules[0].name, version == 5 ? "libc.prx" : "first.prx");
        EXPECT_STREQ(image.modules[1].name, version == 5 ? "" : "libSceFios2.prx");
    }
}

TEST(BootImageReader, ExportsFormOneRunPerModule) {
    BootImageLayout layout = MakeExitImage(7, 0);
    layout.modules[0].size = 0x800;
    layout.modules.push_back({0x1800, 0x800, 0x1800, 0, 0, 0, 0, 0, 0, "libSceFios2.prx"});
    layout.unwinds.resize(3);
    // Sorted by module index, as the reader requires. Module 0 gets the run from index 0 with 2
    // entries, and module 1 starts at 0 + 2 = 2 with 1 entry.
    layout.exports = {{0, "AAAAAAAAAAA", 0x1000, 1},
                    {0, "BBBBBBBBBBB", 0x1010, 2},
                    {1, "CCCCCCCCCCC", 0x1800, 1}};
    TempFile file(WriteBootImage(layout));
    BootImage image;
    ReadBoth(file.path(), &image);
    ASSERT_EQ(image.exports.size(), 3u);
    EXPECT_EQ(image.modules[0].first_export, 0u);
    EXPECT_EQ(image.modules[0].export_count, 2u);
    EXPECT_EQ(image.modules[1].first_export, 2u);
    EXPECT_EQ(image.modules[1].export_count, 1u);
    EXPECT_STREQ(image.exports[1].name, "BBBBBBBBBBB");
    EXPECT_EQ(image.exports[1].image_offset, 0x1010u);
    EXPECT_EQ(image.exports[1].kind, 2u);
}

TEST(BootImageReader, BindingsAreKeptPerImport) {
    BootImageLayout layout = BoundImage(7);
    // Inserting at the front moves the bound import from index 0 to 1, so the binding's index has
    // to follow. With the unbound import first, a reader that stored bindings by their own
    // position would fail the checks.
    layout.imports.insert(layout.imports.begin(), "zzzzzzzzzzz#libSceGnmDriver");
    layout.bindings[0].import_index = 1;
    layout.bindings[0].kind = kRelocDataImport;
    layout.bindings[0].target_offset = 0x1010;
    TempFile file(WriteBootImage(layout));
    BootImage image;
    ReadBoth(file.path(), &image);
    // Kind 0 marks an import without a binding. This is unambiguous because a binding of kind 0 is
    // refused when the file is read.
    EXPECT_EQ(image.import_bound_kind[0], 0u);
    EXPECT_EQ(image.import_target_offset[0], 0u);
    EXPECT_EQ(image.import_bound_kind[1], 2u);
    EXPECT_EQ(image.import_target_offset[1], 0x1010u);
    EXPECT_STREQ(image.import_name(1), kImportName);
}

TEST(BootImageReader, StrictImportsClearsTheEffectiveCapabilities) {
    TempFile file(WriteBootImage(MakeExitImage(7, 0)));
    BootImage image;
    ReadBoth(file.path(), &image, /*strict=*/true);
    // The value from the file is kept beside the effective one, so strict mode hides the
    // capability without losing what the file declared.
    EXPECT_EQ(image.file_capabilities, 1u);
    EXPECT_EQ(image.capabilities, 0u);
}

// Values on the accepting side of each boundary.
TEST(BootImageReader, AcceptsBoundaryValues) {
    struct Case {
        const char* name;
        LayoutEdit edit;
    };
    const Case cases[] = {
        {"TlsModuleIdZeroSkipsTlsChecks",
         [](auto& s) {
             // Offset and size are both the largest 64-bit value, which could not pass a range
             // check. Acceptance shows that id 0 leaves these fields unchecked.
             s.modules[0].tls_module_id = 0;
             s.modules[0].tls_image_offset = ~uint64_t{0};
             s.modules[0].tls_mem_size = ~uint64_t{0};
         }},
        {"TlsModuleId31", [](auto& s) { s.modules[0].tls_module_id = 31; }},
        {"EbootTlsAlign4096", [](auto& s) { s.tls = {0x2000, 0x10, 0x20, 4096}; }},
        {"EbootTlsAlignZero", [](auto& s) { s.tls = {0x2000, 0x10, 0x20, 0}; }},
        {"DeferredModuleWithStartParam",
         [](auto& s) {
             s.modules[0].flags = 1;
             // Leaves 0x18 bytes before the module and its segment end at 0x2000. An offset of
             // 0x1FF0, with 0x10 bytes left, is refused in StartParamAcrossSegments.
             s.modules[0].start_param_offset = 0x1FE8;
         }},
        {"RelocationEndsAtSegmentEnd",
         [](auto& s) { s.relocations.push_back({0xFF8, kRelocImageRelative, 0x123456789, 0}); }},
        {"DataImportAddendBelowAPage",
         [](auto& s) { s.relocations.push_back({0x2000, kRelocDataImport, 0, kPage - 1}); }},
        {"EmptySegmentAtImageEnd", [](auto& s) { s.segments.push_back({0x3000, 0, 0}); }},
        {"BoundDataInDataSegment",
         [](auto& s) {
             // Stretches the module over the data page so that the target 0x2000 is inside it. A
             // data binding needs a mapped target but not an executable one.
             s.modules[0].size = 0x2000;
             s.bindings[0] = {0, 0x2000, kRelocDataImport};
         }},
        {"SixtyFourSegments",
         [](auto& s) {
             while (s.segments.size() < 64) s.segments.push_back({0x2000, 0, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootImageLayout layout = BoundImage(7);
        c.edit(layout);
        TempFile file(WriteBootImage(layout));
        // The empty string is compared with all of stderr, so an accepted image must also be read
        // without a warning.
        EXPECT_EXIT(ReadFile(file.path()), ::testing::ExitedWithCode(0), ::testing::Eq(std::string()));
    }
}

} // namespace
