// A draw's vertex and buffer bindings against services that answer at once, each beside a peer
// in the same run: resolving four vertex streams from the pipeline (walk, sort, merge) beside
// the prepared source that a draw-preparation worker merged ahead, and binding four guest
// buffers and the user data of a stage beside filling the same descriptor records by hand.
#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace {

// Times the binding steps on the CPU alone, with no Vulkan device: ImmediateServices answers each
// cache request with a constant or simple arithmetic. Four vertex streams, packed by Sharp, reach
// ResolveVertexBuffers either through the AppendStreams callback or as the block PreparedStreams
// merges by hand, and both describe the same data. For the descriptors, BindBuffers works on a
// stage of five buffers, and a plain loop filling five records gives the floor to compare with.
// Registers, state and results are set up before each timed loop.
const VideoCore::Buffer* const kBuffer = reinterpret_cast<const VideoCore::Buffer*>(0xB0);
// Neither this handle nor the pointer above refers to a real object; the code here copies them
// into answers and records and does not look behind them.
const vk::Buffer kHandle{reinterpret_cast<VkBuffer>(0xB0)};

// The caches' answers without their work: what is measured is the binding steps' own cost.
class ImmediateServices final : public Vulkan::BindingServices {
public:
    uint64_t ClampToMapped(uint64_t, uint64_t size) override { return size; }
    Vulkan::BoundBuffer ObtainBuffer(uint64_t address, uint32_t, bool, bool) override {
        // The low 20 bits of the address become the offset, so neighbouring requests stay apart:
        // 0x200000 gives 0 and 0x200000 + 12000 gives 12000.
        return {kBuffer, kHandle, address & 0xFFFFF};
    }
    bool HasPendingBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, bool) override {
        // No access is ever reported as pending, which leaves the cost of hazards out of the
        // figures.
        return false;
    }
    void TrackBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, uint64_t,
                           uint64_t) override {}
    void InvalidateMemoryFromGPU(uint64_t, uint64_t) override {}
    void EndImageDrawUse(uint32_t) override {}
    Vulkan::BoundBuffer StreamBytes(const void*, uint64_t, uint64_t) override {
        return {kBuffer, kHandle, 0x100};
    }
    Vulkan::OwnedBuffer GetOwnedBuffer(Vulkan::OwnedBufferKind) override {
        return {kBuffer, kHandle, 0x10000};
    }
    bool IsMapped(uint64_t, uint64_t) override { return true; }
    bool ReadGuest(uint64_t, void*, uint64_t) override { return false; }
    uint32_t CaptureState() override { return 0; }
    void CaptureBuffer(uint64_t, uint32_t, uint64_t, const void*, uint64_t) override {}
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info&) override {
        // The descriptor comes straight from the binding, so nothing has to be looked up in the
        // user data.
        return binding.sharp_dwords;
    }
    void SetBufferWriteTag(uint64_t) override {}
};

// Packs the base into the low 48 bits and the stride above them, so the base must stay below 2^48.
// Sharp(0x200000, 12, 1000) starts with the words 0x00200000, 0x000C0000 and 1000. The stride is
// widened before the shift, as shifting a 32-bit value by 48 is undefined.
std::array<uint32_t, 4> Sharp(uint64_t base, uint32_t stride, uint32_t records) {
    const uint64_t word0 = base | (uint64_t{stride} << 48);
    return {static_cast<uint32_t>(word0), static_cast<uint32_t>(word0 >> 32), records,
            (4u << 15) | (7u << 12)};
}

// Positions and normals touching, texture coordinates and colours elsewhere.
const std::array<std::array<uint32_t, 4>, 4> kStreams{
    Sharp(0x200000, 12, 1000), Sharp(0x200000 + 12000, 12, 1000), Sharp(0x400000, 8, 1000),
    Sharp(0x300000, 4, 1000)};

// Matches the append callback of VertexPipelineInputs and ignores its first three arguments. The
// three lists grow in step, so index i is the location, the binding and the position of the
// descriptor all at once.
void AppendStreams(const void*, uint32_t, uint32_t,
                   Vulkan::VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                   Vulkan::VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                   Vulkan::VertexList<Vulkan::VertexSharp>& sharps) {
    for (uint32_t i = 0; i < kStreams.size(); ++i) {
        vk::VertexInputAttributeDescription2EXT attribute{};
        attribute.location = i;
        attribute.binding = i;
        attributes.push_back(attribute);
        vk::VertexInputBindingDescription2EXT binding{};
        binding.binding = i;
        // Read back from the packed words, so the stride has a single source in kStreams.
        binding.stride = Vulkan::ReadVertexSharp(kStreams[i]).stride;
        bindings.push_back(binding);
        sharps.push_back(kStreams[i]);
    }
}

// Attributes, bindings and descriptors come from AppendStreams, the ranges are written out by
// hand. A change to kStreams therefore has to be repeated in the ranges and their indices.
Vulkan::PreparedVertexInputs PreparedStreams() {
    Vulkan::PreparedVertexInputs block;
    block.valid = true;
    block.count = 4;
    Vulkan::VertexList<vk::VertexInputAttributeDescription2EXT> attributes;
    Vulkan::VertexList<vk::VertexInputBindingDescription2EXT> bindings;
    Vulkan::VertexList<Vulkan::VertexSharp> sharps;
    AppendStreams(nullptr, 1, 1, attributes, bindings, sharps);
    for (uint32_t i = 0; i < 4; ++i) {
        block.attributes[i] = attributes[i];
        block.bindings[i] = bindings[i];
        block.sharps[i] = sharps[i];
    }
    // The first two streams touch, 12 * 1000 bytes each, and merge into one range of 24000 bytes.
    // The ranges are sorted by address, which puts the fourth stream at 0x300000 ahead of the
    // third at 0x400000.
    block.ranges[0] = {0x200000, 0x200000 + 24000};
    block.ranges[1] = {0x300000, 0x300000 + 4000};
    block.ranges[2] = {0x400000, 0x400000 + 8000};
    block.range_count = 3;
    // Maps each stream to its range: streams 0 and 1 share range 0, stream 2 uses range 2 and
    // stream 3 uses range 1.
    block.range_index = {0, 0, 2, 1};
    return block;
}

// The block is built in both cases, so the two rows differ just in whether the resolver receives
// it or a null pointer. One VertexState serves all iterations, and what the resolver stores there
// carries over to the next.
void ResolveVertices(benchmark::State& bench, bool prepared) {
    ImmediateServices services;
    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    auto state = std::make_unique<Vulkan::VertexState>();
    const Vulkan::PreparedVertexInputs block = PreparedStreams();
    const Vulkan::VertexPipelineInputs inputs{
        .dynamic = true, .attribute_count = 4, .append = &AppendStreams, .context = nullptr};
    const Vulkan::VertexResolveContext context{.regs = regs.get(), .device_dynamic = true};
    bool barrier = false;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(Vulkan::ResolveVertexBuffers(
            *state, inputs, prepared ? &block : nullptr, context, services, barrier));
        benchmark::ClobberMemory();
    }
}

void BM_ResolveFourStreamsFromPipeline(benchmark::State& bench) {
    ResolveVertices(bench, false);
}
BENCHMARK(BM_ResolveFourStreamsFromPipeline);

void BM_ResolveFourStreamsPrepared(benchmark::State& bench) {
    ResolveVertices(bench, true);
}
BENCHMARK(BM_ResolveFourStreamsPrepared);

// The flattened user data comes first, then four guest buffers 0x1000 apart, each 16 * 64 = 1024
// bytes long, the range the peer writes too.
Shader::Info StageWithBuffers() {
    Shader::Info stage;
    stage.pgm_hash = 0x1234;
    stage.buffers.emplace_back().buffer_kind = Shader::BufferKind::FlatUserData;
    for (uint32_t i = 0; i < 4; ++i) {
        // The reference is used only until the next emplace_back, which may move the elements.
        Shader::BufferBinding& b = stage.buffers.emplace_back();
        b.buffer_kind = Shader::BufferKind::Guest;
        b.sharp_dwords = Sharp(0x500000 + i * 0x1000, 16, 64);
    }
    return stage;
}

void BM_BindStageBuffers(benchmark::State& bench) {
    ImmediateServices services;
    const Shader::Info stage = StageWithBuffers();
    const std::array<uint32_t, 16> user_data{};
    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    const Vulkan::BufferBindingRegs binding_regs{.regs = regs.get()};
    auto draw = std::make_unique<Vulkan::DrawBindings>();
    std::array<vk::WriteDescriptorSet, 8> writes{};
    Shader::PushData push{};
    for (auto _ : bench) {
        // The counts live in the reused DrawBindings, so they go back to zero here; otherwise each
        // iteration would continue from the one before.
        draw->buffer_info_count = 0;
        draw->access_count = 0;
        Shader::Backend::Bindings bindings{};
        // Restarts at the first of the eight slots, of which the stage's five buffers need five.
        uint32_t write_index = 0;
        benchmark::DoNotOptimize(Vulkan::BindBuffers(stage, {.flat_user_data = user_data},
                                                     binding_regs, 64, services, *draw, bindings,
                                                     push, writes, write_index));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BindStageBuffers);

// Peer: the same five descriptor records written by hand from ready values.
void BM_FillFiveDescriptorsByHand(benchmark::State& bench) {
    std::array<vk::DescriptorBufferInfo, 5> infos{};
    std::array<vk::WriteDescriptorSet, 8> writes{};
    uint64_t base = 0x500000;
    for (auto _ : bench) {
        // Makes the compiler treat the base as unknown, so it cannot work out the offsets ahead of
        // the loop.
        benchmark::DoNotOptimize(base);
        for (uint32_t i = 0; i < 5; ++i) {
            infos[i].buffer = kHandle;
            // Keeps the low 20 bits, as ObtainBuffer does, and rounds down to a multiple of 64: i
            // = 3 gives 0x3000.
            infos[i].offset = (base + i * 0x1000) & 0xFFFC0;
            infos[i].range = 1024;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = vk::DescriptorType::eStorageBuffer;
            writes[i].pBufferInfo = &infos[i];
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FillFiveDescriptorsByHand);

} // namespace
