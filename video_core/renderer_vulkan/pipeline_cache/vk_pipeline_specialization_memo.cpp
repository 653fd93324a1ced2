#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization_memo.h"

#include <algorithm>
#include <span>

#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace Vulkan {

namespace {

template <typename W>
bool SameSpan(const W& saved, std::span<const uint32_t> now) {
    return saved.size() == now.size() && std::equal(now.begin(), now.end(), saved.begin());
}

} // namespace

void SpecializationMemo::Read(const Shader::Info& info, StageWords& out) {
    out.code_address = info.pgm_base;
    out.user_data.assign(info.user_data.begin(), info.user_data.end());
    out.flat_buffer.assign(info.flat_buffer.begin(), info.flat_buffer.end());
    const Shader::StageRegisterSnapshot* snapshot = Shader::FindStageSnapshot(info);
    out.snapshot = snapshot != nullptr;
    out.snapshot_user_data.clear();
    out.snapshot_flat_buffer.clear();
    if (snapshot) {
        out.snapshot_code_address = snapshot->code_address;
        out.snapshot_user_data.assign(snapshot->user_data,
                                      snapshot->user_data + snapshot->user_data_count);
        out.snapshot_flat_buffer.assign(snapshot->flat_buffer,
                                        snapshot->flat_buffer + snapshot->flat_buffer_count);
    }
}

bool SpecializationMemo::SameWords(const Shader::Info& info) const {
    if (info.pgm_base != words.code_address || !SameSpan(words.user_data, info.user_data) ||
        !SameSpan(words.flat_buffer, info.flat_buffer)) {
        return false;
    }
    const Shader::StageRegisterSnapshot* snapshot = Shader::FindStageSnapshot(info);
    if ((snapshot != nullptr) != words.snapshot) {
        return false;
    }
    return !snapshot ||
           (snapshot->code_address == words.snapshot_code_address &&
            SameSpan(words.snapshot_user_data,
                     {snapshot->user_data, snapshot->user_data_count}) &&
            SameSpan(words.snapshot_flat_buffer,
                     {snapshot->flat_buffer, snapshot->flat_buffer_count}));
}

std::optional<size_t> SpecializationMemo::Find(const Shader::Info& info,
                                               const Shader::RuntimeInfo& runtime_info,
                                               const Shader::Backend::Bindings& start,
                                               uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation ||
        start.unified != first.unified || start.buffer != first.buffer ||
        start.user_data != first.user_data || !Shader::SameRuntimeInfo(runtime_info, runtime) ||
        !SameWords(info) || !Shader::SameFetchShaderWords(info, fetch)) {
        return std::nullopt;
    }
    return permutation;
}

std::optional<size_t> SpecializationMemo::FindSameWords(const Shader::Info& info,
                                                        uint64_t modules_generation) const {
    if (!valid || info_of != &info || generation != modules_generation || !SameWords(info) ||
        !Shader::SameFetchShaderWords(info, fetch)) {
        return std::nullopt;
    }
    return permutation;
}

void SpecializationMemo::Store(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                               const Shader::Backend::Bindings& start,
                               uint64_t modules_generation, size_t found) {
    Shader::CaptureFetchShaderWords(info, fetch);
    valid = fetch.usable;
    info_of = &info;
    runtime = runtime_info;
    first = start;
    generation = modules_generation;
    permutation = found;
    Read(info, words);
}

} // namespace Vulkan
