/*
 * Serialises hand-filled layouts with WriteBootImage and reads the bytes back at offsets worked
 * out by hand, for format versions 1 to 7. DistinctLayout supplies the records, kLayouts says
 * where each version puts them, and U64At and TextAt decode the result without leaving the buffer.
 * Further tests overwrite counts, names and the magic to show that malformed files can be produced
 * without moving the other records. The last test checks the layout from MakeExitImage itself,
 * before it is serialised.
 */
#include "tools/bootimage/boot_image_builder.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace BootImageTools;

namespace {

// Reports a read past the end as a test failure and returns all ones, so the caller's comparison
// carries on without touching memory outside the file.
uint64_t U64At(const std::vector<uint8_t>& bytes, size_t offset) {
    EXPECT_LE(offset + 8, bytes.size());
    if (offset + 8 > bytes.size()) {
        return ~0ull;
    }
    uint64_t value = 0;
    // Numbers are stored little-endian, so the loop starts at the highest byte: the bytes 01 02
    // followed by six zeros give 0x201.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[offset + static_cast<size_t>(i)];
    }
    return value;
}

// Stops at the first NUL or at the end of the field, so an unterminated name comes back at full
// field length instead of running into the next record.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t field) {
    if (offset + field > bytes.size()) {
        return "<out of range>";
    }
    const char* begin = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(begin, strnlen(begin, field));
}

// Every field holds a distinct value so a field written at the wrong place shows up.
BootImageLayout DistinctLayout(int version) {
    BootImageLayout layout;
    layout.version = version;
    layout.entry_offset = 0x11;
    layout.capabilities = 1;
    layout.procparam_offset = 0x22;
    layout.tls = {0x31, 0x32, 0x33, 0x34};
    // The hundreds digit names the record and the low digits the field's place in it, so a wrong
    // value read back tells where it came from: 0x107 is the first module's seventh number.
    layout.modules = {{0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, "first.prx"},
                    {0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x207, 0x208, 0x209, "second.prx"}};
    layout.bindings = {{0x301, 0x302, 0x303}};
    layout.exports = {{0x401, "AAAAAAAAAAA", 0x402, 0x403}, {0x501, "BBBBBBBBBBB", 0x502, 0x503}};
    // Three records, one more than the modules, matching the count that MakeExitImage uses. The
    // two empty ones still take up space in the file.
    layout.unwinds = {{0x601, 0x602, 0x603, 0x604, 0x605}, {}, {}};
    layout.segments = {{0x701, 0x702, 0x703}, {0x801, 0x802, 0x803}};
    layout.imports = {"uMei1W9uyNo#libc"};
    layout.relocations = {{0x901, 0x902, 0x903, 0x904}};
    layout.image.assign(16, 0xAB);
    return layout;
}

struct LayoutCase {
    int version;
    // For version 1, two 24-byte segments after the 48-byte header put the imports at 96, one
    // 128-byte name puts the relocations at 224, and one 32-byte relocation puts the image at 256.
    // Later versions shift all four by the size of their metadata.
    size_t segments;     // offset of the first segment record
    size_t imports;      // offset of the first import name
    size_t relocations;  // offset of the first relocation record
    size_t image;        // offset of the memory image (file size = image + 16)
    // Pairs of file offset and expected value. The values are the distinct ones from
    // DistinctLayout, so a match also shows that the right field was written there.
    std::vector<std::pair<size_t, uint64_t>> fields;  // version-specific metadata positions
};

// Offsets worked out by hand from the file layout: header 8 + 5*8, capabilities from v2,
// v3/v4 short module record (8 u64, v4 + 4 u64 TLS), v5.. procparam + TLS + module count + records.
const LayoutCase kLayouts[] = {
    {1, 48, 96, 224, 256, {}},
    {2, 56, 104, 232, 264, {{48, 1}}},
    {3, 144, 192, 320, 352,
     {{48, 1}, {56, 0x101}, {96, 0x106}, {104, 1}, {112, 0x22}, {120, 0x301}, {136, 0x303}}},
    {4, 176, 224, 352, 384,
     {{56, 0x101}, {104, 1}, {112, 0x22}, {120, 0x31}, {144, 0x34}, {152, 0x301}}},
    {5, 248, 296, 424, 456,
     {{56, 0x22}, {64, 0x31}, {88, 0x34}, {96, 2}, {104, 0x101}, {152, 0x107}, {160, 0x201},
      {208, 0x207}, {216, 1}, {224, 0x301}}},
    {6, 496, 544, 672, 704,
     {{96, 2}, {104, 0x101}, {152, 0x107}, {160, 0x108}, {168, 0x109}, {240, 0x201}, {376, 1},
      {384, 0x301}, {408, 2}, {416, 0x401}, {440, 0x402}, {448, 0x403}, {456, 0x501}}},
    {7, 624, 672, 800, 832,
     {{240, 0x201}, {376, 1}, {408, 2}, {416, 0x401}, {496, 3}, {504, 0x601}, {536, 0x605}}},
};

TEST(BootImageBuilder, WritesEveryVersionsLayout) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        const std::vector<uint8_t> bytes = WriteBootImage(DistinctLayout(c.version));
        // Asserted before any field is read: a wrong total means that every later offset would be
        // off as well.
        ASSERT_EQ(bytes.size(), c.image + 16);
        // The seven letters and the version digit fill the eight bytes exactly, so the magic has
        // no terminating NUL.
        EXPECT_EQ(TextAt(bytes, 0, 8).substr(0, 8), "RGIMAGE" + std::to_string(c.version));
        EXPECT_EQ(U64At(bytes, 8), 16u);      // image size
        EXPECT_EQ(U64At(bytes, 16), 0x11u);   // entry
        EXPECT_EQ(U64At(bytes, 24), 2u);      // segments
        EXPECT_EQ(U64At(bytes, 32), 1u);      // relocations
        EXPECT_EQ(U64At(bytes, 40), 1u);      // imports
        for (const auto& [offset, value] : c.fields) {
            EXPECT_EQ(U64At(bytes, offset), value) << "at " << offset;
        }
        EXPECT_EQ(U64At(bytes, c.segments), 0x701u);
        // Skips one 24-byte segment record and two numbers of the second, reaching its third
        // field.
        EXPECT_EQ(U64At(bytes, c.segments + 40), 0x803u);
        EXPECT_EQ(TextAt(bytes, c.imports, kImportNameSize), "uMei1W9uyNo#libc");
        EXPECT_EQ(U64At(bytes, c.relocations), 0x901u);
        // The fourth and last number of the relocation record, directly in front of the image
        // here.
        EXPECT_EQ(U64At(bytes, c.relocations + 24), 0x904u);
        EXPECT_EQ(bytes[c.image], 0xAB);
    }
}

TEST(BootImageBuilder, WritesCharacterFields) {
    const std::vector<uint8_t> bytes = WriteBootImage(DistinctLayout(7));
    // A version 7 module record starts with nine 8-byte numbers, so the first name lies at 104 +
    // 72 = 176 and the second at 240 + 72 = 312.
    EXPECT_EQ(TextAt(bytes, 176, kModuleNameSize), "first.prx");
    EXPECT_EQ(TextAt(bytes, 312, kModuleNameSize), "second.prx");
    // An export's name follows its first number: 416 + 8 for the first record and, 40 bytes
    // further on, 456 + 8 for the second.
    EXPECT_EQ(TextAt(bytes, 424, kExportNameSize), "AAAAAAAAAAA");
    EXPECT_EQ(TextAt(bytes, 464, kExportNameSize), "BBBBBBBBBBB");

    // A name that fills its field leaves no NUL: the reader must see an unterminated field.
    BootImageLayout layout = DistinctLayout(7);
    layout.modules[0].name.assign(kModuleNameSize, 'm');
    // Five characters longer than the field, so the writer has to cut the name. The equal file
    // sizes below show that nothing spilled over.
    layout.imports[0].assign(kImportNameSize + 5, 'i');
    const std::vector<uint8_t> unterminated = WriteBootImage(layout);
    ASSERT_EQ(unterminated.size(), bytes.size());
    EXPECT_EQ(std::memchr(unterminated.data() + 176, 0, kModuleNameSize), nullptr);
    EXPECT_EQ(std::memchr(unterminated.data() + 672, 0, kImportNameSize), nullptr);
    EXPECT_EQ(U64At(unterminated, 240), 0x201u);  // the next record is where it was
}

TEST(BootImageBuilder, OverridesOnlyTheWrittenFields) {
    BootImageLayout layout = DistinctLayout(7);
    // From here on the header and count fields disagree with the records on purpose. A reader's
    // limit checks can be tested this way without writing a million exports.
    layout.image_size_field = 0x20000001;
    layout.segment_count_field = 65;
    layout.relocation_count_field = 7;
    layout.import_count_field = 9;
    layout.module_count_field = 33;
    layout.binding_count_field = 4;
    layout.export_count_field = 1000001;
    layout.unwind_count_field = 2;
    layout.magic_override = "RGIMAGE8";
    const std::vector<uint8_t> bytes = WriteBootImage(layout);
    ASSERT_EQ(bytes.size(), 832u + 16u);  // records are still written as listed
    EXPECT_EQ(TextAt(bytes, 0, 8), "RGIMAGE8");
    // The first four offsets are header fields; the others are the module, binding, export and
    // unwind counts, each in front of its own records.
    const std::pair<size_t, uint64_t> fields[] = {{8, 0x20000001}, {24, 65}, {32, 7}, {40, 9}, {96, 33},
                                                  {376, 4}, {408, 1000001}, {496, 2}};
    for (const auto& [offset, value] : fields) {
        EXPECT_EQ(U64At(bytes, offset), value) << "at " << offset;
    }
}

TEST(BootImageBuilder, ShortMagicIsPaddedWithZeros) {
    BootImageLayout layout = DistinctLayout(1);
    layout.magic_override = "RGIM";
    const std::vector<uint8_t> bytes = WriteBootImage(layout);
    ASSERT_EQ(bytes.size(), 256u + 16u);
    // Compared as eight raw bytes, because a string comparison would stop at the first NUL and
    // miss garbage in the padding.
    EXPECT_EQ(std::memcmp(bytes.data(), "RGIM\0\0\0\0", 8), 0);
}

TEST(BootImageBuilder, ExitImageIsConsistentForEveryVersion) {
    for (int version = 1; version <= 7; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        // The exit status 42 reappears below as the operand byte of the first instruction.
        const BootImageLayout layout = MakeExitImage(version, 42);
        ASSERT_FALSE(layout.segments.empty());
        EXPECT_EQ(layout.segments[0].flags, kSegmentRead | kSegmentExecute);
        // mov edi, 42; mov eax, 231; syscall at the entry.
        const uint8_t code[] = {0xBF, 42, 0, 0, 0, 0xB8, 0xE7, 0, 0, 0, 0x0F, 0x05};
        ASSERT_GE(layout.image.size(), sizeof(code));
        EXPECT_EQ(std::memcmp(layout.image.data() + layout.entry_offset, code, sizeof(code)), 0);
        EXPECT_EQ(layout.capabilities, version >= 2 ? 1u : 0u);
        for (const SegmentRecord& segment : layout.segments) {
            EXPECT_EQ(segment.offset % 0x1000, 0u);
            // A segment may end exactly where the image does, but not beyond it.
            EXPECT_LE(segment.offset + segment.size, layout.image.size());
        }
        if (version >= 3) {
            ASSERT_EQ(layout.modules.size(), 1u);
            const ModuleRecord& module = layout.modules[0];
            EXPECT_GE(module.init_offset, module.image_offset);
            // Strictly below the module's end, since the initialiser needs at least one byte of
            // code there.
            EXPECT_LT(module.init_offset, module.image_offset + module.size);
            EXPECT_EQ(layout.image[module.init_offset], 0x31);  // xor eax, eax; ret
            EXPECT_EQ(layout.image[module.init_offset + 2], 0xC3);
            EXPECT_LE(layout.procparam_offset + 64, layout.image.size());
        } else {
            EXPECT_TRUE(layout.modules.empty());
        }
        // One record for each module and one for the program itself, so version 7 with its single
        // module has two.
        EXPECT_EQ(layout.unwinds.size(), version >= 7 ? layout.modules.size() + 1 : 0u);
    }
}

}  // namespace
