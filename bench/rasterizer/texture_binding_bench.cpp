// Texture binding's memos beside what they save, in the same run: a texture-view memo hit
// (peer: building the image and view description from the T#), and a stage of 8 unchanged
// textures bound through the texture-set memo (peer: the per-image path with remembered
// images). The texture cache is a double that answers at once, so the figures are binding's own.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>

#include "instant_texture_ops.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"

namespace {

constexpr uint32_t kStageImages = 8;

constexpr uint64_t kImageStride = 0x40000;

Vulkan::Tsharp BenchTexture(uint32_t i) {
    return BenchTextures::InstantTexture(i, kImageStride, 256);
}

void BM_ViewMemoHit(benchmark::State& state) {
    Vulkan::TextureViewMemo memo;
    std::vector<Vulkan::Tsharp> tsharps;
    for (uint32_t i = 0; i < kStageImages; ++i) {
        tsharps.push_back(BenchTexture(i));
    }
    for (auto _ : state) {
        memo.BeginPass();
        for (const Vulkan::Tsharp& t : tsharps) {
            benchmark::DoNotOptimize(memo.Find(t, {}, Vulkan::TsharpImageKey(t, {}), 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * kStageImages);
}
BENCHMARK(BM_ViewMemoHit);

void BM_BuildDescriptionPeer(benchmark::State& state) {
    VideoCore::ImageRequest request;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kStageImages; ++i) {
            benchmark::DoNotOptimize(Vulkan::BuildTextureRequest(BenchTexture(i), {}, request));
        }
    }
    state.SetItemsProcessed(state.iterations() * kStageImages);
}
BENCHMARK(BM_BuildDescriptionPeer);

void BindStage(benchmark::State& state, bool prepared) {
    Vulkan::TextureBinder binder;
    BenchTextures::InstantTextureOps<kStageImages> ops{kImageStride, false};
    std::vector<Vulkan::TextureResource> resources(kStageImages);
    std::vector<Vulkan::Tsharp> tsharps;
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < kStageImages; ++i) {
        tsharps.push_back(BenchTexture(i));
        keys.push_back(Vulkan::TsharpImageKey(tsharps.back(), {}));
    }
    int identity = 0;
    const Vulkan::StageTextures stage{&identity, resources, tsharps,
                                      prepared ? std::span<const uint64_t>(keys)
                                               : std::span<const uint64_t>{},
                                      {}, {}};
    for (auto _ : state) {
        Vulkan::TextureBindLists lists;
        uint32_t binding = 0;
        for (auto& image : ops.images) {
            image.bind_state = 0;
        }
        benchmark::DoNotOptimize(binder.BindTextures(stage, ops, binding, lists, false));
        benchmark::DoNotOptimize(lists.infos.data());
    }
    state.SetItemsProcessed(state.iterations() * kStageImages);
}

void BM_BindStageSetMemo(benchmark::State& state) {
    BindStage(state, true);
}
BENCHMARK(BM_BindStageSetMemo);

void BM_BindStageRememberedPeer(benchmark::State& state) {
    BindStage(state, false);
}
BENCHMARK(BM_BindStageRememberedPeer);

} // namespace
