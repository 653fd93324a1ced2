// The disk store's records without a device: the key records' and the metadata record's bytes,
// and every refusal of a short, damaged or foreign record (never a stop or an uncaught throw).
#include <cstring>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include "common/serdes.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

namespace {

using namespace Vulkan;
using Serialization::Archive;

// Copies the bytes out with memcpy because many fields are unaligned, such as the u64 at 442 in a
// metadata record. There is no bounds check, so a caller has to know that offset plus sizeof(T)
// fits the record.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Re-computes the record's own trailing XXH3 so that only the damage under test remains.
void ResealMetadata(std::vector<uint8_t>& record) {
    // The last eight bytes are left out of the sum because they hold it. The record must have at
    // least eight bytes, otherwise the unsigned subtraction wraps around.
    const uint64_t sum = XXH3_64bits(record.data(), record.size() - 8);
    std::memcpy(record.data() + record.size() - 8, &sum, 8);
}

TEST(KeyRecords, ComputeRecordIsTheKeyAndItsChecksum) {
    // Eight different key bytes make a wrong byte order visible: the low byte 0xEF has to come
    // first, at offset 8.
    const std::vector<uint8_t> record = BuildComputeKeyRecord(0x0123456789ABCDEFull);
    const std::vector<uint8_t> head = {6, 0, 0, 0, 1, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89,
                                       0x67, 0x45, 0x23, 0x01};
    // 4 bytes of version, 4 of kind and 8 of key make the 16 hashed bytes; the 8-byte checksum
    // brings the record to 24.
    ASSERT_EQ(record.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 16), head);
    EXPECT_EQ(At<uint64_t>(record, 16), XXH3_64bits(head.data(), head.size()));
    // Blob names pad the hash to sixteen lower-case hex digits. The prefix tells compute from
    // graphics keys, and a SPIR-V name adds the permutation in decimal.
    EXPECT_EQ(ComputeKeyBlobName(0x1234), "c_0x0000000000001234");
    EXPECT_EQ(GraphicsKeyBlobName(0xab), "g_0x00000000000000ab");
    EXPECT_EQ(MetadataBlobName(0xab), "0x00000000000000ab");
    EXPECT_EQ(SpirvBlobName(0xab, 12), "0x00000000000000ab_12");
}

PipelineCreationRecord SampleCreationRecord() {
    PipelineCreationRecord record;
    // The three entries depend on one another: the attribute reads binding 1, binding 1 advances
    // per instance, and that is what permits its divisor of 4. Several damage rows below break one
    // of these links.
    record.attributes.push_back({3, 1, vk::Format::eR32G32B32A32Sfloat, 16});
    record.bindings.push_back({1, 32, vk::VertexInputRate::eInstance});
    record.divisors.push_back({1, 4});
    record.multisample.rasterizationSamples = vk::SampleCountFlagBits::e4;
    // Static because the record is returned by value while its pointer still refers to this mask.
    static const vk::SampleMask mask = 0xF;
    record.multisample.pSampleMask = &mask; // a pointer of this process: never stored
    return record;
}

// A key whose pipeline may have the sample record's four samples.
GraphicsPipelineKey SampleKey() {
    GraphicsPipelineKey key{};
    // Clears any padding too, since the round trip compares whole keys with memcmp.
    std::memset(&key, 0, sizeof(key));
    key.stage_hashes[0] = 0x77;
    key.max_samples = 4;
    return key;
}

TEST(KeyRecords, GraphicsRecordLayoutAndRoundTrip) {
    const GraphicsPipelineKey key = SampleKey();
    const PipelineCreationRecord record = SampleCreationRecord();
    std::vector<uint8_t> bytes = BuildGraphicsKeyRecord(key, record);
    // Without auxiliary words the record has its base size. After version and kind, the key fills
    // offsets 8 to 352. Three tables of 32 slots follow, each with a u64 count: 32*16+8 leads to
    // 872, 32*12+8 to 1264 and 32*8+8 to 1528. The 48-byte multisample structure ends at 1576,
    // where two u64 word counts and the checksum follow.
    ASSERT_EQ(bytes.size(), kGraphicsKeyRecordBase);
    EXPECT_EQ(At<uint32_t>(bytes, 0), 6u);
    EXPECT_EQ(At<uint32_t>(bytes, 4), 0u);
    EXPECT_EQ(At<uint32_t>(bytes, 352), 3u);          // first attribute's location
    EXPECT_EQ(At<uint64_t>(bytes, 352 + 512), 1u);    // attributes in use
    EXPECT_EQ(At<uint32_t>(bytes, 872 + 4), 32u);     // first binding's stride
    EXPECT_EQ(At<uint64_t>(bytes, 872 + 384), 1u);
    EXPECT_EQ(At<uint32_t>(bytes, 1264 + 4), 4u);     // first divisor
    EXPECT_EQ(At<uint32_t>(bytes, 1528), 24u);        // multisample structure type
    EXPECT_EQ(At<uint32_t>(bytes, 1528 + 20), 4u);    // rasterisation samples
    EXPECT_EQ(At<uint64_t>(bytes, 1528 + 32), 0u);    // sample-mask pointer not stored
    EXPECT_EQ(At<uint64_t>(bytes, 1576), 0u);         // no tessellation-control words
    EXPECT_EQ(At<uint64_t>(bytes, 1584), 0u);
    EXPECT_EQ(At<uint64_t>(bytes, 1592), XXH3_64bits(bytes.data(), 1592));

    PipelineCreationRecord with_tess = record;
    // Five words are the size of a bare SPIR-V header: magic, version 1.0, generator, id bound and
    // schema. The bounds 4 and 5 differ so that swapped control and evaluation words would be
    // noticed.
    with_tess.tess_control_spirv = {0x07230203, 0x10000, 0, 4, 0};
    with_tess.tess_eval_spirv = {0x07230203, 0x10000, 0, 5, 0};
    with_tess.discard_spirv = {9, 9};
    const std::vector<uint8_t> tess = BuildGraphicsKeyRecord(key, with_tess);
    // Two modules of five 4-byte words add 40 bytes. The two discard words add nothing, because
    // that list is not stored.
    EXPECT_EQ(tess.size(), kGraphicsKeyRecordBase + 40);

    Archive ar;
    uint32_t kind = 0;
    const char* why = nullptr;
    ASSERT_TRUE(OpenKeyRecord(tess, ar, kind, why));
    EXPECT_EQ(kind, kKeyRecordGraphics);
    GraphicsPipelineKey read_key{};
    PipelineCreationRecord read{};
    // Filled beforehand to show that reading empties the list and does not leave old words in a
    // reused record.
    read.discard_spirv = {5};
    ASSERT_TRUE(ReadGraphicsKeyRecord(ar, read_key, read));
    EXPECT_EQ(std::memcmp(&read_key, &key, sizeof(key)), 0);
    ASSERT_EQ(read.attributes.size(), 1u);
    EXPECT_EQ(read.attributes[0].format, vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(read.multisample.pSampleMask, nullptr);
    EXPECT_EQ(read.tess_control_spirv, with_tess.tess_control_spirv);
    EXPECT_EQ(read.tess_eval_spirv, with_tess.tess_eval_spirv);
    EXPECT_TRUE(read.discard_spirv.empty());
}

// The same record as a run before the checksum wrote it: version 5, no trailing XXH3.
std::vector<uint8_t> Unsealed(std::vector<uint8_t> sealed) {
    // Dropping the checksum and writing 5 into the low byte of the little-endian version is the
    // whole conversion; the fields before the checksum keep their offsets.
    sealed.resize(sealed.size() - 8);
    sealed[0] = 5;
    return sealed;
}

// Gives true when the record opens, is of the graphics kind, has acceptable fields and is read to
// its last byte. Leftover bytes therefore count as a refusal, and the reason text is not looked
// at.
bool ReadsAsGraphics(const std::vector<uint8_t>& bytes) {
    Archive ar;
    uint32_t kind = 0;
    const char* why = nullptr;
    if (!OpenKeyRecord(bytes, ar, kind, why) || kind != kKeyRecordGraphics) {
        return false;
    }
    GraphicsPipelineKey read_key{};
    PipelineCreationRecord read{};
    return ReadGraphicsKeyRecord(ar, read_key, read) && ar.Remaining() == 0;
}

// Any changed byte of a sealed record fails its checksum; an older unsealed record is still
// read, and its fields must be ones a pipeline build writes.
TEST(KeyRecords, DamagedGraphicsRecordsAreRefused) {
    const GraphicsPipelineKey key = SampleKey();
    const std::vector<uint8_t> good = BuildGraphicsKeyRecord(key, SampleCreationRecord());
    // Both undamaged forms must read first, so that a refusal further down can be put down to the
    // damage.
    ASSERT_TRUE(ReadsAsGraphics(good));
    ASSERT_TRUE(ReadsAsGraphics(Unsealed(good))) << "a version 5 record is still read";
    struct Row {
        const char* what;
        size_t offset; // of the value to overwrite; SIZE_MAX: cut the record there instead
        uint64_t value;
        // Four bytes suit the 32-bit fields: the copy takes the low half of the value on a
        // little-endian host. Rows that overwrite a u64 count set 8.
        size_t size = 4;
    };
    const Row rows[] = {
        {"33 attributes in use", 352 + 512, 33, 8},
        {"binding count past the slots", 872 + 384, ~0ull, 8},
        {"foreign multisample structure", 1528, 25},
        {"more samples than the key's", 1548, 8},
        {"a sample count that is no count", 1548, 3},
        {"multisample flags", 1544, 1},
        {"sample shading neither on nor off", 1552, 2},
        {"minimum sample shading past 1", 1556, 0x40000000}, // 2.0f
        {"alpha to coverage neither on nor off", 1568, 7},
        {"an attribute location past the slots", 352, 32},
        {"an attribute of an unbound binding", 356, 2},
        {"an attribute without a format", 360, 0},
        {"an attribute offset past the limit", 364, 4096},
        {"a binding past the slots", 872, 40},
        {"a stride past the limit", 876, 4096},
        {"an input rate that is none", 880, 2},
        {"a divisor of a per-vertex binding", 880, 0},
        {"word count past the record", 1576, 0x4000000000000000ull, 8},
        {"cut inside the key", SIZE_MAX, 100},
        {"cut inside the word lists", SIZE_MAX, 1580},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // In the sealed form the stale checksum is enough for a refusal. The version 5 form has
        // none, so there the field and length checks have to catch the same damage.
        for (const bool sealed : {true, false}) {
            std::vector<uint8_t> bytes = sealed ? good : Unsealed(good);
            if (row.offset == SIZE_MAX) {
                // For the cut rows the value is the new record length. Length 1580, for instance,
                // ends halfway through the first word count at 1576.
                bytes.resize(row.value);
            } else {
                std::memcpy(bytes.data() + row.offset, &row.value, row.size);
            }
            EXPECT_FALSE(ReadsAsGraphics(bytes)) << (sealed ? "sealed" : "version 5");
        }
    }
    // Auxiliary stage words that are not a module.
    PipelineCreationRecord junk = SampleCreationRecord();
    // Five words are as long as a header, so the length cannot be the reason for the refusal; the
    // missing magic in the first word is.
    junk.tess_eval_spirv = {1, 2, 3, 4, 5};
    EXPECT_FALSE(ReadsAsGraphics(Unsealed(BuildGraphicsKeyRecord(key, junk))));
    // The case: one sample in the key, four in the record.
    GraphicsPipelineKey single = key;
    // Each half is valid by itself, but four rasterisation samples exceed the key's maximum of
    // one, so the reader has to compare the record with its key.
    single.max_samples = 1;
    EXPECT_FALSE(ReadsAsGraphics(Unsealed(BuildGraphicsKeyRecord(single, SampleCreationRecord()))));
}

TEST(KeyRecords, VersionsAndKindsThatAreNotOursAreRefused) {
    const std::vector<uint8_t> compute = BuildComputeKeyRecord(7);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    };
    // The version and kind rows start from the unsealed form, so no stale checksum can be what
    // refuses them.
    std::vector<uint8_t> old_compute = Unsealed(compute);
    std::vector<uint8_t> version4 = old_compute;
    version4[0] = 4;
    std::vector<uint8_t> kind2 = old_compute;
    kind2[4] = 2;
    std::vector<uint8_t> flipped = compute;
    // Byte 12 lies within the key at offsets 8 to 15. Any key value is possible there, so the
    // checksum is what exposes the flipped bit.
    flipped[12] ^= 1;
    const Row rows[] = {
        {"the sealed record", compute, true},
        {"a version 5 record", old_compute, true},
        {"version 4", version4, false},
        {"kind 2", kind2, false},
        {"a key bit flipped", flipped, false},
        {"empty", {}, false},
        {"the checksum alone", std::vector<uint8_t>(compute.begin() + 16, compute.end()), false},
    };
    for (const Row& row : rows) {
        Archive ar;
        uint32_t kind = 0;
        const char* why = nullptr;
        EXPECT_EQ(OpenKeyRecord(row.bytes, ar, kind, why), row.opens) << row.what;
        if (row.opens) {
            // Opening leaves the archive at the key, behind version and kind. Nothing may remain
            // after the eight key bytes, which shows that the checksum is not counted as unread
            // data.
            uint64_t key = 0;
            EXPECT_TRUE(ar.Read(key) && key == 7 && ar.Remaining() == 0) << row.what;
        } else {
            // A refusal has to supply a reason, as the caller's pointer starts out null.
            EXPECT_NE(why, nullptr) << row.what;
        }
    }
}

// Puts at least one entry in every list that the layout test steps through, with distinct values
// where fields could be confused. The info pointer is left for the caller to set.
Shader::StageSpecialization SampleSpecialization() {
    Shader::StageSpecialization spec;
    spec.start = {2, 1, 3};
    spec.runtime_info = Shader::RuntimeInfo(Shader::SwStage::Compute, Shader::HwStage::Compute);
    spec.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    // The first and the last of the 128 bits, so a text that is cut short or shifted cannot match.
    spec.bitset.set(0);
    spec.bitset.set(127);
    spec.fetch_shader_data = Shader::ParsedFetchShader{.size = 16, .attributes = {{1, 4, 3, 2, 8, 0}}};
    spec.vs_attribs.push_back({1, 2, 0x03020100});
    spec.buffers.push_back({0x4000 | 16, 0x0A0B0C0D, 2});
    spec.images.push_back({1, 1, 0, 0, 1, 0x01020304, 3, 5});
    spec.fmasks.push_back({64, 32});
    spec.samplers.push_back(3);
    return spec;
}

std::vector<uint32_t> SampleSpirv() {
    // A five-word header for SPIR-V 1.6 followed by one two-word instruction, OpCapability Shader.
    // This is enough for checks of magic, length and hash, though it is no usable shader.
    return {0x07230203, 0x00010600, 0, 8, 0, 0x00020011, 1};
}

// Holds the inputs next to the record built from them, so tests can compare both. The
// specialisation points at this object's own info, so a copy would still refer to the original's;
// the tests keep it in place as a local.
struct MetadataSample {
    Shader::Info info;
    Shader::StageSpecialization spec = SampleSpecialization();
    std::vector<uint8_t> record;
    MetadataSample() {
        info.pgm_hash = 0xFEED;
        info.hw_stage = Shader::HwStage::Compute;
        info.sw_stage = Shader::SwStage::Compute;
        info.buffers.count = 1;
        info.flat_buffer = {10, 11, 12};
        spec.info = &info;
        // Built last, once info and specialisation are complete. The permutation 2 also goes into
        // the stage hash, and 13 is the shader variant that a reader has to ask for.
        record = BuildMetadataRecord(info, spec, StageHash(0xFEED, 2), 2, SampleSpirv(), 13);
    }
};

// Offsets up to the fetch-shader marker are fixed; the rest follows in order.
TEST(MetadataRecord, LayoutIsPinned) {
    const MetadataSample s;
    const std::vector<uint8_t>& r = s.record;
    EXPECT_EQ(At<uint32_t>(r, 0), 9u);
    EXPECT_EQ(At<uint32_t>(r, 4), 13u);
    EXPECT_EQ(At<uint64_t>(r, 8), StageHash(0xFEED, 2));
    EXPECT_EQ(At<uint64_t>(r, 16), 2u);
    EXPECT_EQ(At<uint32_t>(r, 24), 2u); // start bindings: unified, buffer, user data
    EXPECT_EQ(At<uint32_t>(r, 28), 1u);
    EXPECT_EQ(At<uint32_t>(r, 32), 3u);
    // The runtime info is stored as its 256 raw bytes, which places the resource-set length at
    // 36+256 = 292.
    EXPECT_EQ(std::memcmp(r.data() + 36, &s.spec.runtime_info, 256), 0);
    EXPECT_EQ(At<uint64_t>(r, 292), 128u);
    const std::string text(reinterpret_cast<const char*>(r.data() + 300), 128);
    EXPECT_EQ(text, "1" + std::string(126, '0') + "1");
    EXPECT_EQ(At<uint64_t>(r, 428), 40u);
    EXPECT_EQ(At<uint32_t>(r, 436), 16u);     // fetch header word: the fetch shader's size
    EXPECT_EQ(r[440], 0xFF);                  // no vertex offset register
    EXPECT_EQ(r[441], 0xFF);                  // no instance offset register
    EXPECT_EQ(At<uint64_t>(r, 442), 1u);      // one fetch attribute
    EXPECT_EQ(r[450], 1);                     // its semantic
    // From offset 459 on, positions depend on the list sizes, so a cursor follows them. A list is
    // a u64 count and then its packed entries; one 12-byte entry moves the cursor by 20.
    size_t at = 450 + 9;
    EXPECT_EQ(At<uint64_t>(r, at), 1u);       // vs_attribs
    EXPECT_EQ(At<uint32_t>(r, at + 8), 1u);
    EXPECT_EQ(r[at + 12], 2);
    EXPECT_EQ(r[at + 13] | r[at + 14] | r[at + 15], 0); // unused bytes are zero
    at += 8 + 12;
    EXPECT_EQ(At<uint64_t>(r, at), 1u);       // buffers
    at += 8 + 12;
    EXPECT_EQ(At<uint64_t>(r, at), 1u);       // images, 24 bytes each
    EXPECT_EQ(At<uint32_t>(r, at + 8 + 16), 5u); // mip count, then 4 unused bytes
    at += 8 + 24;
    EXPECT_EQ(At<uint64_t>(r, at), 1u);       // fmasks
    EXPECT_EQ(At<uint32_t>(r, at + 8), 64u);
    at += 8 + 8;
    EXPECT_EQ(At<uint64_t>(r, at), 1u);       // samplers
    EXPECT_EQ(r[at + 8], 3);
    at += 8 + 1;
    // The info's fixed part, raw: its program hash sits where the info layout puts it.
    EXPECT_EQ(At<uint64_t>(r, at + offsetof(Shader::InfoRawBlock, pgm_hash)), 0xFEEDu);
    at += sizeof(Shader::InfoRawBlock);
    EXPECT_EQ(At<uint64_t>(r, at), 3u);       // flattened user data
    EXPECT_EQ(At<uint32_t>(r, at + 8), 10u);
    at += 8 + 12;
    EXPECT_EQ(At<uint64_t>(r, at + 8), 0u);   // walker length: none
    at += 24;
    EXPECT_EQ(At<uint64_t>(r, at), 0u);       // no own record of the permutation
    at += 8;
    const std::vector<uint32_t> spirv = SampleSpirv();
    EXPECT_EQ(At<uint64_t>(r, at), XXH3_64bits(spirv.data(), spirv.size() * 4));
    // The closing hash covers everything before it, the SPIR-V hash included. The tail is thus
    // marker, SPIR-V hash and record hash of eight bytes each, which later tests rely on when they
    // count back from the end.
    EXPECT_EQ(At<uint64_t>(r, at + 8), XXH3_64bits(r.data(), at + 8));
    EXPECT_EQ(r.size(), at + 16);
}

TEST(MetadataRecord, RoundTripGivesAnEqualSpecialisation) {
    const MetadataSample s;
    Archive ar(s.record);
    Shader::Info info;
    StageMetadata meta;
    ASSERT_TRUE(ReadStageMetadata(ar, 13, info, meta));
    EXPECT_EQ(meta.permutation, 2u);
    EXPECT_EQ(info.pgm_hash, 0xFEEDu);
    EXPECT_EQ(info.flat_buffer, (std::vector<uint32_t>{10, 11, 12}));
    // The record holds no such pointer, so the reader's caller connects the specialisation to the
    // info read beside it before comparing.
    meta.spec.info = &info;
    EXPECT_TRUE(meta.spec == s.spec);
    EXPECT_EQ(meta.spec.bitset, s.spec.bitset);
    ASSERT_TRUE(meta.fetch_shader);
    EXPECT_EQ(meta.fetch_shader->attributes[0].dword_offset, 8);
    EXPECT_TRUE(SpirvMatches(SampleSpirv(), meta.spirv_hash));
    std::vector<uint32_t> damaged = SampleSpirv();
    damaged[5] ^= 1;
    EXPECT_FALSE(SpirvMatches(damaged, meta.spirv_hash));
    damaged = SampleSpirv();
    damaged[0] = 0;
    // The hash is taken from the damaged words and so agrees with them; the refusal has to come
    // from the first word.
    EXPECT_FALSE(SpirvMatches(damaged, XXH3_64bits(damaged.data(), damaged.size() * 4)))
        << "no SPIR-V magic";
    EXPECT_FALSE(SpirvMatches(std::vector<uint32_t>{0x07230203}, 0)) << "shorter than a header";
}

// Every one of these once ended the process, threw out of the loader, or asked for a huge
// allocation; each is now a refused record.
TEST(MetadataRecord, ForeignShortAndDamagedRecordsAreRefused) {
    const MetadataSample s;
    struct Row {
        const char* what;
        std::vector<uint8_t> record;
        uint32_t variant = 13;
    };
    std::vector<Row> rows;
    rows.push_back({"written with the AMD paths off, read with them on", s.record, 45});
    // Changes a copy and recomputes its closing hash, so that the length and field checks must
    // find the fault. Such rows are read with the matching variant 13.
    auto resealed = [&](const char* what, auto change) {
        std::vector<uint8_t> r = s.record;
        change(r);
        ResealMetadata(r);
        rows.push_back({what, r});
    };
    resealed("version 7", [](auto& r) { r[0] = 7; });
    resealed("resource-set text with a '2'", [](auto& r) { r[300 + 5] = '2'; });
    // Sets the top byte of the u64 length, turning 128 into 0x4000000000000080.
    resealed("resource-set length past the record",
             [](auto& r) { r[292 + 7] = 0x40; });
    // The count becomes 0x100000001. Its low 32 bits are still 1, so a reader that narrowed it too
    // early would take it for the correct count.
    resealed("fetch attribute count that overflows the u32 cursor",
             [](auto& r) { r[442 + 4] = 0x01; });
    resealed("info buffer count past its list", [&](auto& r) {
        // The fetch attribute ends at 459. The lists after it take 20, 20, 32, 16 and 9 bytes, so
        // the raw info starts at 556. The buffer count sits directly behind the slots.
        const size_t info_at = 450 + 9 + 20 + 20 + 32 + 16 + 9;
        const uint64_t count = 41;
        std::memcpy(r.data() + info_at + offsetof(Shader::InfoRawBlock, buffers) +
                        sizeof(Shader::InfoRawBlock::buffers.slots),
                    &count, 8);
    });
    resealed("cut in the middle of the info", [](auto& r) { r.resize(3000); });
    // Inserted in front of the closing hash, which stays last and is recomputed. The record is
    // then consistent except for one byte that no field accounts for.
    resealed("one byte too many", [](auto& r) { r.insert(r.end() - 8, 0); });
    std::vector<uint8_t> flipped = s.record;
    // Not resealed, unlike the rows above, so the record's own hash is what refuses it.
    flipped[5000] ^= 0x10;
    rows.push_back({"a damaged byte (the record's own hash)", flipped});
    rows.push_back({"eight bytes", std::vector<uint8_t>(8, 0)});
    rows.push_back({"empty", {}});
    for (const Row& row : rows) {
        Archive ar(row.record);
        Shader::Info info;
        StageMetadata meta;
        EXPECT_FALSE(ReadStageMetadata(ar, row.variant, info, meta)) << row.what;
    }
}

// A later permutation whose translation reads other user data binds by its own record: the
// record keeps the program's and its own, and reads both back. A record of the version before
// (no own record) is still read; a damaged own part is refused.
TEST(MetadataRecord, APermutationsOwnRecordRoundTrips) {
    const MetadataSample s;
    Shader::Info own = s.info;
    // The own record differs from the program's in user data, mask and buffer count, so a mix-up
    // of the two would show. The program hash stays the same, as the reader demands.
    own.flat_buffer = {20, 21, 22, 23, 24};
    own.ud_mask = 0x1F;
    own.buffers.count = 0;
    const std::vector<uint8_t> record =
        BuildMetadataRecord(s.info, s.spec, StageHash(0xFEED, 2), 2, SampleSpirv(), 13, &own);
    {
        Archive ar(record);
        Shader::Info info;
        StageMetadata meta;
        ASSERT_TRUE(ReadStageMetadata(ar, 13, info, meta));
        EXPECT_EQ(info.flat_buffer, (std::vector<uint32_t>{10, 11, 12})) << "the program's";
        ASSERT_NE(meta.own_info, nullptr);
        EXPECT_EQ(meta.own_info->flat_buffer, own.flat_buffer);
        EXPECT_EQ(meta.own_info->ud_mask, 0x1Fu);
        EXPECT_EQ(meta.own_info->pgm_hash, 0xFEEDu);
        EXPECT_EQ(meta.own_info->buffers.count, 0u);
    }
    // Version 8: the same bytes without the own-record marker.
    std::vector<uint8_t> older = s.record;
    // The marker is the first of the three eight-byte values at the tail, hence 24 bytes from the
    // end. The assertion guards this arithmetic should the tail ever grow.
    const size_t marker_at = older.size() - 24;
    ASSERT_EQ(At<uint64_t>(older, marker_at), 0u);
    older.erase(older.begin() + static_cast<std::ptrdiff_t>(marker_at),
                older.begin() + static_cast<std::ptrdiff_t>(marker_at + 8));
    older[0] = 8;
    ResealMetadata(older);
    {
        Archive ar(older);
        Shader::Info info;
        StageMetadata meta;
        EXPECT_TRUE(ReadStageMetadata(ar, 13, info, meta));
        EXPECT_EQ(meta.own_info, nullptr);
    }
    std::vector<uint8_t> other_program = record;
    // The own record's program hash, in its fixed part after the program's record and marker.
    const size_t own_at = s.record.size() - 16;
    const uint64_t foreign = 0xBEEF;
    std::memcpy(other_program.data() + own_at + offsetof(Shader::InfoRawBlock, pgm_hash), &foreign,
                8);
    ResealMetadata(other_program);
    std::vector<uint8_t> marker_two = s.record;
    // Zero means that no own record follows; a marker of 2 must be refused, not taken as a sign
    // that one is present.
    marker_two[marker_at] = 2;
    ResealMetadata(marker_two);
    for (const auto& [what, bytes] :
         {std::pair{"an own record of another program", other_program},
          std::pair{"an own-record marker of 2", marker_two}}) {
        Archive ar(bytes);
        Shader::Info info;
        StageMetadata meta;
        EXPECT_FALSE(ReadStageMetadata(ar, 13, info, meta)) << what;
    }
}

TEST(MetadataRecord, ShaderVariantFollowsTheAmdPathsSetting) {
    // Bit 0x100 of the mask adds 32 to the variant, 13 becoming 45, while bit 0x1 leaves it alone.
    // A record written under one setting is therefore refused under the other.
    EXPECT_EQ(ShaderVariantFor(0), 13u);
    EXPECT_EQ(ShaderVariantFor(0x1), 13u);
    EXPECT_EQ(ShaderVariantFor(0x100), 45u);
    EXPECT_EQ(ShaderVariantFor(0x101), 45u);
}

} // namespace
