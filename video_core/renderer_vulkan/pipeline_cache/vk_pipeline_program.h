#pragma once
// A guest shader program and its permutations, and the stage hash that identifies one
// permutation in pipeline keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan {

struct AsyncShaderCompilation;

// The identity of permutation `permutation` of the program with binary-info hash `hash`.
constexpr uint64_t StageHash(uint64_t hash, uint64_t permutation) {
    return hash ^ (permutation + 0x9E3779B9ull + (hash << 12) + (hash >> 4));
}

struct ProgramModule {
    vk::ShaderModule module{};
    Shader::StageSpecialization spec;
    // The permutation's own record when its translation reads other user data or resources
    // than the program's first one (a draw binds by the record its module was made with).
    std::shared_ptr<Shader::Info> own_info;
};

// Whether `later`, a later permutation's translation, binds other user data or resources than
// `first`, the program's record.
bool NeedsOwnRecord(const Shader::Info& first, const Shader::Info& later);

// One guest shader: its recompiler record and its permutations. Owned by the pipeline cache,
// which destroys the modules.
struct Program {
    Program(Shader::HwStage hw, Shader::SwStage sw, const Shader::ShaderParams& params)
        : info{hw, sw, params} {}

    // Grows the list so that `index` exists (new slots hold no module) and stores the pair.
    void InsertModule(vk::ShaderModule module, Shader::StageSpecialization spec, size_t index,
                      std::shared_ptr<Shader::Info> own_info = nullptr);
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
    // The GPU thread points `info` at every draw's registers; what the draw-preparation workers
    // read of a program sits on lines of its own.
    alignas(64) boost::container::small_vector<ProgramModule, 8> modules;
    std::unique_ptr<Shader::Info> published_info;
    uint8_t failed = 0;
    boost::container::small_vector<Shader::StageSpecialization, 1> failed_specs;
    uint64_t last_match = 0;
    mutable std::atomic<bool> binding_overflow_said{false};
    // Compilations of this program on the workers, oldest first.
    boost::container::small_vector<std::shared_ptr<AsyncShaderCompilation>, 2> pending;
    // The workers failed the first permutation: the GPU thread compiles it, guarded.
    bool gpu_thread_only = false;
    // Later permutations the workers failed, for the GPU thread to compile, guarded.
    boost::container::small_vector<Shader::StageSpecialization, 1> gpu_thread_specs;
    // The frame a draw first found the first permutation compiling; all ones while unset.
    uint64_t wait_start_frame = ~uint64_t{0};
    // Grows with every module inserted: a memo of an older list is not used.
    uint64_t modules_generation = 0;
    // The GPU thread's last specialisations of this program (the GPU thread's only).
    alignas(64) SpecializationMemos specialization_memo;
};

} // namespace Vulkan
