// The copy-shader replacement's own cost per dispatch against services and a recorder that
// answer at once: reading 256 copy commands from guest memory, grouping them and building the
// built-in shader's regions, beside its peer in the same run, turning the same commands into
// Vulkan copy records with a plain loop (the least any replacement must do).
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"

namespace {

constexpr uint64_t kCommands = 0x10000;
constexpr uint32_t kCount = 256;
const VideoCore::Buffer* const kBuffer = reinterpret_cast<const VideoCore::Buffer*>(0xB0);
const vk::Buffer kHandle{reinterpret_cast<VkBuffer>(0xB0)};

class ImmediateServices final : public Vulkan::BindingServices {
public:
    std::vector<uint32_t> commands;

    uint64_t ClampToMapped(uint64_t, uint64_t size) override { return size; }
    Vulkan::BoundBuffer ObtainBuffer(uint64_t address, uint32_t, bool, bool) override {
        return {kBuffer, kHandle, address & 0xFFFFF};
    }
    bool HasPendingBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, bool) override {
        return false;
    }
    void TrackBufferAccess(const VideoCore::Buffer*, uint64_t, uint64_t, uint64_t,
                           uint64_t) override {}
    void InvalidateMemoryFromGPU(uint64_t, uint64_t) override {}
    void EndImageDrawUse(uint32_t) override {}
    Vulkan::BoundBuffer StreamBytes(const void* data, uint64_t size, uint64_t) override {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(size);
        return {kBuffer, kHandle, 0x100};
    }
    Vulkan::OwnedBuffer GetOwnedBuffer(Vulkan::OwnedBufferKind) override { return {}; }
    bool IsMapped(uint64_t, uint64_t) override { return true; }
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override {
        std::memcpy(out, reinterpret_cast<const uint8_t*>(commands.data()) + (address - kCommands),
                    size);
        return true;
    }
    uint32_t CaptureState() override { return 0; }
    void CaptureBuffer(uint64_t, uint32_t, uint64_t, const void*, uint64_t) override {}
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info&) override {
        return binding.sharp_dwords;
    }
    void SetBufferWriteTag(uint64_t) override {}
};

class CountingRecorder final : public Vulkan::CopyShaderRecorder {
public:
    uint64_t copies = 0;
    void CopyBuffer(const Vulkan::BoundBuffer&, const Vulkan::BoundBuffer&,
                    std::span<const vk::BufferCopy> list) override {
        copies += list.size();
    }
    uint64_t StorageAlignment() const override { return 64; }
    void BeforeMultiCopy() override {}
    void FlushBarriers() override {}
    void RecordMultiCopy(Vulkan::MultiCopyCommand command) override {
        copies += command.region_count;
    }
};

std::array<uint32_t, 4> Sharp(uint64_t base, uint32_t stride) {
    const uint64_t word0 = base | (uint64_t{stride} << 48);
    return {static_cast<uint32_t>(word0), static_cast<uint32_t>(word0 >> 32), 1, 0};
}

// 256 copies of 16 elements of 4 bytes, targets one after another; sources scattered over 1 MiB
// (nearly every copy a group of its own) or within 16 KiB (one group, one shader dispatch).
std::vector<uint32_t> MakeCommands(bool clustered) {
    std::vector<uint32_t> words;
    uint32_t seed = 88;
    for (uint32_t i = 0; i < kCount; ++i) {
        seed = seed * 1664525 + 1013904223;
        words.insert(words.end(), {i * 16, (seed >> 8) % (clustered ? 0xF00 : 0x3FF00), 15});
    }
    return words;
}

void BM_CopyShaderReplacement(benchmark::State& state) {
    ImmediateServices services;
    services.commands = MakeCommands(state.range(0) != 0);
    CountingRecorder recorder;
    Shader::Info info;
    info.pgm_hash = Vulkan::kCopyShaderProgramHash;
    for (const auto& [base, stride] : {std::pair{kCommands, 12u}, {uint64_t{0x1000000}, 4u},
                                       {uint64_t{0x2000000}, 4u}}) {
        Shader::BufferBinding binding;
        binding.sharp_dwords = Sharp(base, stride);
        info.buffers.push_back(binding);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Vulkan::ExecuteCopyShaderHLE(info, kCount, services, recorder, 0));
    }
    benchmark::DoNotOptimize(recorder.copies);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CopyShaderReplacement)->Arg(0)->Arg(1);

// The peer: the same commands read and turned into copy records, nothing else.
void BM_CopyCommandsToRecords(benchmark::State& state) {
    const std::vector<uint32_t> commands = MakeCommands(state.range(0) != 0);
    std::vector<vk::BufferCopy> copies;
    copies.reserve(kCount);
    std::vector<uint32_t> read(commands.size());
    for (auto _ : state) {
        std::memcpy(read.data(), commands.data(), commands.size() * 4);
        copies.clear();
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint32_t* command = &read[i * 3];
            copies.push_back({4ull * command[1], 4ull * command[0], 4ull * (command[2] + 1)});
        }
        benchmark::DoNotOptimize(copies.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CopyCommandsToRecords)->Arg(0)->Arg(1);

} // namespace
