/*
 * Forwards program lookups and binary-information searches to installed functions, and without one
 * returns an empty result after a single error line. Each function pointer is atomic, so it can be
 * swapped while other threads call through it.
 */
#include "video_core/renderer_vulkan/pending_program_lookup.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Vulkan {

namespace {

std::atomic<ProgramLookup> program_lookup{nullptr};
std::atomic<BinaryInfoSearch> binary_info_search{nullptr};
std::atomic<bool> said_lookup{false};
std::atomic<bool> said_search{false};

} // namespace

void SetPendingProgramLookup(ProgramLookup lookup) {
    program_lookup.store(lookup);
}

void SetPendingBinaryInfoSearch(BinaryInfoSearch search) {
    binary_info_search.store(search);
}

StageLookupResult PendingGetProgram(GraphicsKeyContext& context, Shader::HwStage hw,
                                    uint32_t slot, const Shader::ShaderParams& params,
                                    Shader::Backend::Bindings& bindings) {
    // Loaded once into a local, so a reset to null from another thread cannot fall between the
    // test and the call.
    if (const ProgramLookup lookup = program_lookup.load()) {
        return lookup(context, hw, slot, params, bindings);
    }
    if (!said_lookup.exchange(true)) {
        LOG_ERROR("Render.Vulkan", "pipeline cache: the per-stage program lookup is not built "
                                   "yet; every stage is unavailable");
    }
    // The default result has a null info, and the bindings are left as the caller passed them.
    return {};
}

std::optional<BinaryInfo> PendingSearchBinaryInfo(uint64_t code_address) {
    if (const BinaryInfoSearch search = binary_info_search.load()) {
        return search(code_address);
    }
    if (!said_search.exchange(true)) {
        LOG_ERROR("Render.Vulkan", "pipeline cache: the binary-information search is not built "
                                   "yet; programs have no length or hash");
    }
    return std::nullopt;
}

} // namespace Vulkan
