// The descriptor readers: literal and flat-buffer dwords, the null descriptors, the address
// and type patterns, the per-thread stage snapshots, and that no read allocates.
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace {

// Passes bindings to the buffer, image and sampler readers and compares the descriptors they
// return. A binding carries literal dwords, flat-buffer locations and a mask that picks between
// them for each dword; a pattern may then alter the result. If the calling thread's snapshot table
// has an entry for the record, its captured words and code address replace the live ones. The
// replaced global operator new counts in this thread-local, so allocations on other threads do not
// disturb the last test.
thread_local size_t t_allocations = 0;

} // namespace

// Counts this thread's allocations; forwards to malloc.
void* operator new(size_t size) {
    ++t_allocations;
    // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes
    // asks for 1.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc{};
}
// Must be replaced together with operator new, because the memory now comes from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace Shader;

// Marks a dword whose location is unknown. Buffers and images then become a null descriptor, while
// samplers read as zeros.
constexpr uint16_t kNo = kNoSharpLocation;
using Buffer4 = std::array<uint32_t, 4>;
using Image8 = std::array<uint32_t, 8>;

// One row of the buffer test. Bit i of mask replaces literal dword i with the flat-buffer word at
// locations[i]; a clear bit keeps the literal.
struct BufferCase {
    const char* name;
    Buffer4 literal;
    std::array<uint16_t, 4> locations;
    uint8_t mask;
    uint8_t pattern;
    uint32_t pattern_value;
    Buffer4 expected;
};

TEST(SharpReaders, BufferDescriptors) {
    Info info;
    // Eight words, so location 8 is the first one past the end. Words 5 and 7 have 10 and 01 in
    // their top two bits, which makes them invalid as dword 3 of a buffer.
    info.flat_buffer = {0x100, 0x200, 0x300, 0x400, 0xFFFFFFF0, 0xABCD12FF, 0x7, 0x40000000};
    info.pgm_base = 0x20;
    // In the second row mask 0b0101 selects dwords 0 and 2, so locations 3 and 2 give 0x400 and
    // 0x300 while dwords 1 and 3 stay literal. An unknown location counts even when its mask bit
    // is clear. A descriptor is kept only if bits 30-31 of dword 3 are 0.
    const BufferCase cases[] = {
        {"literal dwords", {0x10, 0x20, 0x30, 0x40}, {}, 0, 0, 0, {0x10, 0x20, 0x30, 0x40}},
        {"mask picks flat-buffer words", {0x10, 0x20, 0x30, 0x40}, {3, 0, 2, 6}, 0b0101, 0, 0,
         {0x400, 0x20, 0x300, 0x40}},
        {"one unknown location gives the null buffer even when unselected",
         {0x10, 0x20, 0x30, 0x40}, {0, 1, kNo, 3}, 0, 0, 0, kNullBufferSharp},
        {"a selected location past the flat buffer gives the null buffer",
         {0x10, 0x20, 0x30, 0x40}, {0, 8, 2, 3}, 0b0010, 0, 0, kNullBufferSharp},
        {"type bits 01 give the null buffer", {0x10, 0x20, 0x30, 0x40000000}, {}, 0, 0, 0,
         kNullBufferSharp},
        {"type bits 10 from the flat buffer", {0x10, 0x20, 0x30, 0}, {0, 0, 0, 5}, 0b1000, 0, 0,
         kNullBufferSharp},
        {"type 0 with the other dword-3 bits set", {0, 0, 0, 0x3FFFFFFF}, {}, 0, 0, 0,
         {0, 0, 0, 0x3FFFFFFF}},
        {"pattern 1 ORs into dword 1", {0x10, 0x20, 0x30, 0x40}, {}, 0, 1, 0x80000,
         {0x10, 0x80020, 0x30, 0x40}},
        // 0xFF_FFFF_FFF0 + 0x20 wraps to 0x10; bits 8-31 of dword 1 stay.
        {"pattern 2 adds the code address in 40 bits", {}, {4, 5, 2, 6}, 0b1011, 2, 0,
         {0x10, 0xABCD1200, 0, 0x7}},
        {"other patterns change nothing", {0x10, 0x20, 0x30, 0x40}, {}, 0, 9, 0xFF,
         {0x10, 0x20, 0x30, 0x40}},
    };
    for (const BufferCase& c : cases) {
        BufferBinding binding;
        binding.sharp_dwords = c.literal;
        binding.sharp_locations = c.locations;
        binding.location_mask = c.mask;
        binding.address_pattern = c.pattern;
        binding.pattern_value = c.pattern_value;
        EXPECT_EQ(GetBufferSharp(binding, info), c.expected) << c.name;
    }
}

// One row of the image test. Just the first location is set, and no mask, so the dwords stay
// literal and first_location matters only when it is kNo.
struct ImageCase {
    const char* name;
    Image8 literal;
    uint8_t is_r128;
    uint8_t is_depth;
    uint8_t pattern;
    uint16_t first_location;
    Image8 expected;
};

constexpr uint32_t kRgba8Dword1 = (10u << 20) | (0u << 26); // data format 10
// The data format starts at bit 20 and the number format at bit 26. This is the format that the
// depth rows accept; RGBA8 is refused there.
constexpr uint32_t kR32FDword1 = (4u << 20) | (7u << 26);
// The image type is in the top four bits of dword 3: 9 is 2D, 0xB is a cube, and the 0xD in the
// expected values is a 2D array.
constexpr uint32_t kType2D = 0x90000000;
constexpr uint32_t kTypeCube = 0xB0000000;

TEST(SharpReaders, ImageDescriptors) {
    Info info;
    info.flat_buffer = {0x1234};
    // The 4-dword form drops literal dwords 4-7 and builds dword 4 from the low 14 bits of dword
    // 2. Pattern 3 turns the last cube n into the last face n * 6 + 5, kept to 13 bits: 1 gives
    // 11, and 0x1FFF gives 49151, which wraps to 8191. It writes type 0xD over whatever was there,
    // so even a zero dword 3 ends up as an image. Refused depth bindings get their own null
    // descriptor.
    const ImageCase cases[] = {
        {"8 literal dwords", {1, kRgba8Dword1, 3, kType2D, 5, 6, 7, 8}, 0, 0, 0, 0,
         {1, kRgba8Dword1, 3, kType2D, 5, 6, 7, 8}},
        // Width field 1023 becomes pitch field 1023 (dword 4 bits 13-26).
        {"4-dword form takes its pitch from the width", {1, kRgba8Dword1, 1023, kType2D, 9, 9, 9,
         9}, 1, 0, 0, 0, {1, kRgba8Dword1, 1023, kType2D, 1023u << 13, 0, 0, 0}},
        {"4-dword form ignores the width's upper bits", {1, kRgba8Dword1, 0xFFFFFFFF, kType2D},
         1, 0, 0, 0, {1, kRgba8Dword1, 0xFFFFFFFF, kType2D, 0x3FFFu << 13, 0, 0, 0}},
        // Last slice 1 (two cubes) is last face 11, viewed as a 2D array.
        {"cube seen as a 2D array", {1, kRgba8Dword1, 3, kTypeCube | 0xFAC, 0xFFFFE001}, 0, 0, 3,
         0, {1, kRgba8Dword1, 3, 0xD0000FAC, 0xFFFFE00B}},
        {"cube-as-array slice count wraps at 8192", {1, kRgba8Dword1, 3, 0, 0x1FFF}, 0, 0, 3, 0,
         {1, kRgba8Dword1, 3, 0xD0000000, (0x1FFF * 6 + 5) & 0x1FFF}},
        {"type bit 31 clear is no image", {1, kRgba8Dword1, 3, 0x70000000}, 0, 0, 0, 0,
         kNullImageSharp},
        {"depth binding over RGBA8", {1, kRgba8Dword1, 3, kType2D}, 0, 1, 0, 0,
         kNullDepthImageSharp},
        {"depth binding over R32F", {1, kR32FDword1, 3, kType2D}, 0, 1, 0, 0,
         {1, kR32FDword1, 3, kType2D, 0, 0, 0, 0}},
        {"unknown location gives the null image", {1, kRgba8Dword1, 3, kType2D}, 0, 0, 0, kNo,
         kNullImageSharp},
        {"unknown location of a depth binding", {1, kRgba8Dword1, 3, kType2D}, 0, 1, 0, kNo,
         kNullDepthImageSharp},
        {"unknown location in the 4-dword form", {1, kRgba8Dword1, 3, kType2D}, 1, 0, 0, kNo,
         kNullImageSharp},
    };
    for (const ImageCase& c : cases) {
        ImageBinding binding;
        binding.sharp_dwords = c.literal;
        binding.sharp_locations[0] = c.first_location;
        binding.is_r128 = c.is_r128;
        binding.is_depth = c.is_depth;
        binding.address_pattern = c.pattern;
        EXPECT_EQ(GetImageSharp(binding, info), c.expected) << c.name;
    }
}

TEST(SharpReaders, ImageWordsFromTheFlatBufferOrNotAtAll) {
    const std::vector<uint32_t> flat{10, 11, 12, 13, 14, 15, 16, 17};
    ImageBinding binding;
    binding.sharp_dwords = {0, 1, 2, 3, 4, 5, 6, 7};
    binding.sharp_locations = {7, 6, 5, 4, 3, 2, 1, 0};
    // Bits 0, 2 and 7 are set. With the locations reversed, dword 0 reads flat[7] = 17, dword 2
    // reads flat[5] = 15 and dword 7 reads flat[0] = 10; the rest stay literal.
    binding.location_mask = 0b10000101;
    Image8 out{};
    ASSERT_TRUE(ResolveImageSharpWords(binding, flat, out));
    EXPECT_EQ(out, (Image8{17, 1, 15, 3, 4, 5, 6, 10}));
    const Image8 before{9, 9, 9, 9, 9, 9, 9, 9};
    out = before;
    // The unknown location is on the last dword, so a reader that wrote words before finding it
    // would leave out partly changed. On failure out must keep its old contents.
    binding.sharp_locations[7] = kNo;
    EXPECT_FALSE(ResolveImageSharpWords(binding, flat, out));
    EXPECT_EQ(out, before);
}

// One row of the sampler test. pattern_location is the flat-buffer index of the image word that
// pattern 4 examines; the other rows leave it at 0.
struct SamplerCase {
    const char* name;
    uint8_t pattern;
    uint16_t pattern_location;
    Buffer4 literal;
    uint16_t first_location;
    Buffer4 expected;
};

TEST(SharpReaders, SamplerPatterns) {
    Info info;
    // Pattern 4 looks at bits 12-19 of one of these words: 0x00001000 has one bit set there,
    // 0x000FF000 has all of them, and 0xFFF00FFF has none, with every other bit set to show that
    // they are ignored.
    info.flat_buffer = {0, 0x00001000, 0x000FF000, 0xFFF00FFF};
    // With all bits set, any bit that a pattern clears is visible in the result.
    const uint32_t all = 0xFFFFFFFF;
    // Pattern 4 clears bits 9-11 when the examined field is 0, which includes a word past the flat
    // buffer. The three clamps take 3 bits each from bit 0, so X = 2, Y = 2, Z = 0 is 2 | (2 << 3)
    // = 0x12. An unknown location does not stop the pattern: zeros with pattern 6 still become
    // 0x12.
    const SamplerCase cases[] = {
        {"no pattern", 0, 0, {all, 2, 3, 4}, 0, {all, 2, 3, 4}},
        {"unknown location reads zeros", 0, 0, {all, 2, 3, 4}, kNo, {0, 0, 0, 0}},
        {"4: single-mip image loses anisotropy", 4, 3, {all, 2, 3, 4}, 0,
         {all & ~(7u << 9), 2, 3, 4}},
        {"4: mip levels keep it", 4, 1, {all, 2, 3, 4}, 0, {all, 2, 3, 4}},
        {"4: bits 12-19 all set keep it", 4, 2, {all, 2, 3, 4}, 0, {all, 2, 3, 4}},
        {"4: a word past the flat buffer reads as 0", 4, 40, {all, 2, 3, 4}, 0,
         {all & ~(7u << 9), 2, 3, 4}},
        {"5: clamps cleared", 5, 0, {all, 2, 3, 4}, 0, {all & ~0x1FFu, 2, 3, 4}},
        {"6: clamp X and Y 2, Z 0", 6, 0, {all, 2, 3, 4}, 0, {(all & ~0x1FFu) | 0x12, 2, 3, 4}},
        {"6: applied to a zero descriptor", 6, 0, {all, 2, 3, 4}, kNo, {0x12, 0, 0, 0}},
        {"7: anisotropy ratio and threshold cleared", 7, 0, {all, 2, 3, 4}, 0,
         {all & ~((7u << 9) | (7u << 16)), 2, 3, 4}},
    };
    for (const SamplerCase& c : cases) {
        SamplerBinding binding;
        binding.sharp_dwords = c.literal;
        binding.sharp_locations[0] = c.first_location;
        binding.sampler_pattern = c.pattern;
        binding.pattern_location = c.pattern_location;
        EXPECT_EQ(GetSamplerSharp(binding, info), c.expected) << c.name;
    }
}

// A draw-preparation thread reads the registers captured for its draw; another thread reads
// the record's live state.
TEST(SharpReaders, SnapshotOnOneThreadLiveStateOnAnother) {
    // Fills the first table entry with a different record, so the search has to match the record's
    // address and cannot just take entry 0.
    Info other;
    Info info;
    info.flat_buffer = {0x1111, 0, 0, 0};
    info.pgm_base = 0x1000;
    const std::array<uint32_t, 16> user_data{0xAAAA};
    info.user_data = user_data;
    const std::array<uint32_t, 4> captured_flat{0x2222, 0, 0, 0};
    const std::array<uint32_t, 16> captured_user{0xBBBB};
    BufferBinding binding;
    // Dword 0 comes from the flat buffer and pattern 2 adds the code address, so one result shows
    // which source both values came from.
    binding.location_mask = 1;
    binding.address_pattern = 2;

    std::thread([&] {
        StageSnapshotTable& table = CurrentStageSnapshots();
        table.entries[0] = {&other, nullptr, 0, nullptr, 0, 0};
        // The entry points at the captured arrays without owning them; they stay alive because the
        // thread is joined before they go out of scope.
        table.entries[1] = {&info, captured_user.data(), 16, captured_flat.data(), 4, 0x3000};
        table.count = 2;
        // Captured word 0x2222 plus captured code address 0x3000. The live state would give 0x1111
        // + 0x1000 = 0x2111, as it does once the entry is out of reach.
        EXPECT_EQ(GetBufferSharp(binding, info), (Buffer4{0x5222, 0, 0, 0}));
        EXPECT_EQ(FindSnapshotUserData(info)->front(), 0xBBBBu);
        // A matching entry without captured words still returns a value, holding a null pointer. A
        // record with no entry returns no value at all.
        EXPECT_FALSE(FindSnapshotUserData(other)->data());
        // Entries past the count are not searched.
        table.count = 1;
        EXPECT_EQ(GetBufferSharp(binding, info), (Buffer4{0x2111, 0, 0, 0}));
    }).join();
    // The table filled above belonged to the other thread, so this one finds no entry and reads
    // the live state.
    EXPECT_EQ(GetBufferSharp(binding, info), (Buffer4{0x2111, 0, 0, 0}));
    EXPECT_FALSE(FindSnapshotUserData(info).has_value());
}

TEST(SharpReaders, ReadsAllocateNothing) {
    Info info;
    // Every word has type 9 in its top bits, so the image reads take the full path instead of
    // ending in a null descriptor.
    info.flat_buffer.assign(64, 0x90000000);
    StageSnapshotTable& table = CurrentStageSnapshots();
    // Fills the table to its limit, so the lookups run against a full table.
    for (uint32_t i = 0; i < kMaxStageSnapshots; ++i) {
        table.entries[i] = {&info, nullptr, 0, info.flat_buffer.data(), 64, 0};
    }
    table.count = kMaxStageSnapshots;
    BufferBinding buffer;
    // Dword 3 is left out of the mask: from the flat buffer it would have type bits 10 and give
    // the null buffer.
    buffer.location_mask = 0x7;
    buffer.address_pattern = 2;
    ImageBinding image;
    image.location_mask = 0xFF;
    ImageBinding cube = image;
    cube.address_pattern = 3;
    SamplerBinding sampler;
    sampler.location_mask = 0xF;
    sampler.sampler_pattern = 4;
    // Taken after the setup, because assign itself allocates.
    const size_t before = t_allocations;
    // Collects the results so that the reads are used and cannot be optimised away.
    uint32_t sink = 0;
    for (int i = 0; i < 100; ++i) {
        sink |= GetBufferSharp(buffer, info)[0] + GetImageSharp(image, info)[3] +
                GetImageSharp(cube, info)[3] + GetSamplerSharp(sampler, info)[0];
    }
    EXPECT_EQ(t_allocations, before);
    EXPECT_NE(sink, 0u);
    // The table outlives this test on its thread, and its entries point at the local record, so
    // they must not be searched afterwards.
    table.count = 0;
}

} // namespace
