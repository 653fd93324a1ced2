// A draw's dynamic state, each beside a peer in the same run: deriving it from the registers and
// committing what changed when nothing did (peer: reading the same registers), and a commit of
// every item into a command store (peer: the former single command, one copy of the whole
// state record).
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"

namespace {

// The registers a draw's dynamic state reads, besides the viewport and scissor blocks.
constexpr uint32_t kRegs[] = {0xA000, 0xA003, 0xA008, 0xA009, 0xA00C, 0xA00D, 0xA010, 0xA011,
                              0xA012, 0xA013, 0xA080, 0xA081, 0xA082, 0xA090, 0xA091, 0xA103,
                              0xA105, 0xA106, 0xA107, 0xA108, 0xA10B, 0xA10C, 0xA10D, 0xA200,
                              0xA204, 0xA205, 0xA206, 0xA282, 0xA292, 0xA2A5, 0xA2DF, 0xA2E0,
                              0xA2E1, 0xA2E2, 0xA2E3, 0xC242};

// A typical 3D draw: one viewport, depth test and write, back-face culling.
std::unique_ptr<AmdGpu::Liverpool::Regs> DrawRegisters() {
    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    auto& r = *regs;
    const auto f = [](float v) { uint32_t u; std::memcpy(&u, &v, 4); return u; };
    r[0xA00D] = 1920 | (1080u << 16);
    r[0xA082] = 0x40004000;
    r[0xA091] = 0x40004000;
    r[0xA206] = 0x3F;
    r[0xA10F] = f(960);
    r[0xA110] = f(960);
    r[0xA111] = f(-540);
    r[0xA112] = f(540);
    r[0xA113] = f(0.5f);
    r[0xA114] = f(0.5f);
    r[0xA010] = 3;
    r[0xA012] = 0x1000;
    r[0xA200] = 0x2 | 0x4 | (1u << 4);
    r[0xA205] = 2;
    r[0xA282] = 8;
    r[0xC242] = 4;
    return regs;
}

// Where recorded commands land: copied in place, as the scheduler's chunk stores them.
struct CommandStore {
    alignas(64) std::array<std::byte, 4096> bytes;
    size_t used = 0;
    template <typename Command>
    void operator()(const Command& command) {
        std::memcpy(bytes.data() + used, &command, sizeof(command));
        used += (sizeof(command) + 15) & ~size_t{15};
    }
};

void BM_DrawStateUnchanged(benchmark::State& state) {
    const auto regs = DrawRegisters();
    const std::array<uint32_t, 8> masks{0xF};
    Vulkan::DynamicState dynamic;
    CommandStore store;
    for (auto _ : state) {
        Vulkan::WriteDrawDynamicState(*regs, {}, masks, false, false, dynamic);
        store.used = 0;
        dynamic.CommitWith(false, true, true, store);
        benchmark::DoNotOptimize(store.used);
    }
}
BENCHMARK(BM_DrawStateUnchanged);

// The draw that repeats the last draw's state: the memo compares the registers and skips the
// derivation.
void BM_DrawStateMemoRepeat(benchmark::State& state) {
    const auto regs = DrawRegisters();
    const std::array<uint32_t, 8> masks{0xF};
    Vulkan::DynamicState dynamic;
    Vulkan::DrawDynamicStateMemo memo;
    memo.Write(*regs, {}, masks, false, true, dynamic);
    for (auto _ : state) {
        benchmark::DoNotOptimize(memo.Write(*regs, {}, masks, false, true, dynamic));
    }
}
BENCHMARK(BM_DrawStateMemoRepeat);

void BM_DrawStateRegisterReadPeer(benchmark::State& state) {
    const auto regs = DrawRegisters();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (const uint32_t reg : kRegs) {
            sum += (*regs)[reg];
        }
        for (uint32_t reg = 0xA094; reg < 0xA094 + 32; ++reg) {
            sum += (*regs)[reg];
        }
        for (uint32_t reg = 0xA10F; reg < 0xA10F + 96; reg += 6) {
            sum += (*regs)[reg];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_DrawStateRegisterReadPeer);

void BM_CommitEveryItem(benchmark::State& state) {
    const auto regs = DrawRegisters();
    Vulkan::DynamicState dynamic;
    Vulkan::WriteDrawDynamicState(*regs, {}, {0xF}, false, false, dynamic);
    CommandStore store;
    for (auto _ : state) {
        dynamic.MarkAllDirty();
        store.used = 0;
        dynamic.CommitWith(false, true, true, store);
        benchmark::DoNotOptimize(store.bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(store.used);
}
BENCHMARK(BM_CommitEveryItem);

void BM_CommitWholeRecordCopyPeer(benchmark::State& state) {
    const auto regs = DrawRegisters();
    Vulkan::DynamicState dynamic;
    Vulkan::WriteDrawDynamicState(*regs, {}, {0xF}, false, false, dynamic);
    CommandStore store;
    for (auto _ : state) {
        dynamic.MarkAllDirty();
        store.used = 0;
        store(dynamic);
        benchmark::DoNotOptimize(store.bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(store.used);
}
BENCHMARK(BM_CommitWholeRecordCopyPeer);

} // namespace
