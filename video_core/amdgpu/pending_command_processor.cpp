#include "video_core/amdgpu/pending_command_processor.h"

#include <array>
#include <atomic>

#include "common/gpu_log.h"

namespace AmdGpu {
namespace {

struct Seam {
    std::string_view name;
    std::atomic<uint64_t> reaches{0};
};

std::array<Seam, 10> g_seams{{
    {"SignalFence"},
    {"RunEventWriteEop"},
    {"RunEventWriteEos"},
    {"RunDmaData"},
    {"SignalGfxFlip"},
    {"RecordPendingEndOfPipe"},
    {"RecordPendingEndOfShader"},
    {"ProcessCompute"},
    {"ProcessCeUpdate"},
    {"unknown"},
}};

// Counts the reach; the first one of each seam says what is missing.
void Reached(std::string_view name, std::string_view what) {
    for (Seam& seam : g_seams) {
        if (seam.name == name) {
            if (seam.reaches.fetch_add(1, std::memory_order_relaxed) == 0) {
                LOG_ERROR("Render", "{} is not built yet: {} (reported once)", name, what);
            }
            return;
        }
    }
}

} // namespace

uint64_t PendingSeamReaches(std::string_view name) {
    for (const Seam& seam : g_seams) {
        if (seam.name == name) {
            return seam.reaches.load(std::memory_order_relaxed);
        }
    }
    return 0;
}

void SignalFence(Liverpool&, const uint32_t*) {
    Reached("SignalFence", "end-of-pipe labels are not written and GfxEop is not raised");
}

void RunEventWriteEop(RasterizerInterface&, std::span<const uint8_t>) {
    Reached("RunEventWriteEop", "end-of-pipe labels are not written and GfxEop is not raised");
}

void RunEventWriteEos(RasterizerInterface&, std::span<const uint8_t>) {
    Reached("RunEventWriteEos", "end-of-shader labels are not written");
}

void RunDmaData(RasterizerInterface&, std::span<const uint8_t>) {
    Reached("RunDmaData", "IT_DMA_DATA copies and fills are dropped");
}

void SignalGfxFlip(RasterizerInterface&, std::span<const uint8_t>) {
    Reached("SignalGfxFlip", "flip requests behind a rasterizer do not raise GfxFlip");
}

void RecordPendingEndOfPipe(Liverpool&, const uint32_t*) {
    Reached("RecordPendingEndOfPipe", "queued end-of-pipe labels are not predicted");
}

void RecordPendingEndOfShader(Liverpool&, const uint32_t*) {
    Reached("RecordPendingEndOfShader", "queued end-of-shader labels are not predicted");
}

Liverpool::Task ProcessCompute(Liverpool&, std::span<const uint32_t>, uint32_t) {
    Reached("ProcessCompute", "compute-ring packets are dropped");
    co_return;
}

Liverpool::Task ProcessCeUpdate(Liverpool&, std::span<const uint32_t>) {
    Reached("ProcessCeUpdate", "constant command buffers are dropped");
    co_return;
}

} // namespace AmdGpu
