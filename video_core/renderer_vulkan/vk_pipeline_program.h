#pragma once
// A guest shader program and its permutations, the binary information that names it, and the
// stage hash that identifies one permutation in pipeline keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "video_core/renderer_vulkan/vk_pipeline_specialization.h"

namespace Vulkan {

// What the binary-information record behind a program's code says about it.
struct BinaryInfo {
    uint32_t length_words = 0; // third word, bits 10-31
    uint64_t hash = 0;         // the u64 at byte 16
};

inline constexpr uint32_t kBinaryInfoLeadWord = 0xBEEB03FF;
inline constexpr uint32_t kBinaryInfoScanWords = 16384; // 64 KiB
inline constexpr uint32_t kBinaryInfoBytes = 24;

// The word offset of the record in `readable`, which starts at the program's first word and
// ends where readable memory ends; a record must lie whole inside it. Nothing when neither the
// lead word's offset nor a scan of the first 64 KiB finds the tag.
std::optional<uint32_t> LocateBinaryInfo(std::span<const uint32_t> readable);

// The binary information of the program at a guest address, reading only mapped guest memory.
// Nothing for address 0 (an absent stage), or, with one error line, when the program is not
// mapped or the code range its record gives runs past mapped memory. Stops with "Shader binary
// info not found." when the scan of the mapped words finds no tag.
std::optional<BinaryInfo> SearchBinaryInfo(uint64_t code_address);

// The identity of permutation `permutation` of the program with binary-info hash `hash`.
constexpr uint64_t StageHash(uint64_t hash, uint64_t permutation) {
    return hash ^ (permutation + 0x9E3779B9ull + (hash << 12) + (hash >> 4));
}

struct ProgramModule {
    vk::ShaderModule module{};
    Shader::StageSpecialization spec;
};

// One guest shader: its recompiler record and its permutations. Owned by the pipeline cache,
// which destroys the modules.
struct Program {
    Program(Shader::HwStage hw, Shader::SwStage sw, const Shader::ShaderParams& params)
        : info{hw, sw, params} {}

    // Grows the list so that `index` exists (new slots hold no module) and stores the pair.
    void InsertModule(vk::ShaderModule module, Shader::StageSpecialization spec, size_t index);
    // The first index from the list's end upward; nothing is compiled ahead yet.
    size_t NextPermutationIndex() const { return modules.size(); }
    // The index of the first permutation equal to `spec`, checking the last match first.
    std::optional<size_t> FindPermutation(const Shader::StageSpecialization& spec);
    // The same without remembering the match, for readers holding the shared lock.
    std::optional<size_t> FindPermutationReadOnly(const Shader::StageSpecialization& spec) const;
    bool IsFailedSpec(const Shader::StageSpecialization& spec) const;
    // A fresh copy of `info` for the draw-preparation workers.
    void Publish() { published_info = std::make_unique<Shader::Info>(info); }

    Shader::Info info;
    boost::container::small_vector<ProgramModule, 8> modules;
    std::unique_ptr<Shader::Info> published_info;
    uint8_t failed = 0;
    boost::container::small_vector<Shader::StageSpecialization, 1> failed_specs;
    uint64_t last_match = 0;
    mutable std::atomic<bool> binding_overflow_said{false};
};

} // namespace Vulkan
