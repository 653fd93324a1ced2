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
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"
#include "video_core/texture_cache/image.h"

namespace DrawRecordBench {
namespace {

constexpr uint32_t kSetTextures = 64;
constexpr uint32_t kPrograms = 4;

Vulkan::Tsharp SetTexture(uint32_t i) {
    const uint64_t address = 0x100000 + uint64_t{i} * 0x400;
    return {static_cast<uint32_t>(address >> 8), 10u << 20, 15 | 15u << 14,
            (4 | 5 << 3 | 6 << 6 | 7 << 9) | 9u << 28, 0, 0, 0, 0};
}

struct SetImage {
    uint32_t bind_state = 0;
    uint32_t usage = 0;
    VideoCore::ImageInfo info;
    uint64_t tick = 0;
    uint32_t linked = Vulkan::kNoImageId;
    uint64_t linked_generation = 0;
};

class AtOnceOps final : public Vulkan::TextureBindOps {
public:
    std::array<SetImage, kSetTextures> images{};
    Vulkan::TextureImageState Image(uint32_t id) override {
        SetImage& i = images[id];
        return {&i.bind_state, &i.usage, &i.info, &i.tick, &i.linked, &i.linked_generation};
    }
    uint64_t Generation() override { return 1; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        return static_cast<uint32_t>((request.info.guest_address - 0x100000) / 0x400);
    }
    bool AliasUsable(uint32_t, uint64_t) override { return false; }
    void Touch(uint32_t) override {}
    vk::ImageView FindTexture(uint32_t id, VideoCore::ImageRequest&, VideoCore::BindingViewCache*,
                              bool) override {
        return vk::ImageView{reinterpret_cast<VkImageView>(uint64_t{0x1000} + id)};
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
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& s, bool, float) override {
        return vk::Sampler{reinterpret_cast<VkSampler>(uint64_t{0x900} + s[0])};
    }
    uint64_t SamplerEpoch() override { return 0; }
    uint64_t CacheTick() override { return 1; }
    void TouchSamplers(std::span<const Vulkan::SamplerUse>) override {}
    bool CaptureActive() override { return false; }
    void RecordTexture(const VideoCore::ImageInfo&, bool) override {}
    uint64_t DisabledMask() override { return 0; }
    bool FeedbackLoopSupported() override { return true; }
};

void BM_TextureSetChangingPerDraw(benchmark::State& state) {
    Vulkan::TextureBinder binder;
    Vulkan::KeptDescriptorSets kept;
    AtOnceOps ops;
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
