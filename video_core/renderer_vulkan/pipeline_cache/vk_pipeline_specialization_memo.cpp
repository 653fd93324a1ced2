#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"

#include <algorithm>

#include "shader_recompiler/info.h"

namespace Vulkan {

namespace {

// Facts are read on every draw that asks: one list per thread, grown once.
Shader::SpecializationFacts& ScratchFacts() {
    thread_local Shader::SpecializationFacts scratch;
    return scratch;
}

} // namespace

bool SpecializationMemo::SameFacts(const Shader::Info& info) const {
    if (info.pgm_base != code_address || !Shader::SameFetchShaderCode(info, fetch)) {
        return false;
    }
    Shader::SpecializationFacts& now = ScratchFacts();
    Shader::ReadSpecializationFacts(
        info, {fetch.attributes.data(), fetch.attributes.size()}, msaa_off, now);
    return now.size() == facts.size() && std::equal(now.begin(), now.end(), facts.begin());
}

std::optional<size_t> SpecializationMemo::Find(const Shader::Info& info,
                                               const Shader::RuntimeInfo& runtime_info,
                                               const Shader::Backend::Bindings& start,
                                               uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation ||
        start.unified != first.unified || start.buffer != first.buffer ||
        start.user_data != first.user_data || !Shader::SameRuntimeInfo(runtime_info, runtime) ||
        !SameFacts(info)) {
        return std::nullopt;
    }
    return permutation;
}

std::optional<size_t> SpecializationMemo::FindSameFacts(const Shader::Info& info,
                                                        uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation || !SameFacts(info)) {
        return std::nullopt;
    }
    return permutation;
}

void SpecializationMemo::Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation, bool guest_msaa_off, size_t found) {
    Shader::CaptureFetchShaderWords(info, fetch);
    valid = fetch.usable;
    msaa_off = guest_msaa_off;
    info_of = &info;
    runtime = runtime_info;
    first = start;
    generation = modules_generation;
    permutation = found;
    code_address = info.pgm_base;
    Shader::ReadSpecializationFacts(info, {fetch.attributes.data(), fetch.attributes.size()},
                                    msaa_off, facts);
}

} // namespace Vulkan
