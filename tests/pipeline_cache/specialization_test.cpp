// Stage specialisations: built from an info's descriptors and compared in their fixed order.
#include <stdexcept>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace PipelineCacheTest {
namespace {

using Shader::StageSpecialization;

// A fragment program with two plain buffers, one formatted buffer, one 2D image and a sampler;
// the descriptors are held whole by the bindings.
struct SpecFixture {
    Shader::Info info;
    Shader::Profile profile{};

    // Fills three buffers with strides 16, 32 and 4, so an entry taken from the wrong binding
    // shows up. Only buffer 2 is formatted, and the tests expect format and selects from that one.
    SpecFixture() {
        info.hw_stage = Shader::HwStage::Pixel;
        info.sw_stage = Shader::SwStage::Fragment;
        for (int i = 0; i < 3; ++i) {
            info.buffers.push_back({});
        }
        info.buffers[2].is_formatted = 1;
        info.images.push_back({});
        info.samplers.push_back({});
        Buffer(0, 16);
        Buffer(1, 32);
        // Formatted: 8_8_8_8 unorm, selects x y z w.
        Buffer(2, 4);
        info.buffers[2].sharp_dwords[3] = 4 | 5u << 3 | 6u << 6 | 7u << 9 | 0u << 12 | 10u << 15;
        Image(0, 9);
        info.samplers[0].sharp_dwords[0] = 1u << 15;
    }
    // A record count of zero is what makes the buffer absent; address and stride stay written, so
    // a test can tell whether they are ignored. Words 0 to 2 are overwritten whole and word 3 is
    // left alone, so buffer 2 keeps its format and selects through a later call.
    void Buffer(int i, uint32_t stride, bool present = true) {
        auto& d = info.buffers[i].sharp_dwords;
        d[0] = 0x1000;
        d[1] = stride << 16;
        d[2] = present ? 64 : 0; // record count
    }
    // Replaces word 3 whole, which leaves its level fields at zero. Base and last level are then
    // both 0, hence the single level the binding order test expects.
    void Image(int i, uint32_t type) {
        auto& d = info.images[i].sharp_dwords;
        d[0] = 0x100; // base address
        d[1] = 10u << 20;
        d[3] = type << 28;
    }
    // A pixel runtime is replaced by a newly constructed one, so fs_info fields set by a caller do
    // not reach the result. A test that varies them, or the final msaa_off argument, calls the
    // StageSpecialization constructor directly.
    StageSpecialization Spec(Shader::RuntimeInfo runtime = {}, Shader::Backend::Bindings start = {}) {
        if (runtime.sw_stage == Shader::SwStage::Fragment && runtime.hw_stage == Shader::HwStage::Pixel) {
            runtime = Shader::RuntimeInfo(Shader::SwStage::Fragment, Shader::HwStage::Pixel);
        }
        return StageSpecialization(info, runtime, profile, start, false);
    }
};

TEST(StageSpecialization, BuildsEntriesInBindingOrder) {
    SpecFixture f;
    // The absent buffer sits between two present ones, so the test shows that it still takes up
    // its place: buffer 2 stays entry 2 and the image stays at bit 3.
    f.Buffer(1, 32, false);
    const StageSpecialization spec = f.Spec();
    ASSERT_EQ(spec.buffers.size(), 3u);
    EXPECT_EQ(spec.buffers[0].stride(), 16u);
    EXPECT_EQ(spec.buffers[1].bits, 0u); // absent: entry left zero
    EXPECT_TRUE(spec.buffers[2].formatted());
    // The data format lies in bits 16 to 21 of the entry; 10 is the value the fixture put at bit
    // 15 of descriptor word 3.
    EXPECT_EQ((spec.buffers[2].bits >> 16) & 0x3F, 10u);
    EXPECT_EQ(spec.buffers[2].dst_select, 0x07060504u);
    // Bits: buffers 0 and 2, then the image at binding 3.
    EXPECT_EQ(spec.bitset.to_ulong(), 0b1101u);
    ASSERT_EQ(spec.images.size(), 1u);
    EXPECT_EQ(spec.images[0].view_type, 9u);
    EXPECT_EQ(spec.images[0].mip_count, 1u);
    // Samplers get entries but no bit: the bit set 0b1101 already ends with the image at bit 3.
    ASSERT_EQ(spec.samplers.size(), 1u);
    // Bit 15 of the sampler's first word, unnormalised coordinates, arrives as bit 0 of the flags.
    EXPECT_EQ(spec.samplers[0], 1u);
}

// A formatted buffer's selects, arranged for the packing of its data format, one byte each.
TEST(StageSpecialization, FormattedBufferSelectsFollowTheDataFormat) {
    // Packs selects as descriptor word 3 does, three bits each with x lowest, while the expected
    // values hold one byte each, x again lowest. In the first row 7, 1, 0, 5 becomes the bytes 4,
    // 1, 0, 5: with one component in the format, W turns into X, and the constants and Y pass
    // through. In the third row 4, 5, 0, 1 comes out as 1, 0, 5, 4.
    const auto selects = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        return x | y << 3 | z << 6 | w << 9;
    };
    struct Row {
        const char* name;
        uint32_t dfmt;
        uint32_t selects;
        uint32_t want;
    };
    const Row rows[] = {
        {"32, selects W ONE ZERO Y: W reads X", 4, selects(7, 1, 0, 5), 0x05000104u},
        {"11_11_10: x and z exchanged", 7, selects(4, 5, 6, 7), 0x07040506u},
        {"10_10_10_2: reversed", 8, selects(4, 5, 0, 1), 0x04050001u},
        {"8_8_8_8 keeps the selects", 10, selects(6, 5, 4, 7), 0x07040506u},
    };
    for (const Row& row : rows) {
        SpecFixture f;
        // The whole word is replaced with the same number format in each row, so only the data
        // format and the selects can account for a difference.
        f.info.buffers[2].sharp_dwords[3] = row.selects | 7u << 12 | row.dfmt << 15;
        EXPECT_EQ(f.Spec().buffers[2].dst_select, row.want) << row.name;
    }
}

TEST(StageSpecialization, Comparison) {
    SpecFixture f;
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing; whatever a change
        // touches must come in through the three references.
        void (*change)(SpecFixture&, Shader::RuntimeInfo&, Shader::Backend::Bindings&);
        bool equal;
    };
    const Case cases[] = {
        {"identical", [](SpecFixture&, Shader::RuntimeInfo&, Shader::Backend::Bindings&) {}, true},
        {"buffer stride", [](SpecFixture& s, Shader::RuntimeInfo&, Shader::Backend::Bindings&) {
             s.Buffer(0, 20);
         }, false},
        {"start bindings", [](SpecFixture&, Shader::RuntimeInfo&, Shader::Backend::Bindings& b) {
             // This matters only because the fixture has resources to number from the start
             // bindings; a program without any compares equal whatever they are.
             b.unified = 4;
         }, false},
        {"image type", [](SpecFixture& s, Shader::RuntimeInfo&, Shader::Backend::Bindings&) {
             s.Image(0, 10);
         }, false},
        {"sampler flags", [](SpecFixture& s, Shader::RuntimeInfo&, Shader::Backend::Bindings&) {
             // The assignment drops bit 15 as it sets bit 20, so unnormalised coordinates go off
             // while de-gamma goes on. The row proves that the flags are compared, not which of
             // the two was noticed.
             s.info.samplers[0].sharp_dwords[0] = 1u << 20;
         }, false},
        {"colour format above bit 17", [](SpecFixture&, Shader::RuntimeInfo& r,
                                          Shader::Backend::Bindings&) {
             // Bit 20 of the colour record must be ignored, while the next row's bit 13 must
             // count. Together they check that the low word is compared under a mask, not whole.
             r.fs_info.color_buffers[0].record_lo = 1u << 20;
         }, true},
        {"colour export format", [](SpecFixture&, Shader::RuntimeInfo& r,
                                    Shader::Backend::Bindings&) {
             r.fs_info.color_buffers[0].record_lo = 1u << 13;
         }, false},
        {"colour swizzle", [](SpecFixture&, Shader::RuntimeInfo& r, Shader::Backend::Bindings&) {
             // Uses the second colour buffer, so a comparison that stopped after the first would
             // fail here.
             r.fs_info.color_buffers[1].record_hi = 4;
         }, false},
        {"sample count", [](SpecFixture&, Shader::RuntimeInfo& r, Shader::Backend::Bindings&) {
             r.fs_info.num_samples = 4;
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpecFixture other;
        Shader::RuntimeInfo runtime(Shader::SwStage::Fragment, Shader::HwStage::Pixel);
        Shader::Backend::Bindings start{};
        // Has to be built before the change is applied, since both specialisations come from the
        // same fixture, runtime and start bindings.
        const StageSpecialization stored = other.Spec(runtime, start);
        c.change(other, runtime, start);
        const StageSpecialization fresh = StageSpecialization(other.info, runtime, other.profile,
                                                              start, false);
        // The stored specialisation stands on the left and the new one on the right. The order
        // matters because the operator is not symmetric when a resource is present in only one of
        // them.
        EXPECT_EQ(stored == fresh, c.equal);
    }
}

TEST(StageSpecialization, AbsentDescriptorsDoNotSplitPermutations) {
    SpecFixture f;
    f.Buffer(1, 32, false);
    const StageSpecialization stored = f.Spec();
    // The record count in word 2 is still zero, so the entry stays zero with its bit clear and the
    // stride of 99 never gets in.
    f.info.buffers[1].sharp_dwords[1] = 99u << 16; // a different stride, still absent
    EXPECT_TRUE(stored == f.Spec());
    // A buffer present only in the stored one: the new one's bit set decides what is compared.
    f.Buffer(1, 32, true);
    const StageSpecialization with = f.Spec();
    // The new one has bit 1 set, so entry 1 is compared: zero in the stored one against a stride
    // of 32.
    EXPECT_FALSE(stored == with);
    // With the sides exchanged, the right-hand bit 1 is clear and entry 1 is skipped, so a draw
    // that leaves a buffer unbound can reuse a permutation built with it.
    EXPECT_TRUE(with == stored);
}

TEST(StageSpecialization, WithoutResourcesStartBindingsDoNotMatter) {
    Shader::Info info;
    info.sw_stage = Shader::SwStage::Vertex;
    info.hw_stage = Shader::HwStage::Vertex;
    const Shader::Profile profile{};
    const Shader::RuntimeInfo runtime(Shader::SwStage::Vertex, Shader::HwStage::Vertex);
    const StageSpecialization a(info, runtime, profile, {0, 0, 0}, false);
    const StageSpecialization b(info, runtime, profile, {5, 3, 2}, false);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(StageSpecialization() == a); // no info: never equal
}

TEST(StageSpecialization, ImageViewTypes) {
    struct Case {
        uint32_t type;
        // is_array is what the shader's binding declares, set apart from the descriptor's own
        // type; msaa_off is the constructor's last argument.
        bool is_array, msaa_off;
        uint32_t view;
    };
    // The expected views behave like two steps. A binding not declared as an array narrows 12 to
    // 8, 13 to 9 and 15 to 14; with msaa off, 14 then becomes 9 and 15 becomes 13. So type 15, not
    // an array and msaa off, goes to 14 and ends at 9. Type 11 gives 13 with or without the array
    // declaration.
    const Case cases[] = {
        {9, false, false, 9},   {11, false, false, 13}, {11, true, false, 13},
        {12, false, false, 8},  {12, true, false, 12},  {13, false, false, 9},
        {13, true, false, 13},  {15, false, false, 14}, {15, true, false, 15},
        {14, false, true, 9},   {15, true, true, 13},   {15, false, true, 9},
    };
    for (const Case& c : cases) {
        SpecFixture f;
        f.Image(0, c.type);
        f.info.images[0].is_array = c.is_array;
        const Shader::RuntimeInfo runtime(Shader::SwStage::Fragment, Shader::HwStage::Pixel);
        const StageSpecialization spec(f.info, runtime, f.profile, {}, c.msaa_off);
        EXPECT_EQ(spec.images[0].view_type, c.view)
            << "type " << c.type << " array " << c.is_array << " msaa off " << c.msaa_off;
        // The flag follows the descriptor's type, because view type 13 alone no longer tells a
        // cube from type 13 or 15.
        EXPECT_EQ(spec.images[0].is_cube, c.type == 11);
    }
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// A pixel program whose formatted buffer's V# is in user data 0-3, whose sampler's S# is in user
// data 4-7 and whose image's T# and second sampler's S# lie in the flat buffer's words 16-23 and
// 24-27, where the walker puts what it reads through a user-data pointer.
struct FactsFixture {
    Shader::Info info;
    Shader::Profile profile{};
    std::array<uint32_t, 16> user_data{};

    FactsFixture() {
        info.hw_stage = Shader::HwStage::Pixel;
        info.sw_stage = Shader::SwStage::Fragment;
        info.buffers.push_back({});
        info.buffers[0].is_formatted = 1;
        // Locations index the flat buffer, whose first 16 words mirror the user data; numbers from
        // 16 up therefore point into the copied table.
        info.buffers[0].sharp_locations = {0, 1, 2, 3};
        // One bit for each descriptor word that has a location: 0xF for the four words of a V# or
        // S#, 0xFF for the eight of a T#. SpecFixture sets no mask and fills sharp_dwords instead.
        info.buffers[0].location_mask = 0xF;
        info.samplers.push_back({});
        info.samplers[0].sharp_locations = {4, 5, 6, 7};
        info.samplers[0].location_mask = 0xF;
        info.images.push_back({});
        info.images[0].sharp_locations = {16, 17, 18, 19, 20, 21, 22, 23};
        info.images[0].location_mask = 0xFF;
        info.images[0].mip_mode = 1;
        info.samplers.push_back({});
        info.samplers[1].sharp_locations = {24, 25, 26, 27};
        info.samplers[1].location_mask = 0xF;
        // V#: base 0x12345678, stride 8, 16 records, 8_8_8_8 unorm, swizzled.
        user_data = {0x12345678, 8u << 16 | 1u << 31, 16,
                     4 | 5u << 3 | 6u << 6 | 7u << 9 | 10u << 15 | 1u << 19 | 2u << 21};
        // Must follow the braced assignment above, which zeroes the elements it does not list.
        user_data[4] = 1u << 15; // S#: unnormalised coordinates
        info.user_data = user_data;
        // The registers are copied by value, so they have to be complete by now. The T# must then
        // be appended before the S#, or words 16-23 and 24-27 would not match the locations given
        // above.
        info.flat_buffer.assign(user_data.begin(), user_data.end());
        // T#: a 2D 8_8_8_8 unorm image with levels 0-3 at 0x4000.
        const std::array<uint32_t, 8> tsharp{0x40, 10u << 20, 0, 3u << 16 | 9u << 28 | 1u << 31,
                                             0, 0, 0, 0};
        info.flat_buffer.insert(info.flat_buffer.end(), tsharp.begin(), tsharp.end());
        // S#: de-gamma forced.
        const std::array<uint32_t, 4> ssharp{1u << 20, 0, 0, 0};
        info.flat_buffer.insert(info.flat_buffer.end(), ssharp.begin(), ssharp.end());
    }
    // Sets flat word `index` (and the user-data register under it).
    void Set(size_t index, uint32_t value) {
        info.flat_buffer[index] = value;
        // Words from 16 up exist only in the flat buffer. Below that both copies are written, so a
        // reader of either sees the same descriptor.
        if (index < user_data.size()) {
            user_data[index] = value;
        }
    }
    Shader::SpecializationFacts Facts() const {
        Shader::SpecializationFacts facts;
        // The attribute list is empty because this program has no fetch shader, so the facts come
        // from the info's own descriptors alone.
        Shader::ReadSpecializationFacts(info, {}, false, facts);
        return facts;
    }
    StageSpecialization Spec() const {
        return StageSpecialization(
            info, Shader::RuntimeInfo(Shader::SwStage::Fragment, Shader::HwStage::Pixel), profile,
            {}, false);
    }
};

// Whatever bit of the descriptors changes, equal facts mean an equal specialisation (the memos
// answer by facts for the permutation the specialisation would choose); a change of an address
// alone keeps the facts, one of a format, type or stride the specialisation reads does not.
TEST(SpecializationFacts, EqualFactsMeanAnEqualSpecialisationAndAddressesAreNoFact) {
    FactsFixture f;
    const StageSpecialization base = f.Spec();
    const Shader::SpecializationFacts facts = f.Facts();
    for (size_t word = 0; word < f.info.flat_buffer.size(); ++word) {
        const uint32_t kept = f.info.flat_buffer[word];
        for (uint32_t bit = 0; bit < 32; ++bit) {
            // Flips from the kept value, not from the last flip, so exactly one bit differs at a
            // time: 28 words of 32 bits, 896 cases, the unused registers 8 to 15 among them.
            f.Set(word, kept ^ (1u << bit));
            // Checks one direction only. Facts may differ while the specialisation stays equal,
            // which costs a lookup; equal facts with an unequal specialisation would hand out the
            // wrong permutation.
            if (f.Facts() == facts && !(base == f.Spec())) {
                ADD_FAILURE() << "flat word " << word << " bit " << bit
                              << " changes the specialisation but not the facts";
            }
        }
        f.Set(word, kept);
    }
    struct Change {
        const char* name;
        size_t word;
        uint32_t value;
        bool same_facts;
        bool same_specialisation;
    };
    // Read before any row is applied, so each row changes its own field against the fixture's
    // values.
    const uint32_t v1 = f.info.flat_buffer[1];
    const uint32_t v3 = f.info.flat_buffer[3];
    const uint32_t t1 = f.info.flat_buffer[17];
    // The rows that OR in a number format work because the fixture leaves those fields at zero;
    // with a nonzero start the values would mix. Fields already in use are cleared first, as the
    // stride is when it goes from 8 to 16. The emptied V# is the one row where the two
    // expectations part: its facts change, yet the specialisation still matches.
    const Change changes[] = {
        {"the V#'s base address", 0, 0x0BADF00D, true, true},
        {"the V#'s address high bits", 1, v1 | 0x12, true, true},
        {"the V#'s record count", 2, 64, true, true},
        {"the V# emptied", 2, 0, false, true},
        {"the V#'s stride", 1, (v1 & ~(0x3FFFu << 16)) | 16u << 16, false, false},
        {"the V#'s data format", 3, (v3 & ~(0xFu << 15)) | 4u << 15, false, false},
        {"the V#'s number format", 3, v3 | 4u << 12, false, false},
        {"the T#'s address in the table", 16, 0x9000, true, true},
        {"the T#'s size in the table", 18, 63 | 63u << 14, true, true},
        {"the T#'s number type: sRGB", 17, t1 | 9u << 26, false, false},
        {"the T#'s number type: unsigned integer", 17, t1 | 4u << 26, false, false},
        {"the T#'s last level", 19, f.info.flat_buffer[19] & ~(0xFu << 16), false, false},
        {"the S#'s coordinates normalised", 4, 0, false, false},
        {"the table-held S#'s de-gamma off", 24, 0, false, false},
        {"the table-held S#'s coordinates unnormalised", 24, 1u << 20 | 1u << 15, false, false},
        {"the table-held S#'s other words", 25, 0xFFFFFFFF, true, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const uint32_t kept = f.info.flat_buffer[change.word];
        f.Set(change.word, change.value);
        EXPECT_EQ(f.Facts() == facts, change.same_facts);
        // An emptied descriptor matches any permutation: no new one.
        EXPECT_EQ(base == f.Spec(), change.same_specialisation);
        // Puts the word back so that the rows do not build on each other.
        f.Set(change.word, kept);
    }
}

} // namespace
} // namespace PipelineCacheTest
