/*
 * Keeps a program's permutations in a list whose positions are the permutation indices used in
 * stage hashes. Lookups return the first slot that has a module and an equal specialisation.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"

#include <algorithm>

namespace Vulkan {

bool NeedsOwnRecord(const Shader::Info& first, const Shader::Info& later) {
    return first.ud_mask != later.ud_mask || first.buffers.size() != later.buffers.size() ||
           first.images.size() != later.images.size() ||
           first.samplers.size() != later.samplers.size() ||
           first.fmask_locations.size() != later.fmask_locations.size();
}

// Inserting at 3 into a list of one leaves slots 1 and 2 without a module. Growing may move the
// elements, so references into the list do not outlive this call.
void Program::InsertModule(vk::ShaderModule module, Shader::StageSpecialization spec,
                           size_t index, std::shared_ptr<Shader::Info> own_info) {
    if (modules.size() <= index) {
        modules.resize(index + 1);
    }
    modules[index] = ProgramModule{module, std::move(spec), std::move(own_info)};
    ++modules_generation;
}

std::optional<size_t> Program::FindPermutationReadOnly(
    const Shader::StageSpecialization& spec) const {
    for (size_t i = 0; i < modules.size(); ++i) {
        if (modules[i].module && modules[i].spec == spec) {
            return i;
        }
    }
    return std::nullopt;
}

// Writes `last_match`, so it needs a caller with sole use of the program; readers sharing the lock
// take the read-only form.
std::optional<size_t> Program::FindPermutation(const Shader::StageSpecialization& spec) {
    if (last_match < modules.size() && modules[last_match].module &&
        modules[last_match].spec == spec) {
        return last_match;
    }
    for (size_t i = 0; i < modules.size(); ++i) {
        if (modules[i].module && modules[i].spec == spec) {
            last_match = i;
            return i;
        }
    }
    return std::nullopt;
}

bool Program::IsFailedSpec(const Shader::StageSpecialization& spec) const {
    return std::any_of(failed_specs.begin(), failed_specs.end(),
                       [&spec](const Shader::StageSpecialization& s) { return s == spec; });
}

} // namespace Vulkan
