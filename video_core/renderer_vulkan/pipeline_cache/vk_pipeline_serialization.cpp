/*
 * Turns pipeline keys, pipeline creation state and shader metadata into flat byte records for the
 * disk store, and turns stored bytes back into objects. Writers and readers come in pairs that
 * must go through the fields in the same order, since the records carry no field names. A key
 * record is opened first by OpenKeyRecord, which checks the version and checksum and leaves the
 * cursor where ReadGraphicsKeyRecord continues; a metadata record is read whole by
 * ReadStageMetadata. Parsed values are then checked for range and consistency before a caller may
 * build from them. The SPIR-V modules themselves are tied to the metadata by a hash.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"

namespace Vulkan {

namespace {

using Serialization::Archive;

// Also the width of the uint32_t masks in CreationRecordHolds, where slot n is bit n, so a larger
// count would need wider masks there.
constexpr size_t kVertexSlots = 32;
constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr size_t kResourceSetBits = Shader::StageSpecialization::kMaxBindings;

// These types go to disk as raw memory. A size change would shift the fields stored after them, so
// it has to fail the build here and come with a new record version.
static_assert(sizeof(vk::VertexInputAttributeDescription) == 16);
static_assert(sizeof(vk::VertexInputBindingDescription) == 12);
static_assert(sizeof(vk::VertexInputBindingDivisorDescriptionEXT) == 8);
static_assert(sizeof(vk::PipelineMultisampleStateCreateInfo) == 48);
static_assert(sizeof(Shader::InfoRawBlock) == 6368);

// The 32 slots of a vertex-input list as stored: in-use entries, zeros after them, the count.
template <typename T>
void WriteSlots(Archive& ar, const VertexInputList<T>& list) {
    std::array<T, kVertexSlots> slots{};
    std::copy(list.begin(), list.end(), slots.begin());
    // The array is written whole, whatever the count, so the section keeps a fixed size: 32
    // attributes of 16 bytes take 512 bytes, then 8 for the count.
    ar.Write(slots.data(), sizeof(slots));
    ar.Write(static_cast<uint64_t>(list.size()));
}

// Reads the slots before the count, as WriteSlots stores them. The count is tested against 32
// before it serves as an iterator offset, and the list changes only on success.
template <typename T>
bool ReadSlots(Archive& ar, VertexInputList<T>& list) {
    std::array<T, kVertexSlots> slots{};
    uint64_t count = 0;
    if (!ar.Read(slots.data(), sizeof(slots)) || !ar.Read(count) || count > kVertexSlots) {
        return false;
    }
    list.assign(slots.begin(), slots.begin() + count);
    return true;
}

void Put8(Archive& ar, uint8_t v) {
    ar.Write(v);
}

// Copies instead of casting the pointer, because an entry inside the byte stream need not be
// aligned to 4. The bytes are taken in the host's order.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The fetch-shader data: its size word, the two offset registers, then the 9-byte attribute
// records.
void WriteFetchShader(Archive& ar, const Shader::ParsedFetchShader& fetch) {
    ar.Write(fetch.size);
    Put8(ar, fetch.vertex_offset_sgpr);
    Put8(ar, fetch.instance_offset_sgpr);
    ar.Write(static_cast<uint64_t>(fetch.attributes.size()));
    for (const Shader::FetchAttribute& a : fetch.attributes) {
        // The order here is the format: ReadFetchShader rebuilds the attribute from r[0] to r[8]
        // by position.
        const uint8_t record[9] = {a.semantic,     a.dest_vgpr,  a.num_elements,
                                   a.sgpr_base,    a.dword_offset, a.index_vgpr,
                                   a.inst_offset,  a.data_format,  a.num_format};
        ar.Write(record, sizeof(record));
    }
}

// Appends to the attribute list without clearing it, so the caller passes a fresh object. After a
// false return it may be partly filled.
bool ReadFetchShader(Archive& ar, Shader::ParsedFetchShader& fetch) {
    if (!ar.Read(fetch.size) || !ar.Read(fetch.vertex_offset_sgpr) ||
        !ar.Read(fetch.instance_offset_sgpr)) {
        return false;
    }
    return ar.ReadEntries(9, [&](const uint8_t* r) {
        fetch.attributes.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]});
    });
}

// ReadSpecialization mirrors this order and these entry sizes. The info pointer and the fetch
// shader's source are not stored, only the parsed results.
void WriteSpecialization(Archive& ar, const Shader::StageSpecialization& spec) {
    ar.Write(spec.start.unified);
    ar.Write(spec.start.buffer);
    ar.Write(spec.start.user_data);
    // Raw memory again: a change to the layout of RuntimeInfo changes the record format and needs
    // a new kMetadataVersion.
    ar.Write(&spec.runtime_info, sizeof(Shader::RuntimeInfo));
    // The text starts with the highest bit, which ReadResourceSet has to reverse.
    ar.WriteText(spec.bitset.to_string());
    if (spec.fetch_shader_data) {
        ar.Write(kFetchShaderMarker);
        WriteFetchShader(ar, *spec.fetch_shader_data);
    } else {
        ar.Write(uint64_t{0});
    }
    // Field by field, so that no padding byte of memory reaches the disk.
    ar.Write(static_cast<uint64_t>(spec.vs_attribs.size()));
    for (const auto& v : spec.vs_attribs) {
        ar.Write(v.divisor);
        // Three zero bytes fill the class up to a word, which makes the entry 4 + 4 + 4 = 12
        // bytes, the size the reader steps by.
        const uint8_t head[4] = {v.num_class, 0, 0, 0};
        ar.Write(head, 4);
        ar.Write(v.dst_select);
    }
    ar.Write(static_cast<uint64_t>(spec.buffers.size()));
    for (const auto& b : spec.buffers) {
        ar.Write(b.bits);
        ar.Write(b.dst_select);
        ar.Write(b.num_conversion);
    }
    ar.Write(static_cast<uint64_t>(spec.images.size()));
    for (const auto& i : spec.images) {
        ar.Write(i.view_type);
        const uint8_t flags[4] = {i.is_integer, i.is_storage, i.is_cube, i.is_srgb};
        ar.Write(flags, 4);
        ar.Write(i.dst_select);
        ar.Write(i.num_conversion);
        ar.Write(i.mip_count);
        // Fills the entry up to the 24 bytes the reader steps by; the reader ignores this word.
        ar.Write(uint32_t{0});
    }
    ar.Write(static_cast<uint64_t>(spec.fmasks.size()));
    for (const auto& f : spec.fmasks) {
        ar.Write(f.width);
        ar.Write(f.height);
    }
    ar.Write(static_cast<uint64_t>(spec.samplers.size()));
    ar.Write(spec.samplers.data(), spec.samplers.size());
}

// Character i of n stands for bit n - 1 - i. For the text 0110, i = 1 sets bit 2 and i = 2 sets
// bit 1. A shorter text leaves the upper bits clear, and a longer one is read up to the width of
// the set. On false the set may be partly filled.
bool ReadResourceSet(Archive& ar, std::bitset<kResourceSetBits>& bits) {
    std::string text;
    if (!ar.ReadText(text)) {
        return false;
    }
    const size_t used = std::min(text.size(), kResourceSetBits);
    bits.reset();
    for (size_t i = 0; i < used; ++i) {
        const char c = text[i];
        if (c != '0' && c != '1') {
            return false;
        }
        if (c == '1') {
            bits.set(used - 1 - i);
        }
    }
    return true;
}

// The lists are appended to, so spec must start out empty, and after a false return it is partly
// filled. The record holds no info pointer: the caller sets it, since the comparison of a
// specialisation whose own pointer is null yields false.
bool ReadSpecialization(Archive& ar, Shader::StageSpecialization& spec) {
    if (!ar.Read(spec.start.unified) || !ar.Read(spec.start.buffer) ||
        !ar.Read(spec.start.user_data) || !ar.Read(&spec.runtime_info, sizeof(Shader::RuntimeInfo)) ||
        !ReadResourceSet(ar, spec.bitset)) {
        return false;
    }
    uint64_t marker = 0;
    if (!ar.Read(marker)) {
        return false;
    }
    // Any nonzero word announces fetch-shader data; the value is not compared with
    // kFetchShaderMarker.
    if (marker != 0) {
        spec.fetch_shader_data.emplace();
        if (!ReadFetchShader(ar, *spec.fetch_shader_data)) {
            return false;
        }
    }
    return ar.ReadEntries(12,
                          [&](const uint8_t* p) {
                              spec.vs_attribs.push_back({Le32(p), p[4], Le32(p + 8)});
                          }) &&
           ar.ReadEntries(12,
                          [&](const uint8_t* p) {
                              spec.buffers.push_back({Le32(p), Le32(p + 4), Le32(p + 8)});
                          }) &&
           ar.ReadEntries(24,
                          [&](const uint8_t* p) {
                              // Offsets follow the writer: view type at 0, four flag bytes at 4 to
                              // 7, then selects, number conversion and level count at 8, 12 and
                              // 16. Bytes 20 to 23 are the filler.
                              spec.images.push_back({Le32(p), p[4], p[5], p[6], p[7],
                                                     Le32(p + 8), Le32(p + 12), Le32(p + 16)});
                          }) &&
           ar.ReadEntries(8,
                          [&](const uint8_t* p) {
                              spec.fmasks.push_back({Le32(p), Le32(p + 4)});
                          }) &&
           ar.ReadEntries(1, [&](const uint8_t* p) { spec.samplers.push_back(*p); });
}

// An info whose lists or stages are out of range would be read past its arrays later.
bool InfoInRange(const Shader::InfoRawBlock& raw) {
    return raw.buffers.count <= raw.buffers.capacity() &&
           raw.images.count <= raw.images.capacity() &&
           raw.samplers.count <= raw.samplers.capacity() &&
           raw.fmask_locations.count <= raw.fmask_locations.capacity() &&
           static_cast<uint32_t>(raw.hw_stage) <= static_cast<uint32_t>(Shader::HwStage::Compute) &&
           static_cast<uint32_t>(raw.sw_stage) <= static_cast<uint32_t>(Shader::SwStage::Compute);
}

// The word comes from disk and can hold any value, while Vulkan accepts just these two for a
// Bool32.
bool IsBool32(vk::Bool32 value) {
    return value == VK_TRUE || value == VK_FALSE;
}

// Words of an auxiliary stage: none, or a module with its header.
bool IsSpirvOrEmpty(const std::vector<uint32_t>& words) {
    // Five words are the length of a SPIR-V header. Past the magic the contents are not looked at
    // here.
    return words.empty() || (words.size() >= 5 && words[0] == kSpirvMagic);
}

// What a pipeline build can have written: vertex inputs that refer to each other, and the
// multisample state of a key with at most the key's samples. A record edited on disk that
// still parses would otherwise be built as it is, under the real key.
bool CreationRecordHolds(const GraphicsPipelineKey& key, const PipelineCreationRecord& record) {
    // Vulkan's guaranteed minimums, which the recorded builds never pass.
    constexpr uint32_t kMaxStride = 2048;
    constexpr uint32_t kMaxAttributeOffset = 2047;
    // Vulkan 1.0 numbers its formats without gaps from 0 up to this one, so a single bound covers
    // them. Formats added later have values far above it and are refused.
    constexpr auto kLastCoreFormat = static_cast<uint32_t>(vk::Format::eAstc12x12SrgbBlock);
    uint32_t bound = 0;
    uint32_t instanced = 0;
    for (const vk::VertexInputBindingDescription& b : record.bindings) {
        // The range test has to come first, since shifting a 32-bit word by 32 or more is
        // undefined. The mask then catches duplicates: binding 3 sets 0x8, and a second binding 3
        // finds that bit set.
        if (b.binding >= kVertexSlots || (bound & (1u << b.binding)) != 0 ||
            b.stride > kMaxStride ||
            (b.inputRate != vk::VertexInputRate::eVertex &&
             b.inputRate != vk::VertexInputRate::eInstance)) {
            return false;
        }
        bound |= 1u << b.binding;
        if (b.inputRate == vk::VertexInputRate::eInstance) {
            instanced |= 1u << b.binding;
        }
    }
    uint32_t locations = 0;
    for (const vk::VertexInputAttributeDescription& a : record.attributes) {
        const auto format = static_cast<uint32_t>(a.format);
        // An attribute must name a binding gathered by the loop above, which is why the bindings
        // are checked first. Format 0 is eUndefined and describes no data.
        if (a.location >= kVertexSlots || (locations & (1u << a.location)) != 0 ||
            a.binding >= kVertexSlots || (bound & (1u << a.binding)) == 0 || format == 0 ||
            format > kLastCoreFormat || a.offset > kMaxAttributeOffset) {
            return false;
        }
        locations |= 1u << a.location;
    }
    for (const vk::VertexInputBindingDivisorDescriptionEXT& d : record.divisors) {
        // A divisor has a meaning only for a binding that steps per instance, so it is checked
        // against that mask and not against the bound ones.
        if (d.binding >= kVertexSlots || (instanced & (1u << d.binding)) == 0) {
            return false;
        }
    }
    const vk::PipelineMultisampleStateCreateInfo& ms = record.multisample;
    const auto samples = static_cast<uint32_t>(ms.rasterizationSamples);
    // A key with max_samples 0 counts as single-sampled. With max_samples 4 the record may hold 1,
    // 2 or 4 samples; 3 fails the single-bit test below and 8 the upper bound.
    const uint32_t key_samples = std::max<uint32_t>(key.max_samples, 1);
    // has_single_bit also refuses a sample count of 0. The shading rate is tested as a negated
    // range so that a NaN, for which both comparisons are false, is refused too.
    if (ms.flags != vk::PipelineMultisampleStateCreateFlags{} || !std::has_single_bit(samples) ||
        samples > key_samples || !IsBool32(ms.sampleShadingEnable) ||
        !(ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f) ||
        !IsBool32(ms.alphaToCoverageEnable) || !IsBool32(ms.alphaToOneEnable)) {
        return false;
    }
    return IsSpirvOrEmpty(record.tess_control_spirv) && IsSpirvOrEmpty(record.tess_eval_spirv);
}

} // namespace

// The variant is stored in the metadata record and compared on reading, so records written under
// the other setting are refused instead of mixed in.
uint32_t ShaderVariantFor(uint16_t amd_paths_off) {
    return (amd_paths_off & 0x100) != 0 ? 45 : 13;
}

uint32_t CurrentShaderVariant() {
    // A function-local static is initialised once, even with several threads calling, so a later
    // change of the setting does not reach this process's records.
    static const uint32_t variant = ShaderVariantFor(AmdPathsOff());
    return variant;
}

// The width of 18 counts the 0x prefix, which leaves 16 digits: key 0x1f gives
// c_0x000000000000001f. Changing a name format would leave stored blobs unfound.
std::string ComputeKeyBlobName(uint64_t key) {
    return fmt::format("c_{:#018x}", key);
}

std::string GraphicsKeyBlobName(uint64_t key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

std::string MetadataBlobName(uint64_t stage_hash) {
    return fmt::format("{:#018x}", stage_hash);
}

// The permutation is appended in decimal: program 0x1f with permutation 2 gives
// 0x000000000000001f_2.
std::string SpirvBlobName(uint64_t program_hash, uint64_t permutation) {
    return fmt::format("{:#018x}_{}", program_hash, permutation);
}

namespace {

// The record's own XXH3 after its bytes.
std::vector<uint8_t> Seal(Archive& ar) {
    // The hash is computed before Write appends it, so it covers everything except its own 8
    // bytes. Nothing may be written after this.
    ar.Write(XXH3_64bits(ar.Bytes().data(), ar.Bytes().size()));
    return ar.TakeBytes();
}

} // namespace

std::vector<uint8_t> BuildComputeKeyRecord(uint64_t key) {
    Archive ar;
    ar.Write(kKeyRecordVersion);
    ar.Write(kKeyRecordCompute);
    ar.Write(key);
    return Seal(ar);
}

// The version decides whether a checksum exists, so it is read by hand before an Archive is made.
// On false, archive and kind must not be used, as they may or may not have been set.
bool OpenKeyRecord(std::vector<uint8_t> bytes, Archive& archive, uint32_t& kind,
                   const char*& why) {
    // Stays 0 for fewer than 4 bytes, which then fails as an unknown version.
    uint32_t version = 0;
    if (bytes.size() >= 4) {
        std::memcpy(&version, bytes.data(), 4);
    }
    if (version == kKeyRecordVersion) {
        uint64_t stored_sum = 0;
        // Version, kind and checksum take 4 + 4 + 8 bytes; anything shorter would make the
        // subtractions below meaningless.
        if (bytes.size() < 16) {
            why = "a damaged record";
            return false;
        }
        std::memcpy(&stored_sum, bytes.data() + bytes.size() - 8, 8);
        if (stored_sum != XXH3_64bits(bytes.data(), bytes.size() - 8)) {
            why = "a damaged record";
            return false;
        }
        // Dropping the checksum gives both versions the same layout for the readers that follow.
        bytes.resize(bytes.size() - 8);
    } else if (version != kKeyRecordVersionUnsealed) {
        why = "another version or a damaged record";
        return false;
    }
    archive = Archive(std::move(bytes));
    if (!archive.Advance(4) || !archive.Read(kind) ||
        (kind != kKeyRecordGraphics && kind != kKeyRecordCompute)) {
        why = "a damaged record";
        return false;
    }
    return true;
}

// The discard stage's SPIR-V is not stored; ReadGraphicsKeyRecord hands the record back with that
// list empty.
std::vector<uint8_t> BuildGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                            const PipelineCreationRecord& record) {
    Archive ar;
    ar.Write(kKeyRecordVersion);
    ar.Write(kKeyRecordGraphics);
    ar.Write(key);
    WriteSlots(ar, record.attributes);
    WriteSlots(ar, record.bindings);
    WriteSlots(ar, record.divisors);
    // Works on a copy so that the caller's pointers survive. Clearing them keeps addresses out of
    // the file, so equal state does not give different bytes through them.
    vk::PipelineMultisampleStateCreateInfo multisample = record.multisample;
    multisample.pNext = nullptr;
    multisample.pSampleMask = nullptr;
    ar.Write(multisample);
    ar.WriteWords(record.tess_control_spirv);
    ar.WriteWords(record.tess_eval_spirv);
    return Seal(ar);
}

// Expects the archive as OpenKeyRecord leaves it, with the cursor after the kind. Key and record
// are filled as parsing goes on, so their contents count only when this returns true.
bool ReadGraphicsKeyRecord(Archive& ar, GraphicsPipelineKey& key, PipelineCreationRecord& record) {
    if (!ar.Read(key) || !ReadSlots(ar, record.attributes) || !ReadSlots(ar, record.bindings) ||
        !ReadSlots(ar, record.divisors) || !ar.Read(record.multisample)) {
        return false;
    }
    // Stored pointers mean nothing in this process: the driver must never follow them.
    record.multisample.pNext = nullptr;
    record.multisample.pSampleMask = nullptr;
    if (record.multisample.sType != vk::StructureType::ePipelineMultisampleStateCreateInfo) {
        return false;
    }
    // Clears what a reused record object may still hold, because the stored form has nothing for
    // this stage.
    record.discard_spirv.clear();
    return ar.ReadWords(record.tess_control_spirv) && ar.ReadWords(record.tess_eval_spirv) &&
           CreationRecordHolds(key, record);
}

namespace {

// An info's fixed part, flattened user data, walker header and walker code.
void WriteInfoBlock(Archive& ar, const Shader::Info& info) {
    // The cast selects the fixed base part; the members Info adds to it are written separately
    // below or not stored.
    ar.Write(static_cast<const Shader::InfoRawBlock&>(info));
    ar.WriteWords(info.flat_buffer);
    const bool has_walker = info.srt_walker != nullptr && info.srt_walker_size != 0;
    // The address belongs to the writing process. It keeps its place in the layout, and
    // ReadInfoBlock reads it and drops it.
    ar.Write(reinterpret_cast<uint64_t>(info.srt_walker));
    ar.Write(has_walker ? info.srt_walker_size : uint64_t{0});
    ar.Write(uint64_t{0});
    if (has_walker) {
        ar.Write(reinterpret_cast<const void*>(info.srt_walker),
                 static_cast<size_t>(info.srt_walker_size));
    }
}

// The block into `info` (the walker left for the caller to register from `walker_code`).
bool ReadInfoBlock(Archive& ar, Shader::Info& info, std::vector<uint8_t>& walker_code) {
    // Parsing goes into locals, and info is assigned after the last check, so a false return
    // leaves info untouched; walker_code may have changed.
    Shader::InfoRawBlock raw;
    if (!ar.Read(raw) || !InfoInRange(raw)) {
        return false;
    }
    std::vector<uint32_t> flat;
    uint64_t walker_address = 0;
    uint64_t walker_size = 0;
    uint64_t walker_extra = 0;
    // The stored size is compared with the bytes left before it is used to form a pointer range.
    if (!ar.ReadWords(flat) || !ar.Read(walker_address) || !ar.Read(walker_size) ||
        !ar.Read(walker_extra) || walker_size > ar.Remaining()) {
        return false;
    }
    walker_code.assign(ar.Here(), ar.Here() + walker_size);
    if (!ar.Advance(walker_size)) {
        return false;
    }
    static_cast<Shader::InfoRawBlock&>(info) = raw;
    // The size must be taken before the move below empties flat. It never drops below
    // kMaxUserData, even when fewer words were stored.
    info.flat_buffer_size =
        std::max<uint32_t>(Shader::kMaxUserData, static_cast<uint32_t>(flat.size()));
    info.flat_buffer = std::move(flat);
    // Until the caller registers walker_code, the info has a size but no walker to call.
    info.srt_walker = nullptr;
    info.srt_walker_size = walker_size;
    return true;
}

} // namespace

std::vector<uint8_t> BuildMetadataRecord(const Shader::Info& info,
                                         const Shader::StageSpecialization& spec,
                                         uint64_t stage_hash, uint64_t permutation,
                                         std::span<const uint32_t> spirv, uint32_t variant,
                                         const Shader::Info* own_info) {
    Archive ar;
    ar.Reserve(sizeof(Shader::InfoRawBlock) + 1024 + info.flat_buffer.size() * 4 +
               static_cast<size_t>(info.srt_walker_size));
    ar.Write(kMetadataVersion);
    ar.Write(variant);
    ar.Write(stage_hash);
    ar.Write(permutation);
    WriteSpecialization(ar, spec);
    WriteInfoBlock(ar, info);
    // Written also when it is 0, since the version 9 reader expects the word and refuses values
    // above 1.
    ar.Write(uint64_t{own_info != nullptr ? 1u : 0u});
    if (own_info) {
        WriteInfoBlock(ar, *own_info);
    }
    // The SPIR-V lives in its own blob. This hash lets SpirvMatches tell whether the blob belongs
    // to this record.
    ar.Write(HashSpirv(spirv));
    ar.Write(XXH3_64bits(ar.Bytes().data(), ar.Bytes().size()));
    return ar.TakeBytes();
}

// Needs the archive unread and with its checksum still attached, unlike a key record after
// OpenKeyRecord. The checksum is verified before parsing starts. On false info is unchanged, while
// out may be partly filled and must be thrown away.
bool ReadStageMetadata(Archive& ar, uint32_t variant, Shader::Info& info, StageMetadata& out) {
    const std::vector<uint8_t>& bytes = ar.Bytes();
    if (bytes.size() < 16 || ar.Cursor() != 0) {
        return false;
    }
    uint64_t stored_sum = 0;
    std::memcpy(&stored_sum, bytes.data() + bytes.size() - 8, 8);
    if (stored_sum != XXH3_64bits(bytes.data(), bytes.size() - 8)) {
        return false;
    }
    uint32_t version = 0;
    uint32_t stored_variant = 0;
    uint64_t stage_hash = 0;
    if (!ar.Read(version) ||
        (version != kMetadataVersion && version != kMetadataVersionWithoutOwnRecord) ||
        !ar.Read(stored_variant) || stored_variant != variant || !ar.Read(stage_hash) ||
        !ar.Read(out.permutation) || !ReadSpecialization(ar, out.spec)) {
        return false;
    }
    // A copy keeps the caller's info intact until the whole record has been accepted, and carries
    // along the members the block does not store.
    Shader::Info read = info;
    if (!ReadInfoBlock(ar, read, out.walker_code)) {
        return false;
    }
    uint64_t has_own = 0;
    // Version 8 has no such word, so has_own stays 0 and the cursor does not move.
    if (version == kMetadataVersion && (!ar.Read(has_own) || has_own > 1)) {
        return false;
    }
    if (has_own != 0) {
        // Starts from the info just read so that members outside the block match it. The second
        // block then replaces the rest, and it must describe the same program and hardware stage.
        out.own_info = std::make_shared<Shader::Info>(read);
        if (!ReadInfoBlock(ar, *out.own_info, out.own_walker_code) ||
            out.own_info->pgm_hash != read.pgm_hash ||
            out.own_info->hw_stage != read.hw_stage) {
            return false;
        }
    }
    // Exactly the checksum may be left. More or fewer bytes mean that the fields were not laid out
    // as this reader took them.
    if (!ar.Read(out.spirv_hash) || ar.Remaining() != 8) {
        return false;
    }
    info = std::move(read);
    out.fetch_shader = out.spec.fetch_shader_data;
    return true;
}

uint64_t HashSpirv(std::span<const uint32_t> words) {
    return XXH3_64bits(words.data(), words.size_bytes());
}

// The header tests come before the hash, so a short or foreign blob is refused without hashing it.
// A bound of 0 cannot belong to a module, because SPIR-V ids start at 1.
bool SpirvMatches(std::span<const uint32_t> words, uint64_t expected_hash) {
    // Magic, version, generator, bound, schema: a module is at least its header.
    if (words.size() < 5 || words[0] != kSpirvMagic || words[3] == 0) {
        return false;
    }
    return HashSpirv(words) == expected_hash;
}

} // namespace Vulkan
