#pragma once
// The specialisation of a compiled stage: the runtime state and resource properties that change
// the generated code. Equal specialisations share a permutation of a program.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

struct VsAttribSpecialization {
    uint32_t divisor = 0;     // 0 per vertex
    uint8_t num_class = 0;    // 2 unsigned integer, 1 signed integer, 0 float
    uint32_t dst_select = 0;  // four one-byte selects
    bool operator==(const VsAttribSpecialization&) const = default;
};

struct BufferSpecialization {
    // Stride 0-13, formatted 14, swizzle enable 15, data format 16-21, number format 22-25,
    // index stride 26-27, element size 28-29.
    uint32_t bits = 0;
    uint32_t dst_select = 0;
    uint32_t num_conversion = 0;

    uint32_t stride() const { return bits & 0x3FFF; }
    bool formatted() const { return (bits >> 14) & 1; }
    bool swizzle_enable() const { return (bits >> 15) & 1; }
    bool operator==(const BufferSpecialization& other) const;
};

struct ImageSpecialization {
    uint32_t view_type = 0; // T# type after the view rules
    uint8_t is_integer = 0;
    uint8_t is_storage = 0;
    uint8_t is_cube = 0;
    uint8_t is_srgb = 0;
    uint32_t dst_select = 0;
    uint32_t num_conversion = 0;
    uint32_t mip_count = 0;
    bool operator==(const ImageSpecialization&) const = default;
};

struct FMaskSpecialization {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const FMaskSpecialization&) const = default;
};

struct StageSpecialization {
    static constexpr size_t kMaxBindings = 128;

    const Info* info = nullptr;
    RuntimeInfo runtime_info;
    std::bitset<kMaxBindings> bitset;
    std::optional<ParsedFetchShader> fetch_shader_data;
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<uint8_t, 16> samplers; // bit 0 unnormalised, 1 degamma
    Backend::Bindings start{};

    StageSpecialization() = default;
    // Throws std::out_of_range past 128 resource bindings. `guest_msaa_off` is the device
    // layer's no-multisampling decision.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start, bool guest_msaa_off);

    // `*this` is the stored specialisation, `other` the new one.
    bool operator==(const StageSpecialization& other) const;
};

// Runtime informations equal for the purpose of a permutation.
bool SameRuntimeInfo(const RuntimeInfo& a, const RuntimeInfo& b);

// What a stage's specialisation reads of the descriptors its user data holds or points to, in
// binding order: for each fetch attribute (of `attributes`, the stage's fetch-shader parse),
// buffer, image, FMASK and sampler, whether it is present and the fields of its entry (formats,
// types, strides, selects, sizes), never an address. One program's equal facts, with equal
// runtime information, fetch-shader parse and start bindings, make equal specialisations.
using SpecializationFacts = boost::container::small_vector<uint32_t, 64>;
void ReadSpecializationFacts(const Info& info, std::span<const FetchAttribute> attributes,
                             bool guest_msaa_off, SpecializationFacts& out);
// The same from the attributes' V#s as read already (one for each attribute of a vertex stage).
void ReadSpecializationFacts(const Info& info, std::span<const FetchAttribute> attributes,
                             std::span<const std::array<uint32_t, 4>> fetched_sharps,
                             bool guest_msaa_off, SpecializationFacts& out);

// One descriptor word the facts are read from, and the bits of it they depend on: those of
// `mask` as they are, those of `nonzero` only by whether any is set (a descriptor's presence
// is a nonzero address or record count). Two sets of words that agree on both for every listed
// word read as equal facts; the converse does not hold (two encodings may decode alike).
struct FactWord {
    enum class Source : uint8_t {
        Flat,     // the flat buffer's word `offset`, as the descriptor readers see it
        UserData, // the Info's user-data word `offset`, 0 past its end
        Fetched,  // dword `offset % 4` of fetch attribute `offset / 4`'s V# (GetSharp)
    };
    Source source = Source::Flat;
    uint16_t offset = 0;
    uint32_t mask = 0;
    uint32_t nonzero = 0;
};
struct FactWordPlan {
    boost::container::small_vector<FactWord, 32> words;
    // The readers take the listed words only while the flat buffer and the user data hold at
    // least this many words (a shorter stale buffer reads descriptors as absent; so does an
    // FMASK past the user data).
    uint32_t flat_words = 0;
    uint32_t user_words = 0;
    // Fetch attributes whose V#s are read.
    uint32_t fetched = 0;
};
// The words ReadSpecializationFacts reads for `info` and `attributes`, whatever the descriptors
// hold; the same for every draw of the program.
void PlanSpecializationFactWords(const Info& info, std::span<const FetchAttribute> attributes,
                                 FactWordPlan& out);

} // namespace Shader
