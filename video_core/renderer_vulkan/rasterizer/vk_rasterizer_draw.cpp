// The draw entry: every direct draw packet of the command processor, its special passes, the
// pipeline lookup and the hand-off to recording; the frame counter and the target recency test.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/gpu_log.h"
#include "gpu/shim/capture/frame_capture.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

namespace {

// Written by the command-processor thread's draw entry only; read anywhere.
std::atomic<uint64_t> draw_counter{0};

// The environment is read on the first call and the answer kept for the life of the process, so
// setting the variable later changes nothing. Unset, empty or any first character other than 1
// means off.
bool BufferStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

} // namespace

uint64_t Rasterizer::CurrentFrame() {
    return CurrentFrameCounter();
}

// Relaxed order is enough: the count is a statistic and publishes no other data.
uint64_t Rasterizer::DrawCount() {
    return draw_counter.load(std::memory_order_relaxed);
}

// Counts the draw, filters it, looks up its pipeline, then either queues it to the pipe or records
// it here. The count comes first, so draws that a special pass consumes or that find no pipeline
// are included. DrawPipeUsable is asked once and the answer reused at the end, so a draw filtered
// for the pipe is also handed to the pipe.
void Rasterizer::Draw(bool indexed, uint32_t index_offset, const PreparedDraw* prepared) {
    AddOwnCount(draw_counter);
    const bool piped = DrawPipeUsable();
    if (piped) {
        if (!FilterForPipe(indexed, index_offset)) {
            return;
        }
    } else {
        // Without a usable draw pipe every draw is filtered and recorded on this thread, after
        // what an existing pipe still holds.
        WaitDrawPipe(260, "Draw");
        // Runs after the wait and before the filter, because FilterDraw may itself carry out a
        // resolve, a fast-clear elimination or a depth-stencil copy.
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            ++draw_entry->filtered;
            return;
        }
    }
    // Sampled before the lookup: the lookup itself does not say whether the memo answered, so
    // NoteLookup is told by comparing the counter before and after.
    const uint64_t memo_hits = pipeline_cache->GraphicsLookupMemoHits();
    // TargetsNewThisFrame also updates the recency records, so only draws that passed the filter
    // mark their targets as seen.
    GraphicsPipeline* pipeline =
        pipeline_cache->GetGraphicsPipeline({}, prepared, TargetsNewThisFrame());
    if (draw_preparation) {
        draw_preparation->NoteLookup(reinterpret_cast<uintptr_t>(pipeline),
                                     pipeline_cache->GraphicsLookupMemoHits() != memo_hits,
                                     pipeline_cache->GraphicsLookupMemoOn());
        if (prepared != nullptr) {
            // A prepared draw counts as used only when a pipeline was found and the record is
            // still usable for the current state hash; otherwise the preparation is counted as
            // wasted.
            draw_preparation->CountUse(pipeline != nullptr && liverpool != nullptr &&
                                       prepared->Usable(liverpool->state_hash));
        }
    }
    if (pipeline == nullptr) {
        // A pipeline still compiling is retried by later draws; any other reason is said.
        ++draw_entry->dropped;
        if (const char* why = pipeline_cache->LastSkipReason();
            why != nullptr && why != kSkipPipelineCompiling) {
            LOG_WARNING("Render.Vulkan", "Draw dropped: {}", why);
        }
        if (FrameCapture::CurrentState() == FrameCapture::State::Capturing) {
            const AmdGpu::Liverpool::Regs& regs = DrawRegs();
            const auto hash_at = [&](uint32_t reg) -> uint64_t {
                // The first register holds address bits 8 to 39 and the low byte of the next one
                // bits 40 to 47. With 0x12345 and 0x1 the address is 0x10001234500. Both halves
                // are widened to 64 bits before shifting, or the upper bits would be lost.
                const uint64_t address =
                    uint64_t{regs[reg]} << 8 | uint64_t{regs[reg + 1] & 0xFF} << 40;
                const auto info = pipeline_cache->FindBinaryInfo(address);
                return info ? info->hash : 0;
            };
            const char* reason = pipeline_cache->LastSkipReason();
            FrameCapture::RecordDroppedDraw(reason ? reason : "no pipeline",
                                            hash_at(AmdGpu::Reg::SPI_SHADER_PGM_LO_VS),
                                            hash_at(AmdGpu::Reg::SPI_SHADER_PGM_LO_PS),
                                            regs[AmdGpu::Reg::VGT_NUM_INDICES]);
        }
        return;
    }
    // LastPreparedDraw belongs to the lookup just made, so no other lookup may come between that
    // one and this hand-off, on either path.
    if (piped) {
        QueueDrawToPipe(pipeline, pipeline_cache->LastPreparedDraw(), indexed, index_offset,
                        nullptr, nullptr);
        return;
    }
    DrawRecord(*pipeline, pipeline_cache->LastPreparedDraw(), indexed, index_offset);
}

// True means an ordinary draw must still be recorded; false means the packet is finished, either
// skipped or carried out here by its special pass. The caller does the counting of filtered draws.
bool Rasterizer::FilterDraw() {
    // Every draw entry filters first: the capture's draw hook runs here for all of them.
    if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
        FrameCapture::OnDraw();
    }
    const DrawPass pass = draw_entry->pass_memo.Classify(DrawRegs());
    switch (pass) {
    case DrawPass::Draw:
        return true;
    case DrawPass::FmaskDecompress:
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        ScopedMarkerInsertColor("FmaskDecompress", 0, false);
        return false;
    case DrawPass::PrimitiveNone:
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        ScopedMarkerInsertColor("PrimitiveTypeNone", 0, false);
        return false;
    case DrawPass::Resolve:
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        Resolve();
        return false;
    case DrawPass::EliminateFastClear:
        EliminateFastClear();
        return false;
    case DrawPass::DepthStencilCopy:
        LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
        DepthStencilCopy();
        return false;
    }
    // Reached only by a value outside the enumerators, which is then treated as an ordinary draw.
    return true;
}

bool Rasterizer::TargetsNewThisFrame() {
    return draw_entry->recency.NewThisFrame(DrawRegs(), CurrentFrame());
}

// The frame counter advances whether or not the statistics are on, because the target recency test
// measures its gaps with it. Everything after the early return serves only the lag report.
void Rasterizer::OnFrameStart() {
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->BeginFrame();
    }
    const uint64_t frame = AdvanceFrameCounter();
    if (!BufferStatsOn()) {
        return;
    }
    Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    // OnFrame asks first without a refresh and repeats with one only when the known tick is still
    // behind, so the semaphore is not re-read for frames already known to be finished.
    const auto text = draw_entry->lag.OnFrame(frame, scheduler.CurrentTick(), [&](bool refresh) {
        if (refresh) {
            semaphore.Refresh();
        }
        return semaphore.KnownGpuTick();
    });
    // Text comes back only when a histogram is complete, so most frames print nothing.
    if (text) {
        std::fputs(text->c_str(), stdout);
        std::fflush(stdout);
    }
}

} // namespace Vulkan
