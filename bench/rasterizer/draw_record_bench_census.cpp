#include "draw_record_bench_census.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace DrawRecordBench {

namespace {

#define DRAW_BENCH_COMMANDS(X)                                                                     \
    X(vkCmdBindPipeline) X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdSetVertexInputEXT)                \
    X(vkCmdBindVertexBuffers) X(vkCmdBindVertexBuffers2) X(vkCmdBindIndexBuffer)                   \
    X(vkCmdPushDescriptorSetKHR) X(vkCmdPushConstants) X(vkCmdBindDescriptorSets)                  \
    X(vkCmdBeginRendering) X(vkCmdEndRendering) X(vkCmdPipelineBarrier) X(vkCmdPipelineBarrier2)   \
    X(vkCmdSetViewportWithCount) X(vkCmdSetScissorWithCount) X(vkCmdSetCullMode)                   \
    X(vkCmdSetFrontFace) X(vkCmdSetDepthCompareOp) X(vkCmdSetStencilOp) X(vkCmdSetDepthBias)       \
    X(vkCmdSetBlendConstants) X(vkCmdSetLineWidth) X(vkCmdSetColorWriteMaskEXT)                    \
    X(vkCmdSetDepthTestEnable) X(vkCmdSetDepthWriteEnable) X(vkCmdSetStencilTestEnable)            \
    X(vkCmdSetDepthBiasEnable) X(vkCmdSetPrimitiveRestartEnable) X(vkCmdSetStencilCompareMask)     \
    X(vkCmdSetStencilWriteMask) X(vkCmdSetStencilReference) X(vkCmdWriteTimestamp2)                \
    X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage) X(vkCmdUpdateBuffer) X(vkCmdFillBuffer)

enum CensusIndex : size_t {
#define DRAW_BENCH_INDEX(name) kCensus_##name,
    DRAW_BENCH_COMMANDS(DRAW_BENCH_INDEX)
#undef DRAW_BENCH_INDEX
    kCensusCount
};

constexpr const char* kCensusNames[] = {
#define DRAW_BENCH_NAME(name) #name,
    DRAW_BENCH_COMMANDS(DRAW_BENCH_NAME)
#undef DRAW_BENCH_NAME
};

std::array<std::atomic<uint64_t>, kCensusCount> census_counts{};

template <typename Fn, size_t I>
struct Counted;
template <typename... Args, size_t I>
struct Counted<void (*)(Args...), I> {
    static inline void (*original)(Args...) = nullptr;
    static void Call(Args... args) {
        census_counts[I].fetch_add(1, std::memory_order_relaxed);
        original(args...);
    }
};

} // namespace

CommandCensus::CommandCensus() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
#define DRAW_BENCH_HOOK(name)                                                                      \
    if (d.name != nullptr) {                                                                       \
        Counted<PFN_##name, kCensus_##name>::original = d.name;                                    \
        d.name = &Counted<PFN_##name, kCensus_##name>::Call;                                       \
    }
    DRAW_BENCH_COMMANDS(DRAW_BENCH_HOOK)
#undef DRAW_BENCH_HOOK
    for (std::atomic<uint64_t>& count : census_counts) {
        count.store(0);
    }
}

CommandCensus::~CommandCensus() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
#define DRAW_BENCH_UNHOOK(name)                                                                    \
    if (Counted<PFN_##name, kCensus_##name>::original != nullptr) {                                \
        d.name = Counted<PFN_##name, kCensus_##name>::original;                                    \
    }
    DRAW_BENCH_COMMANDS(DRAW_BENCH_UNHOOK)
#undef DRAW_BENCH_UNHOOK
}

std::string CommandCensus::Text(uint64_t draws, double* per_draw) {
    std::string text;
    uint64_t total = 0;
    for (size_t i = 0; i < kCensusCount; ++i) {
        const uint64_t count = census_counts[i].load();
        if (count != 0) {
            text += fmt::format(" {} x{:.3g}", kCensusNames[i],
                                static_cast<double>(count) / static_cast<double>(draws));
        }
        total += count;
    }
    *per_draw = static_cast<double>(total) / static_cast<double>(draws);
    return text;
}

void SayCommandsOnce(const char* label, const std::string& text) {
    static std::set<std::string> said;
    if (said.insert(label).second) {
        std::fprintf(stderr, "%s: Vulkan commands per draw:%s\n", label, text.c_str());
    }
}

} // namespace DrawRecordBench
