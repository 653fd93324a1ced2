// The hand-off between two threads as the command processor and the draw-record thread use it:
// a scene of 1000 draw packets carrying changed register blocks and stage user data, in-order
// memory writes and end-of-pipe labels between them, each executed on the pipe's own thread
// into a register mirror. Run under ThreadSanitizer as well.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/support/fake_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_gpu_writes.h"

namespace {

using Regs = AmdGpu::Liverpool::Regs;

constexpr uint32_t kSceneDraws = 1000;
constexpr uint32_t kSceneWords = 64;

// The "guest memory" the in-order writes and the labels land in, read by the producer.
struct SceneMemory {
    std::array<std::atomic<uint32_t>, kSceneWords> words{};
    std::atomic<uint32_t> label{0};
};
SceneMemory* g_scene = nullptr;

// Arguments: word index, value.
void SceneWrite(AmdGpu::RasterizerInterface&, std::span<const uint8_t> args) {
    uint32_t index = 0;
    uint32_t value = 0;
    std::memcpy(&index, args.data(), 4);
    std::memcpy(&value, args.data() + 4, 4);
    g_scene->words[index].store(value, std::memory_order_release);
}
void SceneLabel(AmdGpu::RasterizerInterface&, std::span<const uint8_t> args) {
    uint32_t value = 0;
    std::memcpy(&value, args.data(), 4);
    g_scene->label.store(value, std::memory_order_release);
}

// Executes packets on the pipe's thread and checks each draw against what the producer encoded:
// register 0x2C4C + (n % 16) holds n, the stage's user data word 0 is n.
class SceneTarget final : public Vulkan::DrawPacketTarget {
public:
    SceneTarget() : mirror(std::make_unique<Regs>()) { mirror->reg_array.fill(0); }

    void RunOperation(AmdGpu::InOrderOperation operation,
                      std::span<const uint8_t> arguments) override {
        operation(rasterizer, arguments);
        ++operations;
    }
    Regs& Mirror() override { return *mirror; }
    void InstallStages(std::span<const Vulkan::DrawPipeStage> stages) override {
        if (!stages.empty()) {
            user_data_first = stages[0].user_data.empty() ? ~0u : stages[0].user_data[0];
        }
    }
    void VerifyPacket(const Vulkan::DrawPipePacketView& packet) override {
        ++verified;
        if (Vulkan::FirstRegisterDifference(*mirror, packet.register_copy)) {
            ++verify_mismatches;
        }
    }
    void Record(const Vulkan::DrawPipePacketView& packet) override {
        const uint32_t n = packet.head.index_offset;
        if (mirror->reg_array[0x2C4C + n % 16] != n || user_data_first != n ||
            n != draws.load(std::memory_order_relaxed)) {
            ++mismatches;
        }
        draws.fetch_add(1, std::memory_order_release);
    }
    void NoteRingUse(uint64_t) override {}

    static void Handle(void* context, const uint8_t* payload, uint32_t length) {
        Vulkan::RunDrawPacket(payload, length, *static_cast<SceneTarget*>(context));
    }

    TestSupport::FakeRasterizer rasterizer{false};
    std::unique_ptr<Regs> mirror;
    uint32_t user_data_first = 0;
    std::atomic<uint32_t> draws{0};
    uint32_t operations = 0;
    uint32_t verified = 0;
    uint32_t mismatches = 0;
    uint32_t verify_mismatches = 0;
};

TEST(HandoffThreads, ASceneOfDrawsWritesAndLabelsRunsInOrderOnTheRecordThread) {
    SceneMemory memory;
    g_scene = &memory;
    SceneTarget target;
    auto live = std::make_unique<Regs>();
    live->reg_array.fill(0);
    Vulkan::PendingGpuWrites pending;
    uint32_t label_ahead = 0;
    {
        Vulkan::DrawPipe pipe(&SceneTarget::Handle, &target,
                              Vulkan::DrawPipe::Settings{.spin_budget_us = 20});
        Shader::Info info;
        std::array<uint32_t, 2> user_data{};
        std::vector<uint16_t> blocks;
        for (uint32_t n = 0; n < kSceneDraws; ++n) {
            // The register and the user data of this draw, as set by its state packets.
            const uint32_t reg = 0x2C4C + n % 16;
            live->reg_array[reg] = n;
            blocks.assign(1, static_cast<uint16_t>(reg / 32));
            user_data = {n, ~n};
            const Vulkan::DrawPipeStage stage{&info, 0, user_data, {}, {}};
            const Vulkan::DrawPipeContents contents{
                .kind = Vulkan::DrawPipePacketKind::Draw,
                .index_offset = n,
                .blocks = blocks,
                .registers = live.get(),
                .stages = std::span(&stage, 1),
                .verify = n % 100 == 0,
            };
            uint8_t* payload = pipe.Begin(Vulkan::DrawPipePacketBytes(contents));
            pipe.End(Vulkan::WriteDrawPipePacket(payload, contents));
            if (n % 4 == 3) {
                const std::array<uint32_t, 2> write{n % kSceneWords, n};
                const auto bytes = std::as_bytes(std::span(write));
                const std::span args(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                payload = pipe.Begin(Vulkan::OperationPacketBytes(args.size()));
                pipe.End(Vulkan::WriteOperationPacket(payload, &SceneWrite, args));
                // The command processor notes what the queued write will change.
                pending.Note(4ull * (n % kSceneWords), 4, pipe.WritePosition());
            }
            if (n % 50 == 49) {
                const uint32_t value = n + 1;
                const std::span args(reinterpret_cast<const uint8_t*>(&value), 4);
                uint8_t* label = pipe.Begin(Vulkan::OperationPacketBytes(4));
                pipe.End(Vulkan::WriteOperationPacket(label, &SceneLabel, args));
                // A label never runs ahead of the draws queued before it.
                const uint32_t seen = memory.label.load(std::memory_order_acquire);
                label_ahead += target.draws.load(std::memory_order_acquire) < seen;
                pending.IsPending(0, 4 * kSceneWords, pipe.ExecutedPosition());
            }
        }
        pipe.WaitIdle(0x3C);
        EXPECT_FALSE(pending.IsPending(0, 4 * kSceneWords, pipe.ExecutedPosition()));
    }
    EXPECT_EQ(label_ahead, 0u);
    EXPECT_EQ(target.draws, kSceneDraws);
    EXPECT_EQ(target.mismatches, 0u);
    EXPECT_EQ(target.operations, kSceneDraws / 4 + kSceneDraws / 50);
    EXPECT_EQ(target.verified, kSceneDraws / 100);
    EXPECT_EQ(target.verify_mismatches, 0u);
    EXPECT_EQ(memory.label.load(), kSceneDraws);
    EXPECT_EQ(std::memcmp(target.mirror->reg_array.data(), live->reg_array.data(),
                          sizeof(live->reg_array)),
              0);
    for (uint32_t i = 0; i < kSceneWords; ++i) {
        // The last write to word i was by draw n with n % 64 == i and n % 4 == 3.
        uint32_t last = 0;
        for (uint32_t n = 3; n < kSceneDraws; n += 4) {
            if (n % kSceneWords == i) {
                last = n;
            }
        }
        EXPECT_EQ(memory.words[i].load(), last) << i;
    }
    g_scene = nullptr;
}

} // namespace
