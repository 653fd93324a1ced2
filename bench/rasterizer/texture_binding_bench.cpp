// Texture binding's memos beside what they save, in the same run: a texture-view memo hit
// (peer: building the image and view description from the T#), and a stage of 8 unchanged
// textures bound through the texture-set memo (peer: the per-image path with remembered
// images). The texture cache is a double that answers at once, so the figures are binding's own.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/texture_cache/image.h"

namespace {

constexpr uint32_t kStageImages = 8;

Vulkan::Tsharp BenchTexture(uint32_t i) {
    const uint64_t address = 0x100000 + uint64_t{i} * 0x40000;
    return {static_cast<uint32_t>(address >> 8), 10u << 20, 255 | 255u << 14,
            (4 | 5 << 3 | 6 << 6 | 7 << 9) | 9u << 28, 0, 0, 0, 0};
}

struct BenchImage {
    uint32_t bind_state = 0;
    uint32_t usage = 0;
    VideoCore::ImageInfo info;
    uint64_t tick = 0;
    uint32_t linked = Vulkan::kNoImageId;
    uint64_t linked_generation = 0;
};

class InstantOps final : public Vulkan::TextureBindOps {
public:
    std::array<BenchImage, kStageImages> images{};
    Vulkan::TextureImageState Image(uint32_t id) override {
        BenchImage& i = images[id];
        return {&i.bind_state, &i.usage, &i.info, &i.tick, &i.linked, &i.linked_generation};
    }
    uint64_t Generation() override { return 1; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        return static_cast<uint32_t>((request.info.guest_address - 0x100000) / 0x40000);
    }
    bool AliasUsable(uint32_t, uint64_t) override { return false; }
    void Touch(uint32_t) override {}
    vk::ImageView FindTexture(uint32_t, VideoCore::ImageRequest&, VideoCore::BindingViewCache*,
                              bool) override {
        return {};
    }
    bool Transition(uint32_t, vk::ImageLayout, uint64_t, uint64_t,
                    std::optional<VideoCore::SubresourceRange>) override {
        return false;
    }
    vk::ImageLayout CurrentLayout(uint32_t) override {
        return vk::ImageLayout::eShaderReadOnlyOptimal;
    }
    const void* Backing(uint32_t id) override { return &images[id]; }
    bool IsImagePrepared(uint32_t) override { return true; }
    uint64_t Tick() override { return 1; }
    vk::Sampler GetSampler(const std::array<uint32_t, 4>&, bool, float) override { return {}; }
    uint64_t SamplerEpoch() override { return 0; }
    uint64_t CacheTick() override { return 1; }
    void TouchSamplers(std::span<const Vulkan::SamplerUse>) override {}
    bool CaptureActive() override { return false; }
    void RecordTexture(const VideoCore::ImageInfo&, bool) override {}
    uint64_t DisabledMask() override { return 0; }
    bool FeedbackLoopSupported() override { return true; }
};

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
    InstantOps ops;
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
        for (BenchImage& image : ops.images) {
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
