/*
 * Counts Vulkan commands by replacing the default dispatcher's vkCmd pointers with wrappers that
 * add to a counter and then forward the call. Constructing a census zeroes the counters and
 * installs the wrappers; destroying it puts the saved pointers back. The counters and saved
 * pointers belong to the process, not to the object. In between, the counts can be read without
 * disturbing them, while the census started from the environment prints and clears them at regular
 * draw intervals.
 */
#include "video_core/renderer_vulkan/scheduler/vk_command_census.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <vulkan/vulkan.hpp>

namespace Vulkan {

namespace {

// The one list behind the indexes, the printed names and the hooks, so all three stay in the same
// order. Each entry must fit both vkCmd and PFN_vkCmd as a prefix; a command not listed here is
// not counted.
#define CENSUS_COMMANDS(X)                                                                         \
    X(BindPipeline) X(Draw) X(DrawIndexed) X(DrawIndirect) X(DrawIndexedIndirect)                  \
    X(SetVertexInputEXT) X(BindVertexBuffers) X(BindVertexBuffers2) X(BindIndexBuffer)             \
    X(PushDescriptorSetKHR) X(PushConstants) X(BindDescriptorSets) X(BeginRendering)               \
    X(EndRendering) X(PipelineBarrier) X(PipelineBarrier2) X(SetViewportWithCount)                 \
    X(SetScissorWithCount) X(SetViewport) X(SetScissor) X(SetCullMode) X(SetFrontFace)             \
    X(SetDepthCompareOp) X(SetStencilOp) X(SetDepthBias) X(SetBlendConstants) X(SetLineWidth)      \
    X(SetColorWriteMaskEXT) X(SetDepthTestEnable) X(SetDepthWriteEnable)                           \
    X(SetStencilTestEnable) X(SetDepthBiasEnable) X(SetPrimitiveRestartEnable)                     \
    X(SetRasterizerDiscardEnable) X(SetDepthBoundsTestEnable) X(SetDepthBounds)                    \
    X(SetStencilCompareMask) X(SetStencilWriteMask) X(SetStencilReference)                         \
    X(SetAttachmentFeedbackLoopEnableEXT) X(WriteTimestamp2) X(CopyBuffer) X(CopyBufferToImage)    \
    X(CopyImageToBuffer) X(CopyImage) X(BlitImage) X(UpdateBuffer) X(FillBuffer) X(Dispatch)      \
    X(ClearColorImage) X(ClearDepthStencilImage)

// Draw is the second entry, so kDraw is 1 and kNames[1] is "Draw"; kCount ends up as the length of
// the list.
enum Index : size_t {
#define CENSUS_INDEX(name) k##name,
    CENSUS_COMMANDS(CENSUS_INDEX)
#undef CENSUS_INDEX
        kCount
};

constexpr const char* kNames[] = {
#define CENSUS_NAME(name) #name,
    CENSUS_COMMANDS(CENSUS_NAME)
#undef CENSUS_NAME
};

std::array<std::atomic<uint64_t>, kCount> counts{};
std::atomic<uint64_t> pushed_bytes{0};
// The run-long census prints every kCensusPrintDraws draws.
std::atomic<bool> printing{false};
// Advances only while printing is on.
std::atomic<uint64_t> draws_since_print{0};

void PrintAndRestart() {
    std::string text;
    std::array<uint64_t, kCount> taken{};
    for (size_t i = 0; i < kCount; ++i) {
        // Reads and clears in one step, so a command counted by another thread meanwhile goes into
        // this report or the next and is not lost.
        taken[i] = counts[i].exchange(0, std::memory_order_relaxed);
    }
    const uint64_t bytes = pushed_bytes.exchange(0, std::memory_order_relaxed);
    uint64_t total = 0;
    for (size_t i = 0; i < kCount; ++i) {
        if (taken[i] != 0) {
            text += fmt::format(" {} {:.3f}", kNames[i],
                                static_cast<double>(taken[i]) / kCensusPrintDraws);
        }
        total += taken[i];
    }
    std::printf("Command census: %.3f commands per draw over %llu draws (%.1f pushed bytes per "
                "draw):%s\n",
                static_cast<double>(total) / kCensusPrintDraws,
                static_cast<unsigned long long>(kCensusPrintDraws),
                static_cast<double>(bytes) / kCensusPrintDraws, text.c_str());
    std::fflush(stdout);
}

// The index is part of the type because commands can share a signature: SetDepthTestEnable and
// SetStencilTestEnable would otherwise share one saved pointer and one counter.
template <typename Fn, size_t I>
struct Counted;
template <typename... Args, size_t I>
struct Counted<void (*)(Args...), I> {
    static inline void (*original)(Args...) = nullptr;
    static void Call(Args... args) {
        counts[I].fetch_add(1, std::memory_order_relaxed);
        original(args...);
        // Compiled into the four draw wrappers only. An indirect call counts as one draw, however
        // many draws its buffer holds.
        if constexpr (I == kDraw || I == kDrawIndexed || I == kDrawIndirect ||
                      I == kDrawIndexedIndirect) {
            // One recorder thread replays the draws: the count crosses each multiple once.
            if (printing.load(std::memory_order_relaxed) &&
                draws_since_print.fetch_add(1, std::memory_order_relaxed) + 1 ==
                    kCensusPrintDraws) {
                draws_since_print.store(0, std::memory_order_relaxed);
                // The draw that reaches the mark was counted above, so it is part of this report.
                PrintAndRestart();
            }
        }
    }
};

// Push constants also count their bytes.
void (*original_push)(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t,
                      const void*) = nullptr;
// Forwards straight to the saved driver function; going through the generic wrapper would count
// the call twice.
void CountedPush(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                 uint32_t offset, uint32_t size, const void* values) {
    counts[kPushConstants].fetch_add(1, std::memory_order_relaxed);
    pushed_bytes.fetch_add(size, std::memory_order_relaxed);
    original_push(cmd, layout, stages, offset, size, values);
}

} // namespace

CommandCensus::CommandCensus() {
    for (std::atomic<uint64_t>& count : counts) {
        count.store(0);
    }
    pushed_bytes.store(0);
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
// A command that was not loaded stays null, so code that tests the pointer still sees it as
// absent, and its saved pointer stays null for the destructor.
#define CENSUS_HOOK(name)                                                                          \
    if (d.vkCmd##name != nullptr) {                                                                \
        Counted<PFN_vkCmd##name, k##name>::original = d.vkCmd##name;                               \
        d.vkCmd##name = &Counted<PFN_vkCmd##name, k##name>::Call;                                  \
    }
    CENSUS_COMMANDS(CENSUS_HOOK)
#undef CENSUS_HOOK
    original_push = Counted<PFN_vkCmdPushConstants, kPushConstants>::original;
    // Has to follow the hooks: they save the real function, which is copied above, and install the
    // generic wrapper that this line replaces.
    d.vkCmdPushConstants = &CountedPush;
}

CommandCensus::~CommandCensus() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
// Push constants need no case of their own, since the generic slot still holds the real function.
#define CENSUS_UNHOOK(name)                                                                        \
    if (Counted<PFN_vkCmd##name, k##name>::original != nullptr) {                                  \
        d.vkCmd##name = Counted<PFN_vkCmd##name, k##name>::original;                               \
    }
    CENSUS_COMMANDS(CENSUS_UNHOOK)
#undef CENSUS_UNHOOK
}

CommandCensus::Counts CommandCensus::Taken() {
    Counts taken;
    for (size_t i = 0; i < kCount; ++i) {
        // Commands that were not called are left out of the result.
        if (const uint64_t count = counts[i].load(); count != 0) {
            taken[kNames[i]] = count;
        }
    }
    return taken;
}

uint64_t CommandCensus::PushedBytes() {
    return pushed_bytes.load();
}

// Six pushes over four draws give " vkCmdPushConstants x1.5", with the leading space. The caller
// must pass a nonzero draw count and a valid `per_draw`, which receives the sum of all listed
// commands divided by the draws.
std::string CommandCensus::PerDrawText(uint64_t draws, double* per_draw) {
    std::string text;
    uint64_t total = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const uint64_t count = counts[i].load();
        if (count != 0) {
            text += fmt::format(" vkCmd{} x{:.3g}", kNames[i],
                                static_cast<double>(count) / static_cast<double>(draws));
        }
        total += count;
    }
    *per_draw = static_cast<double>(total) / static_cast<double>(draws);
    return text;
}

void StartCommandCensusFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* value = std::getenv("DUSKREND_COMMAND_CENSUS");
        // Unset, empty or anything starting with 0 leaves the census off. The variable is looked
        // at once, so changing it later has no effect.
        if (value == nullptr || value[0] == '0' || value[0] == '\0') {
            return;
        }
        // Lives for the rest of the process: the hooks stay in the dispatcher.
        static CommandCensus census;
        // Only this census turns printing on; one constructed elsewhere keeps its counts until
        // they are read, as no report clears them.
        printing.store(true, std::memory_order_relaxed);
    });
}

// Joins entries such as "Draw x2" with commas, in the order the container yields them.
std::string Describe(const CommandCensus::Counts& taken) {
    std::string text;
    for (const auto& [name, count] : taken) {
        text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    }
    return text.empty() ? "nothing" : text;
}

} // namespace Vulkan
