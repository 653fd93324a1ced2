#pragma once
// A record filler that notes what a worker saw at a draw: the running state hash, and two
// registers of its private file (the probe, which the test DCBs set, and a witness they never
// touch), with the probe's value also copied through the arena. It counts the records it was
// asked to fill a second time: a record is written once, while the command processor may be
// reading it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tests/support/pm4_writer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

namespace DrawPreparationTest {

using Regs = AmdGpu::Liverpool::Regs;
using Op = AmdGpu::PM4ItOpcode;
using TestSupport::Pm4Writer;
using Deadline = std::chrono::steady_clock::time_point;

constexpr uint32_t kProbe = AmdGpu::Reg::PA_SU_LINE_CNTL;
constexpr uint32_t kWitness = AmdGpu::Reg::PA_SU_LINE_CNTL + 1;

class ProbePreparer final : public Vulkan::DrawPreparer {
public:
    explicit ProbePreparer(const Regs& regs_) : regs(regs_) {}
    void Fill(uint64_t state_hash, Vulkan::PreparedDraw& record,
              Vulkan::PrepArena& arena) override {
        if (record.Status() != Vulkan::kPreparedNone) {
            refilled.fetch_add(1, std::memory_order_relaxed);
        }
        record.state_hash = state_hash;
        auto* key = reinterpret_cast<Vulkan::GraphicsPipelineKey*>(
            arena.Allocate(sizeof(Vulkan::GraphicsPipelineKey) / 4));
        key->stage_hashes[1] = regs[kWitness];
        record.key = key;
        uint32_t* probe = arena.Allocate(1);
        *probe = regs[kProbe];
        record.stages[0].user_data = probe;
        record.stages[0].user_data_count = 1;
        record.Publish(Vulkan::kPreparedReady);
    }

    static inline std::atomic<uint64_t> refilled{0};

private:
    const Regs& regs;
};

inline uint32_t ProbeOf(const Vulkan::PreparedDraw& record) {
    return record.stages[0].user_data ? record.stages[0].user_data[0] : ~0u;
}
inline uint64_t WitnessOf(const Vulkan::PreparedDraw& record) {
    return record.key ? record.key->stage_hashes[1] : 0;
}

inline Vulkan::DrawPreparation::Options ProbeOptions(uint32_t workers,
                                                     std::function<void(uint64_t)> hook = {}) {
    Vulkan::DrawPreparation::Options options;
    options.workers = workers;
    options.preparers = [](uint32_t, const Regs& regs) {
        return std::make_unique<ProbePreparer>(regs);
    };
    options.before_scan = std::move(hook);
    return options;
}

} // namespace DrawPreparationTest
