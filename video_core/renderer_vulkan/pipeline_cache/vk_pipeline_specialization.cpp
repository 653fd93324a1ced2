/*
 * Decodes the resource descriptors a shader uses into the few properties its translation depends
 * on, so that one translated permutation can serve many descriptors. The decoder functions feed
 * both the StageSpecialization constructor and the flat fact list of ReadSpecializationFacts,
 * which keeps the two in agreement. PlanSpecializationFactWords names the source words and bits
 * behind those facts, so a change in other bits can be ignored. Comparison of two specialisations
 * then decides whether a permutation fits. Resources are numbered buffers first, then images, then
 * FMASKs, and the constructor and the comparison both count on that order.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

#include <algorithm>
#include <cstring>

#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"

namespace Shader {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::RemapNumberFormat;
using Vulkan::PipelineRegs::Bits;

namespace {

// Folds two packed formats into their counterparts of reversed order, so both spellings give the
// same format bits. The difference in component order is carried by the selects, which
// BufferDstSelect arranges from the original format.
DataFormat RemapData(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    default:
        return format;
    }
}

// The two image-only cases are settled before the general remap. sRGB on BC4, BC5 or BC6 becomes
// Unorm, as these block formats have no sRGB form.
NumberFormat RemapImageNumber(NumberFormat number, DataFormat data) {
    if (number == NumberFormat::Ubnorm) {
        return NumberFormat::Unorm;
    }
    if (number == NumberFormat::Srgb &&
        (data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 ||
         data == DataFormat::FormatBc6)) {
        return NumberFormat::Unorm;
    }
    return RemapNumberFormat(number, data);
}

// The four 3-bit selects of a V# (dword 3 bits 0-11) as one byte each, arranged for the packing
// of the format as the shader's buffer lowering arranges them.
uint32_t BufferDstSelect(uint32_t word3, DataFormat data) {
    AmdGpu::ComponentSelects s;
    // Select c sits at bit 3 * c. A low part of 0xFAC gives 4, 5, 6 and 7 for the four components.
    for (uint32_t c = 0; c < 4; ++c) {
        s[c] = static_cast<AmdGpu::ComponentSelect>(Bits(word3, 3 * c, 3));
    }
    return AmdGpu::PackSelects(AmdGpu::ArrangeSelectsForFormat(data, s));
}

// The result fits in two bits, which is what ReadFacts leaves for it. Number formats other than
// Uint and Sint share class 0.
uint32_t NumClass(NumberFormat number) {
    return number == NumberFormat::Uint ? 2 : number == NumberFormat::Sint ? 1 : 0;
}

// The FMASK's T# begins at its location in the user data.
std::optional<std::array<uint32_t, 8>> FMaskSharp(uint16_t location, const Info& info) {
    // Widening to 64 bits keeps the sum from wrapping. With 16 words of user data, location 8 just
    // fits and location 9 gives no descriptor.
    if (uint64_t{location} + 8 > info.user_data.size()) {
        return std::nullopt;
    }
    std::array<uint32_t, 8> sharp;
    std::memcpy(sharp.data(), info.user_data.data() + location, sizeof(sharp));
    return sharp;
}

// Each resource's entry from its descriptor; false when the descriptor is absent (the entry
// then stays as given). The specialisation and its facts both take their entries from here.
bool VsAttribOf(const std::array<uint32_t, 4>& sharp, VsAttribSpecialization& entry) {
    // Dword 2 is the record count; a V# without records counts as absent.
    if (sharp[2] == 0) {
        return false;
    }
    const auto data = static_cast<DataFormat>(Bits(sharp[3], 15, 4));
    const auto number = static_cast<NumberFormat>(Bits(sharp[3], 12, 3));
    entry.num_class = static_cast<uint8_t>(NumClass(RemapNumberFormat(number, data)));
    entry.dst_select = BufferDstSelect(sharp[3], data);
    return true;
}

// Packs the facts into one word: stride in bits 0 to 13, formatted in 14, swizzle enable in 15,
// data format from 16, number format from 22, index stride in 26 and 27, element size in 28 and
// 29. A formatted buffer of stride 16 without swizzle has 0x4010 in its low half.
// BufferSpecialization's comparison relies on these positions.
bool BufferOf(const BufferBinding& buffer, const std::array<uint32_t, 4>& sharp,
              BufferSpecialization& entry) {
    if (sharp[2] == 0) {
        return false;
    }
    entry.bits = Bits(sharp[1], 16, 14) | uint32_t{buffer.is_formatted != 0} << 14 |
                 Bits(sharp[1], 31, 1) << 15;
    if (buffer.is_formatted) {
        const auto data = static_cast<DataFormat>(Bits(sharp[3], 15, 4));
        const auto number = static_cast<NumberFormat>(Bits(sharp[3], 12, 3));
        // The stored number format is the remapped one, while the conversion is derived from the
        // descriptor's own, so the shader can still make up for the difference.
        entry.bits |= static_cast<uint32_t>(RemapData(data)) << 16 |
                      static_cast<uint32_t>(RemapNumberFormat(number, data)) << 22;
        entry.dst_select = BufferDstSelect(sharp[3], data);
        entry.num_conversion = AmdGpu::MapNumberConversion(number, data);
    }
    // Tests the bits set above, so this has to come after them. Without swizzling the two fields
    // stay 0, and descriptors that differ just there give the same entry.
    if (entry.swizzle_enable()) {
        entry.bits |= Bits(sharp[3], 21, 2) << 26 | Bits(sharp[3], 19, 2) << 28;
    }
    return true;
}

bool ImageOf(const ImageBinding& image, const std::array<uint32_t, 8>& sharp,
             bool guest_msaa_off, ImageSpecialization& entry) {
    // The address spans dword 0 and the low 8 bits of dword 1, so a zero dword 0 alone does not
    // mean absent.
    if (sharp[0] == 0 && Bits(sharp[1], 0, 8) == 0) {
        return false;
    }
    const uint32_t type = Bits(sharp[3], 28, 4);
    uint32_t view = type;
    // With guest multisampling off, type 15 becomes 13 for an array binding and 9 otherwise, and
    // type 14 becomes 9.
    if (guest_msaa_off && (type == 14 || type == 15)) {
        view = image.is_array && type == 15 ? 13 : 9;
    }
    // Type 11 turns into view 13 whether or not the binding is an array, so it must be caught
    // before the next branch would reduce 13 to 9. For other non-array bindings 12 becomes 8, 13
    // becomes 9 and 15 becomes 14: a type 13 image bound without is_array is viewed as 9.
    if (view == 11) {
        view = 13;
    } else if (!image.is_array) {
        view = view == 12 ? 8 : view == 13 ? 9 : view == 15 ? 14 : view;
    }
    const auto data = static_cast<DataFormat>(Bits(sharp[1], 20, 6));
    const auto number = static_cast<NumberFormat>(Bits(sharp[1], 26, 4));
    const NumberFormat remapped = RemapImageNumber(number, data);
    entry.view_type = view;
    entry.is_integer = remapped == NumberFormat::Uint || remapped == NumberFormat::Sint;
    entry.is_storage = image.is_written;
    entry.is_cube = type == 11;
    // Judged by the descriptor's own number format, not the remapped one, and left clear for a
    // written image.
    entry.is_srgb = !image.is_written && number == NumberFormat::Srgb;
    // For an image that is just read the selects stay at their default, so descriptors that differ
    // in them give the same entry. kImageSelectBits is planned under the same condition.
    if (image.is_written) {
        entry.dst_select = BufferDstSelect(sharp[3], DataFormat::FormatInvalid);
    }
    entry.num_conversion = AmdGpu::MapNumberConversion(number, data);
    // Last level minus base level plus one: base 2 and last 5 give 4. Without a mip mode the count
    // is 1 whatever the descriptor says, so its levels make no extra permutations.
    entry.mip_count =
        image.mip_mode != 0 ? Bits(sharp[3], 16, 4) - Bits(sharp[3], 12, 4) + 1 : 1;
    return true;
}

// Width and height are kept as the raw 14-bit fields. An empty optional means that the location
// did not fit in the user data, and it counts as absent.
bool FMaskOf(const std::optional<std::array<uint32_t, 8>>& sharp, FMaskSpecialization& entry) {
    if (!sharp || ((*sharp)[0] == 0 && Bits((*sharp)[1], 0, 8) == 0)) {
        return false;
    }
    entry.width = Bits((*sharp)[2], 0, 14);
    entry.height = Bits((*sharp)[2], 14, 14);
    return true;
}

// Moves bit 15 to bit 0 and bit 20 to bit 1: a dword 0 of 0x108000 gives 3. An absent S# and one
// with both bits clear both give 0.
uint8_t SamplerOf(const std::array<uint32_t, 4>& sharp) {
    const bool present = (sharp[0] | sharp[1] | sharp[2] | sharp[3]) != 0;
    return present ? static_cast<uint8_t>(Bits(sharp[0], 15, 1) | Bits(sharp[0], 20, 1) << 1)
                   : 0;
}

// The bits the decoders above read, with the readers' own tests (GetBufferSharp: dword 3 bits
// 30-31; GetImageSharp: the type and, for depth, the data format). A bit read there and not
// listed here would let the memos answer for other facts: keep the two together.
// VsAttribOf: presence (record count), selects, number and data format (dword 3 bits 0-18).
constexpr uint32_t kAttribFormatBits = 0x7FFFF;
// BufferOf: presence (record count); stride and swizzle enable (dword 1 bits 16-29 and 31);
// index stride and element size (dword 3 bits 19-22); selects and formats when formatted.
constexpr uint32_t kBufferWord1Bits = 0xBFFF0000;
// Bits 19 to 22 are listed even though BufferOf uses them under swizzle alone. A surplus bit costs
// a needless decode, whereas a missing one would hide a change.
constexpr uint32_t kBufferWord3Bits = 0xC0780000;
constexpr uint32_t kBufferFormatBits = 0x7FFFF;
// ImageOf: presence (dword 0 and dword 1 bits 0-7, the address); data and number format
// (dword 1 bits 20-29); type (dword 3 bits 28-31); levels (bits 12-19) under a mip mode;
// selects (bits 0-11) of a written image.
constexpr uint32_t kImageAddressHighBits = 0xFF;
constexpr uint32_t kImageFormatBits = 0x3FF00000;
constexpr uint32_t kImageTypeBits = 0xF0000000;
constexpr uint32_t kImageLevelBits = 0xFF000;
constexpr uint32_t kImageSelectBits = 0xFFF;
// FMaskOf: presence (dword 0, dword 1 bits 0-7); width and height (dword 2 bits 0-27).
constexpr uint32_t kFMaskSizeBits = 0x0FFFFFFF;
// SamplerOf: unnormalised and degamma (dword 0 bits 15 and 20; both clear when the S# is absent).
constexpr uint32_t kSamplerBits = 1u << 15 | 1u << 20;
constexpr uint32_t kAllBits = ~0u;

// What matters in one source word. Bits in mask count by their exact value; bits in nonzero count
// just by whether they are all zero. A record count going from 5 to 900 changes no fact, but going
// from 5 to 0 does.
struct WordBits {
    uint32_t mask = 0;
    uint32_t nonzero = 0;
};

} // namespace

// The low 16 bits hold the formatted and swizzle flags, so once they agree, testing the flags of
// this side speaks for both. Format and swizzle fields are then compared only where the flag gives
// them a meaning.
bool BufferSpecialization::operator==(const BufferSpecialization& other) const {
    if ((bits & 0xFFFFu) != (other.bits & 0xFFFFu)) {
        return false;
    }
    if (formatted() && (Bits(bits, 16, 10) != Bits(other.bits, 16, 10) ||
                        dst_select != other.dst_select || num_conversion != other.num_conversion)) {
        return false;
    }
    return !swizzle_enable() || Bits(bits, 26, 4) == Bits(other.bits, 26, 4);
}

// Keeps a pointer to info_, which must therefore outlive the uses of that pointer. Lists get an
// entry for absent descriptors too, so that an index in a list stays the index in the info.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& profile, Backend::Bindings start_,
                                         bool guest_msaa_off)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    fetch_shader_data = ParseFetchShader(info_);
    if (info_.sw_stage == SwStage::Vertex && fetch_shader_data) {
        for (const FetchAttribute& attribute : fetch_shader_data->attributes) {
            // Added before the descriptor is decoded, so entry i keeps belonging to attribute i
            // even when its V# is absent.
            VsAttribSpecialization& entry = vs_attribs.emplace_back();
            if (!VsAttribOf(GetSharp(attribute, info_), entry)) {
                continue; // absent descriptor
            }
            // Index 0 leaves the default divisor. Index 1 takes step_rate_0, 2 takes step_rate_1,
            // and others step once per instance.
            if (attribute.index_vgpr != 0) {
                entry.divisor = attribute.index_vgpr == 1   ? runtime_info.vs_info.step_rate_0
                                : attribute.index_vgpr == 2 ? runtime_info.vs_info.step_rate_1
                                                               : 1;
            }
        }
    }
    uint32_t binding = 0;
    // The number advances for absent resources as well, which ties a bit to a position. With two
    // buffers, image 1 is bit 2 + 1 = 3, present or not, and operator== looks for it there.
    const auto take = [this, &binding](bool present) {
        if (present) {
            bitset.set(binding); // throws past 127
        }
        ++binding;
    };
    for (const BufferBinding& buffer : info_.buffers) {
        take(BufferOf(buffer, GetBufferSharp(buffer, info_), buffers.emplace_back()));
    }
    for (const ImageBinding& image : info_.images) {
        take(ImageOf(image, GetImageSharp(image, info_), guest_msaa_off, images.emplace_back()));
    }
    for (const uint16_t location : info_.fmask_locations) {
        take(FMaskOf(FMaskSharp(location, info_), fmasks.emplace_back()));
    }
    for (const SamplerBinding& sampler : info_.samplers) {
        // Samplers take no bit in the set, so an absent one shows merely as 0.
        samplers.push_back(SamplerOf(GetSamplerSharp(sampler, info_)));
    }
    (void)profile;
}

// Compares the common fields, then the logical stage's bytes, then the hardware stage's part in
// the way its stage needs.
bool SameRuntimeInfo(const RuntimeInfo& a, const RuntimeInfo& b) {
    if (a.sw_stage != b.sw_stage || a.hw_stage != b.hw_stage ||
        a.program_resources.raw != b.program_resources.raw) {
        return false;
    }
    if (std::memcmp(a.sw_bytes.data(), b.sw_bytes.data(), a.sw_bytes.size()) != 0) {
        return false;
    }
    switch (a.hw_stage) {
    // A hull stage is settled by the fields and bytes compared above; its hardware part is left
    // out.
    case HwStage::Hull:
        return true;
    case HwStage::Pixel: {
        // Colour formats compare in their format fields only (the low 18 bits).
        PixelRuntimeInfo x = a.fs_info;
        // Copies, because the masking below must not alter the stored infos. Values of 0x40005 and
        // 0x5 in record_lo both become 5 and match.
        PixelRuntimeInfo y = b.fs_info;
        for (uint32_t i = 0; i < x.color_buffers.size(); ++i) {
            x.color_buffers[i].record_lo &= 0x3FFFF;
            y.color_buffers[i].record_lo &= 0x3FFFF;
        }
        return std::memcmp(&x, &y, sizeof(x)) == 0;
    }
    default:
        return std::memcmp(a.hw_bytes.data(), b.hw_bytes.data(), a.hw_bytes.size()) == 0;
    }
}

// Not symmetric: the present resources of other decide what is compared, and a null info on this
// side alone makes the result false. Callers must therefore keep the two operands in their places.
bool StageSpecialization::operator==(const StageSpecialization& other) const {
    if (!info) {
        return false;
    }
    if (vs_attribs.size() != other.vs_attribs.size() ||
        !std::equal(vs_attribs.begin(), vs_attribs.end(), other.vs_attribs.begin())) {
        return false;
    }
    if (!SameRuntimeInfo(runtime_info, other.runtime_info)) {
        return false;
    }
    if (fetch_shader_data.has_value() != other.fetch_shader_data.has_value()) {
        return false;
    }
    if (fetch_shader_data) {
        const auto& x = fetch_shader_data->attributes;
        const auto& y = other.fetch_shader_data->attributes;
        if (x.size() != y.size()) {
            return false;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            // The instruction offset and the two format fields of an attribute are not compared,
            // nor are the fetch shader's size and offset registers, so a difference in those alone
            // still matches.
            if (x[i].semantic != y[i].semantic || x[i].dest_vgpr != y[i].dest_vgpr ||
                x[i].num_elements != y[i].num_elements || x[i].sgpr_base != y[i].sgpr_base ||
                x[i].dword_offset != y[i].dword_offset || x[i].index_vgpr != y[i].index_vgpr) {
                return false;
            }
        }
    }
    if (fmasks.size() != other.fmasks.size() ||
        !std::equal(fmasks.begin(), fmasks.end(), other.fmasks.begin())) {
        return false;
    }
    // With no buffer, image or FMASK present on either side, the starting binding numbers and the
    // samplers do not take part.
    if (bitset.none() && other.bitset.none()) {
        return true;
    }
    if (start.unified != other.start.unified || start.buffer != other.start.buffer ||
        start.user_data != other.start.user_data) {
        return false;
    }
    // A resource absent in other puts no demand on this side. One present there must exist here at
    // the same index with an equal entry.
    for (size_t i = 0; i < other.buffers.size(); ++i) {
        if (other.bitset.test(i) && (i >= buffers.size() || !(buffers[i] == other.buffers[i]))) {
            return false;
        }
    }
    for (size_t j = 0; j < other.images.size(); ++j) {
        if (other.bitset.test(other.buffers.size() + j) &&
            (j >= images.size() || !(images[j] == other.images[j]))) {
            return false;
        }
    }
    return samplers.size() == other.samplers.size() &&
           std::equal(samplers.begin(), samplers.end(), other.samplers.begin());
}

namespace {

// Writes the facts as plain words in a fixed order: 2 per vertex attribute, 4 per buffer, 5 per
// image, 3 per FMASK and 1 per sampler. Three attributes, two buffers, one image and one sampler
// give 6 + 8 + 5 + 1 = 20 words. The length depends on the info and attributes, not on the
// descriptors, so lists for the same shader compare word by word. Step-rate divisors are missing
// here because they come from the runtime information.
template <typename AttributeSharp>
void ReadFacts(const Info& info, std::span<const FetchAttribute> attributes,
               AttributeSharp&& attribute_sharp, bool guest_msaa_off, SpecializationFacts& out) {
    out.clear();
    if (info.sw_stage == SwStage::Vertex) {
        for (size_t i = 0; i < attributes.size(); ++i) {
            // A fresh entry for each descriptor, so an absent one yields the defaults and not what
            // the previous one left behind.
            VsAttribSpecialization entry;
            const bool present = VsAttribOf(attribute_sharp(i), entry);
            // Presence is bit 0 and the class bits 1 and 2: a present Uint attribute gives 1 | 2
            // << 1 = 5.
            out.push_back(uint32_t{present} | uint32_t{entry.num_class} << 1);
            out.push_back(entry.dst_select);
        }
    }
    for (const BufferBinding& buffer : info.buffers) {
        BufferSpecialization entry;
        const bool present = BufferOf(buffer, GetBufferSharp(buffer, info), entry);
        out.insert(out.end(), {uint32_t{present}, entry.bits, entry.dst_select,
                               entry.num_conversion});
    }
    for (const ImageBinding& image : info.images) {
        ImageSpecialization entry;
        const bool present = ImageOf(image, GetImageSharp(image, info), guest_msaa_off, entry);
        out.insert(out.end(),
                   {uint32_t{present} | uint32_t{entry.is_integer} << 1 |
                        uint32_t{entry.is_storage} << 2 | uint32_t{entry.is_cube} << 3 |
                        uint32_t{entry.is_srgb} << 4,
                    entry.view_type, entry.dst_select, entry.num_conversion, entry.mip_count});
    }
    for (const uint16_t location : info.fmask_locations) {
        FMaskSpecialization entry;
        const bool present = FMaskOf(FMaskSharp(location, info), entry);
        out.insert(out.end(), {uint32_t{present}, entry.width, entry.height});
    }
    for (const SamplerBinding& sampler : info.samplers) {
        out.push_back(SamplerOf(GetSamplerSharp(sampler, info)));
    }
}

} // namespace

// Resolves the attributes' V#s through the info at the time of the call.
void ReadSpecializationFacts(const Info& info, std::span<const FetchAttribute> attributes,
                             bool guest_msaa_off, SpecializationFacts& out) {
    ReadFacts(
        info, attributes, [&](size_t i) { return GetSharp(attributes[i], info); },
        guest_msaa_off, out);
}

// For a caller that already holds the attributes' V#s, in attribute order. An attribute past the
// end of the span is decoded from kNullBufferSharp.
void ReadSpecializationFacts(const Info& info, std::span<const FetchAttribute> attributes,
                             std::span<const std::array<uint32_t, 4>> fetched_sharps,
                             bool guest_msaa_off, SpecializationFacts& out) {
    ReadFacts(
        info, attributes,
        [&](size_t i) { return i < fetched_sharps.size() ? fetched_sharps[i] : kNullBufferSharp; },
        guest_msaa_off, out);
}

// Must list at least the bits that ReadFacts would use for the same info and attributes, so a
// change to a decoder or to ReadFacts belongs here too. The plan depends on the bindings, not on
// descriptor contents.
void PlanSpecializationFactWords(const Info& info, std::span<const FetchAttribute> attributes,
                                 FactWordPlan& out) {
    using Source = FactWord::Source;
    out.words.clear();
    out.flat_words = 0;
    out.user_words = 0;
    out.fetched = 0;
    const auto add = [&out](Source source, uint32_t offset, WordBits bits) {
        if (bits.mask != 0 || bits.nonzero != 0) {
            out.words.push_back({source, static_cast<uint16_t>(offset), bits.mask, bits.nonzero});
        }
    };
    if (info.sw_stage == SwStage::Vertex) {
        out.fetched = static_cast<uint32_t>(attributes.size());
        for (uint32_t i = 0; i < out.fetched; ++i) {
            // Attribute i owns four consecutive words, so attribute 3 is watched at words 14 and
            // 15. Dwords 0 and 1 hold nothing VsAttribOf reads.
            add(Source::Fetched, 4 * i + 2, {0, kAllBits});
            add(Source::Fetched, 4 * i + 3, {kAttribFormatBits, 0});
        }
    }
    // A descriptor of literal dwords and flat-buffer words: one with an unresolved location
    // reads as absent whatever the words hold; otherwise every flat word must be in the buffer
    // for it to resolve, and those with fact bits are listed. Literal dwords never change.
    const auto assembled = [&](const auto& binding, uint32_t dwords,
                               const std::array<WordBits, 8>& bits) {
        // This pass runs to the end before anything is added, so an unresolved descriptor leaves
        // neither words nor a size demand in the plan.
        for (uint32_t i = 0; i < dwords; ++i) {
            if (binding.sharp_locations[i] == kNoSharpLocation) {
                return;
            }
        }
        for (uint32_t i = 0; i < dwords; ++i) {
            if (((binding.location_mask >> i) & 1) == 0) {
                continue;
            }
            const uint32_t location = binding.sharp_locations[i];
            // Raised even for a dword without fact bits, since the descriptor resolves only if its
            // flat words exist. Location 20 demands at least 21 words.
            out.flat_words = std::max(out.flat_words, location + 1);
            add(Source::Flat, location, bits[i]);
        }
    };
    for (const BufferBinding& buffer : info.buffers) {
        const uint32_t word3 = kBufferWord3Bits | (buffer.is_formatted ? kBufferFormatBits : 0);
        assembled(buffer, 4, {{{}, {kBufferWord1Bits, 0}, {0, kAllBits}, {word3, 0}}});
    }
    for (const ImageBinding& image : info.images) {
        // Level and select bits join under the same conditions under which ImageOf reads them, so
        // images without a mip mode are not disturbed by a level change.
        const uint32_t word3 = kImageTypeBits | (image.mip_mode != 0 ? kImageLevelBits : 0) |
                               (image.is_written ? kImageSelectBits : 0);
        // A short descriptor has 4 dwords to locate. The dwords with fact bits are 0, 1 and 3, so
        // both forms share one table.
        assembled(image, image.is_r128 ? 4 : 8,
                  {{{0, kAllBits}, {kImageFormatBits, kImageAddressHighBits}, {}, {word3, 0}}});
    }
    for (const uint16_t location : info.fmask_locations) {
        // Matches the bounds test in FMaskSharp: location 4 needs 12 words of user data, and with
        // fewer the FMASK reads as absent.
        out.user_words = std::max(out.user_words, uint32_t{location} + 8);
        add(Source::UserData, location, {0, kAllBits});
        add(Source::UserData, location + 1u, {0, kImageAddressHighBits});
        add(Source::UserData, location + 2u, {kFMaskSizeBits, 0});
    }
    // Only dword 0's two flags are facts: an absent S# has them clear too.
    for (const SamplerBinding& sampler : info.samplers) {
        assembled(sampler, 4, {{{kSamplerBits, 0}, {}, {}, {}}});
    }
}

} // namespace Shader
