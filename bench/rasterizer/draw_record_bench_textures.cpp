// Texture binding of a changing texture set per draw, as a game frame binds it: four pixel
// programs, each draw two of 64 textures ((d, d + 1) mod 64) and two samplers, so consecutive
// draws differ. A draw's cost is the texture binder (the texture-set memo hitting, over a double
// of the texture cache that answers at once) and the kept descriptor sets' lookup of the draw's
// writes; beside it the same draws' Vulkan descriptor calls on the lavapipe device (one
// vkCmdPushDescriptorSetKHR of the two textures and two samplers a draw).
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "draw_record_bench_common.h"
#include "draw_record_bench_peer.h"
#include "instant_texture_ops.h"
#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

namespace DrawRecordBench {
namespace {

constexpr uint32_t kSetTextures = 64;
constexpr uint32_t kPrograms = 4;

Vulkan::Tsharp SetTexture(uint32_t i) {
    return BenchTextures::InstantTexture(i, 0x400, kTextureSide);
}

void BM_TextureSetChangingPerDraw(benchmark::State& state) {
    Vulkan::TextureBinder binder;
    Vulkan::KeptDescriptorSets kept;
    BenchTextures::InstantTextureOps<kSetTextures> ops{0x400, true};
    std::vector<Vulkan::Tsharp> tsharps;
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < kSetTextures; ++i) {
        tsharps.push_back(SetTexture(i));
        keys.push_back(Vulkan::TsharpImageKey(tsharps.back(), {}));
    }
    const std::array<Vulkan::TextureResource, kTextures> resources{};
    const std::array<uint8_t, kTextures> compare{};
    const std::array<std::array<uint32_t, 4>, kTextures> ssharps{{{1, 0, 0, 0}, {2, 0, 0, 0}}};
    std::array<int, kPrograms> programs{};
    const auto draw = [&](uint32_t d, uint64_t tick) {
        const uint32_t t = d % kSetTextures;
        const std::array<Vulkan::Tsharp, kTextures> draw_tsharps{
            tsharps[t], tsharps[(t + 1) % kSetTextures]};
        const std::array<uint64_t, kTextures> draw_keys{keys[t], keys[(t + 1) % kSetTextures]};
        const Vulkan::StageTextures stage{&programs[(d / 25) % kPrograms], resources,
                                          draw_tsharps, draw_keys, compare, ssharps};
        Vulkan::TextureBindLists lists;
        uint32_t binding = 0;
        ops.images[t].bind_state = 0;
        ops.images[(t + 1) % kSetTextures].bind_state = 0;
        binder.BindTextures(stage, ops, binding, lists, false);
        std::array<vk::WriteDescriptorSet, 2 * kTextures> writes{};
        for (size_t i = 0; i < lists.writes.size() && i < writes.size(); ++i) {
            const Vulkan::TextureDescriptorWrite& w = lists.writes[i];
            writes[i] = {.dstBinding = w.binding,
                         .descriptorCount = w.count,
                         .descriptorType = w.type,
                         .pImageInfo = &lists.infos[w.first_info]};
        }
        if (!kept.Find(tick, 1, writes)) {
            kept.Keep(vk::DescriptorSet{reinterpret_cast<VkDescriptorSet>(uint64_t{d} + 1)});
        }
    };
    // One frame first: the memos and the kept sets hold every set the later frames bind.
    for (uint32_t d = 0; d < kDrawsPerPass; ++d) {
        draw(d, 1);
    }
    for (auto _ : state) {
        for (uint32_t d = 0; d < kDrawsPerPass; ++d) {
            draw(d, 1);
        }
    }
    state.counters["per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDrawsPerPass,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextureSetChangingPerDraw)->Unit(benchmark::kMicrosecond);

void BM_PeerTexturePushPerDraw(benchmark::State& state) {
    PeerScene scene;
    // The first fill, outside the timing: lavapipe then holds the memory of a whole pass.
    scene.Begin();
    for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
        scene.RecordTexturePush();
    }
    scene.EndAndReset();
    for (auto _ : state) {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            scene.RecordTexturePush();
        }
        scene.EndAndReset();
    }
    state.counters["per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDrawsPerPass,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PeerTexturePushPerDraw)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace DrawRecordBench
