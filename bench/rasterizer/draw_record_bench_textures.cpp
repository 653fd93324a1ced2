// Texture binding of a changing texture set per draw, as a game frame binds it: four pixel
// programs, each draw two of 64 textures ((d, d + 1) mod 64) and two samplers, so consecutive
// draws differ. A draw's cost is the texture binder (over a double of the texture cache that
// answers at once) and the kept descriptor sets' lookup of the draw's writes. `moved`:
// 0: the textures stay where they are; after the first frame the texture-set memo and the kept
//    sets hit on every draw.
// 1: every frame is a command buffer of its own that binds the 64 textures at new addresses (a
//    game that streams its textures or rewrites its T#s): each set's first draw in a frame
//    misses both, its later draws in the frame hit.
// 2: every draw binds its two textures at addresses no draw used before: every draw takes the
//    binder's full path and builds a set.
// Beside them the same draws' Vulkan descriptor calls on the lavapipe device (one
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

enum Moves : int64_t { kNever = 0, kEveryFrame = 1, kEveryDraw = 2 };

// Texture i of placement p: each placement puts all 64 at fresh addresses, which the texture
// double maps onto the same 64 images with views of their own.
Vulkan::Tsharp SetTexture(uint32_t i, uint64_t p) {
    return BenchTextures::InstantTexture(static_cast<uint32_t>(i + p * kSetTextures), 0x400,
                                         kTextureSide);
}

void BM_TextureSetChangingPerDraw(benchmark::State& state) {
    const int64_t moves = state.range(0);
    Vulkan::TextureBinder binder;
    Vulkan::KeptDescriptorSets kept;
    BenchTextures::InstantTextureOps<kSetTextures> ops{0x400, true};
    std::vector<Vulkan::Tsharp> tsharps(kSetTextures);
    std::vector<uint64_t> keys(kSetTextures);
    const auto place = [&](uint64_t frame) {
        for (uint32_t i = 0; i < kSetTextures; ++i) {
            tsharps[i] = SetTexture(i, frame);
            keys[i] = Vulkan::TsharpImageKey(tsharps[i], {});
        }
    };
    place(0);
    const std::array<Vulkan::TextureResource, kTextures> resources{};
    const std::array<uint8_t, kTextures> compare{};
    const std::array<std::array<uint32_t, 4>, kTextures> ssharps{{{1, 0, 0, 0}, {2, 0, 0, 0}}};
    std::array<int, kPrograms> programs{};
    const auto draw = [&](uint32_t d, uint64_t tick) {
        const uint32_t t = d % kSetTextures;
        if (moves == kEveryDraw) {
            // Placements past the first frame's, wrapping long after the memos forgot them.
            const uint64_t p = 1 + (tick * kDrawsPerPass + d) % (1u << 20);
            for (const uint32_t i : {t, (t + 1) % kSetTextures}) {
                tsharps[i] = SetTexture(i, p);
                keys[i] = Vulkan::TsharpImageKey(tsharps[i], {});
            }
        }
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
            // As the pipelines do: a set the GPU is done with (a frame behind) is filled again.
            vk::DescriptorSet set = kept.Reuse(1, tick - 1);
            if (!set) {
                set = vk::DescriptorSet{reinterpret_cast<VkDescriptorSet>(uint64_t{d} + 1)};
            }
            kept.Keep(set);
        }
    };
    // One frame first: without moves, the memos and the kept sets then hold every set the later
    // frames bind.
    uint64_t frame = 1;
    for (uint32_t d = 0; d < kDrawsPerPass; ++d) {
        draw(d, frame);
    }
    const uint64_t hits_before = binder.SetMemo().Stats().hits;
    const uint64_t found_before = kept.Counts().found;
    for (auto _ : state) {
        if (moves != kNever) {
            ++frame;
        }
        if (moves == kEveryFrame) {
            place(frame);
        }
        for (uint32_t d = 0; d < kDrawsPerPass; ++d) {
            draw(d, frame);
        }
    }
    const double draws = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["per_draw"] =
        benchmark::Counter(draws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // What the row times: the share of draws the memo and the kept sets answered.
    state.counters["memo_hit"] =
        static_cast<double>(binder.SetMemo().Stats().hits - hits_before) / draws;
    state.counters["kept_found"] = static_cast<double>(kept.Counts().found - found_before) / draws;
}
BENCHMARK(BM_TextureSetChangingPerDraw)
    ->ArgName("moved")
    ->Arg(kNever)
    ->Arg(kEveryFrame)
    ->Arg(kEveryDraw)
    ->Unit(benchmark::kMicrosecond);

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
