// The per-bind work of the image descriptions: sizing a descriptor's mip chain,
// and the barrier bookkeeping of a transition. Peers in the same run: copying the
// eight descriptor words (the floor of any per-bind work), and a naive barrier
// list that makes one barrier per subresource for every request.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/texture_words.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"

namespace {

const AmdGpu::ImageResource kTiled =
    TestWords::Texture{
        .data = 10, .width = 1024, .height = 1024, .pitch = 1024, .last_level = 10, .tile = 14}
        .Words();

void BM_DescriptionOfTiledMipChain(benchmark::State& state) {
    for (auto _ : state) {
        const VideoCore::ImageInfo info(kTiled, {});
        benchmark::DoNotOptimize(info.guest_size);
    }
}
BENCHMARK(BM_DescriptionOfTiledMipChain);

void BM_PeerCopyDescriptorWords(benchmark::State& state) {
    AmdGpu::ImageResource copy{};
    for (auto _ : state) {
        std::memcpy(copy.raw.data(), kTiled.raw.data(), sizeof(copy.raw));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PeerCopyDescriptorWords);

// Alternating read and write of the whole 11-level image, then a mip alone.
void BM_BarrierBookkeeping(benchmark::State& state) {
    VideoCore::BackingImage backing;
    std::vector<vk::ImageMemoryBarrier2> barriers;
    barriers.reserve(64);
    uint32_t i = 0;
    for (auto _ : state) {
        barriers.clear();
        const bool write = (++i & 1) != 0;
        VideoCore::AppendBarriers(
            backing, 11, 1, vk::ImageAspectFlagBits::eColor, barriers,
            write ? vk::ImageLayout::eTransferDstOptimal : vk::ImageLayout::eShaderReadOnlyOptimal,
            write ? VK_ACCESS_2_TRANSFER_WRITE_BIT : VK_ACCESS_2_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            (i & 7) == 0 ? std::optional<VideoCore::SubresourceRange>({3, 0, 1, 1}) : std::nullopt);
        benchmark::DoNotOptimize(barriers.data());
    }
}
BENCHMARK(BM_BarrierBookkeeping);

void BM_PeerBarrierPerSubresource(benchmark::State& state) {
    std::vector<vk::ImageMemoryBarrier2> barriers;
    barriers.reserve(64);
    uint32_t i = 0;
    for (auto _ : state) {
        barriers.clear();
        const bool write = (++i & 1) != 0;
        for (uint32_t mip = 0; mip < 11; ++mip) {
            barriers.push_back(vk::ImageMemoryBarrier2{
                .dstAccessMask =
                    write ? vk::AccessFlagBits2::eTransferWrite : vk::AccessFlagBits2::eShaderRead,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, mip, 1, 0, 1}});
        }
        benchmark::DoNotOptimize(barriers.data());
    }
}
BENCHMARK(BM_PeerBarrierPerSubresource);

} // namespace
