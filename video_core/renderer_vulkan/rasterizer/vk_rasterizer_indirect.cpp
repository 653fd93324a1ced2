// The indirect draw entry and its recording: the draw's arguments (and its draw count) stay in
// guest memory and the GPU reads them from the buffers that hold those ranges.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"

#include <array>

#include "common/gpu_log.h"
#include "gpu/shim/capture/frame_capture.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dispatch.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr size_t kIndirectFragmentSlot = 0;
constexpr size_t kIndirectVertexSlot = 3;
// Vulkan's indexed and non-indexed indirect draw commands.
constexpr uint32_t kIndexedCommandBytes = 20;
// Four dwords: vertex count, instance count, first vertex, first instance. The indexed command has
// a fifth, the vertex offset.
constexpr uint32_t kDrawCommandBytes = 16;

// 0 stands for a stage the pipeline lacks, so a dropped draw can be reported without a pixel
// shader.
uint64_t IndirectStageHash(const Shader::Info* stage) {
    return stage != nullptr ? stage->pgm_hash : 0;
}

} // namespace

// Decides which thread records the draw. The pipeline is looked up here on either path. A queued
// draw then hands its arguments to the pipe, and the draw-record thread runs DrawIndirectRecord on
// them; any other draw is recorded at once on this thread.
void Rasterizer::DrawIndirect(bool indexed, uint64_t base, uint32_t offset, uint32_t stride,
                              uint32_t max_count, uint64_t count_address,
                              uint32_t base_vertex_location, uint32_t start_instance_location) {
    const uint64_t mask = gpu_disabled_optimizations_mask();
    // Queued draws are ordinary: the special passes stay on this thread.
    const bool queued = MayQueueDrawIndirect(DrawRegs(), DrawPipeUsable(), mask);
    // Recording directly must not overtake draws still in the pipe, so they are drained first.
    // Only this path runs the filter, because MayQueueDrawIndirect has already ruled the special
    // passes out of the queue.
    if (!queued) {
        Drain("DrawIndirect");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            ++draw_entry->filtered;
            return;
        }
    }
    GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(
        {base_vertex_location, start_instance_location}, nullptr, TargetsNewThisFrame());
    if (pipeline == nullptr) {
        ++draw_entry->dropped;
        if (FrameCapture::CurrentState() == FrameCapture::State::Capturing) {
            const char* reason = pipeline_cache->LastSkipReason();
            FrameCapture::RecordDroppedDraw(reason ? reason : "no pipeline", SearchBinaryInfo(true),
                                            SearchBinaryInfo(false),
                                            DrawRegs()[AmdGpu::Reg::VGT_NUM_INDICES]);
        }
        return;
    }
    if (queued) {
        // The packet carries addresses, not the commands themselves: base 0x10000 with offset 0x40
        // gives an argument address of 0x10040, which the GPU reads when it executes the draw.
        const DrawPipeIndirect arguments{base + offset, count_address, stride, max_count};
        QueueDrawToPipe(pipeline, nullptr, indexed, 0, nullptr, &arguments);
        return;
    }
    DrawIndirectRecord(*pipeline, indexed, {base + offset, count_address, stride, max_count});
}

// Records one indirect draw in a fixed order: check the arguments, bind resources and targets,
// obtain the buffers, flush barriers, begin rendering, record the command, and last note the
// accesses. Each early exit goes through drop, which gives back what the draw had taken.
void Rasterizer::DrawIndirectRecord(GraphicsPipeline& pipeline, bool indexed,
                                    const IndirectDraw& indirect) {
    // On the command-processor thread the entry ran these before filtering the draw.
    if (IsDrawRecordThread()) {
        if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
            FrameCapture::OnDraw();
        }
        scheduler.PopPendingOperations();
    }
    // DrawRegs gives the register file that belongs to the calling thread. On the draw-record
    // thread the live file may already hold the state of later draws.
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    AddOwnCount(draw_entry->recorded);
    AddOwnCount(GetRecordedWork().draws);
    const Shader::Info* vertex_stage = pipeline.GetStage(kIndirectVertexSlot);
    const Shader::Info* pixel_stage = pipeline.GetStage(kIndirectFragmentSlot);
    DrawRecordState& record = *draw_record;
    // Leaves the draw through one door: counts it, reports it to a running capture, and ends the
    // draw use of the images bound so far. Zeroing the counts keeps those images from being
    // released a second time.
    const auto drop = [&](const char* reason) {
        ++draw_entry->dropped;
        if (FrameCapture::CurrentState() == FrameCapture::State::Capturing) {
            FrameCapture::RecordDroppedDraw(reason, IndirectStageHash(vertex_stage),
                                            IndirectStageHash(pixel_stage),
                                            regs[AmdGpu::Reg::VGT_NUM_INDICES]);
        }
        DrawBindings& draw = *draw_bindings;
        binding_services->EndImagesDrawUse(std::span(draw.images.data(), draw.image_count));
        draw.image_count = 0;
        draw.access_count = 0;
    };

    // A single draw reads one command whatever the stride; another stride is recorded as Vulkan
    // allows it, as single draws, or not at all.
    const uint32_t command_bytes = indexed ? kIndexedCommandBytes : kDrawCommandBytes;
    // A max_count of 0 counts as single too, which keeps the max_count - 1 below from wrapping
    // around.
    const bool single = indirect.max_count <= 1;
    const IndirectStridePlan plan =
        single ? IndirectStridePlan::WithStride
               : PlanIndirectStride(indexed, indirect.stride, indirect.count_address != 0);
    const uint32_t stride = single ? command_bytes : indirect.stride;
    // The last command needs no padding up to the stride. Three indexed commands with stride 32
    // span 32 * 2 + 20 = 84 bytes; a single one spans just 20. The sum is 64-bit so that a huge
    // count shows up in the size check below instead of wrapping.
    const uint64_t argument_bytes =
        uint64_t{stride} * (single ? 0 : indirect.max_count - 1) + command_bytes;
    if (plan == IndirectStridePlan::Drop) {
        drop("indirect stride");
        return;
    }
    // Single draws read their commands at multiples of the stride, which must stay dword-aligned.
    if (plan == IndirectStridePlan::SingleDraws && indirect.stride % 4 != 0) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect draw of {} commands with stride {} dropped: the commands are not "
                  "dword-aligned",
                  indirect.max_count, indirect.stride);
        drop("indirect stride");
        return;
    }
    // The GPU reads the commands and the count as dwords.
    if (argument_bytes > UINT32_MAX || ((indirect.argument_address | indirect.count_address) & 3)) {
        // ObtainBuffer gets the size as 32 bits, hence the limit. Or-ing the two addresses tests
        // the low bits of both at once, and a count address of 0 (no count) passes.
        LOG_ERROR("Render.Vulkan",
                  "Indirect draw of {} commands with stride {} at {:#x} (count at {:#x}) dropped: "
                  "too large or not dword-aligned",
                  indirect.max_count, indirect.stride, indirect.argument_address,
                  indirect.count_address);
        drop("indirect arguments unusable");
        return;
    }

    record.prepared = nullptr;
    PrepareRenderState(pipeline);
    record.fork = DrawForkData{.pipeline = &pipeline, .indexed = indexed};
    // From here on the draw may hold images, so a failure has to go through drop rather than a
    // bare return.
    if (!BindResources(pipeline)) {
        drop("resources not bound");
        return;
    }
    // The returned state is usable only if render_state_ok was set with it, so the flag is tested
    // before anything is recorded from it.
    const RenderState render_state = GetRenderState(pipeline);
    if (!record.render_state_ok) {
        drop("render targets not bound");
        return;
    }

    VertexState& vertices = *vertex_state;
    // A reference to the bindings' own flag: hazards noted there by earlier steps and those found
    // below for the argument and count buffers end in one flush.
    bool& barrier_pending = draw_bindings->barrier_pending;
    const bool device_dynamic = instance.GetCapabilities().vertex_input_dynamic_state;
    ResolveDrawVertexBuffers();
    BoundDrawState& bound = scheduler.GetBoundState();
    EmitVertexBuffers(vertices, device_dynamic, scheduler, &bound);
    if (indexed) {
        EmitIndexBuffer(vertices, scheduler, &bound);
    }

    // The arguments may have been written by earlier GPU work, such as a compute shader that culls
    // draws. A pending access to them asks for a barrier just as a bound resource does.
    const auto arguments = binding_services->ObtainBuffer(
        indirect.argument_address, static_cast<uint32_t>(argument_bytes), false, false);
    barrier_pending |= binding_services->HasPendingBufferAccess(
        arguments.buffer, arguments.offset, argument_bytes, false);
    // Stays empty when the count is not read from memory, and the command then carries no count
    // buffer.
    BoundBuffer count{};
    if (indirect.count_address != 0) {
        count = binding_services->ObtainBuffer(indirect.count_address, 4, false, false);
        barrier_pending |=
            binding_services->HasPendingBufferAccess(count.buffer, count.offset, 4, false);
    }
    // Has to come before BeginRendering, since Vulkan restricts pipeline barriers inside a
    // rendering instance.
    if (barrier_pending) {
        runtime.FlushBarriers();
    }

    DescriptorWrites writes(record.Writes().begin(), record.Writes().end());
    pipeline.BindResources(writes, record.push_data);
    UpdateDynamicState(pipeline, indexed);
    // The timestamp call takes the vertex stage by reference, so it is skipped without one; the
    // pixel stage may be null.
    if (vertex_stage != nullptr) {
        WritePassTimestamp(render_state, record.targets, *vertex_stage, pixel_stage);
    }
    scheduler.BeginRendering(render_state);

    const vk::Pipeline square = SquarePass(pipeline);
    // The indirect command binds its own pipelines.
    bound.PipelineBoundBehind(square ? square : pipeline.Handle());
    RasterizerCommands::DrawIndirect command{
        .pipeline = pipeline.Handle(),
        .companion = square,
        .indexed = indexed,
        .count_buffer = count.handle,
        .argument_buffer = arguments.handle,
        .argument_offset = arguments.offset,
        .count_offset = count.offset,
        .draw_count = indirect.max_count,
        .stride = stride,
    };
    // One command covers every draw here. With a count buffer, max_count is the upper bound on
    // what the GPU reads there; without one it is the number of draws.
    if (plan == IndirectStridePlan::WithStride) {
        scheduler.Record(command);
    } else {
        // One command per draw: Vulkan ignores the stride of a single draw.
        command.draw_count = 1;
        command.stride = command_bytes;
        // Steps by the guest's stride while each command is read at its full size. Non-indexed
        // with stride 12 and max_count 3, the commands start at +0, +12 and +24, and the last ends
        // at +40, which is the argument_bytes obtained above.
        for (uint32_t i = 0; i < indirect.max_count; ++i) {
            scheduler.Record(command);
            command.argument_offset += indirect.stride;
        }
    }
    // Noted only after the draw's own hazard checks, so that the draw is not held against itself
    // while later work still finds its accesses.
    TrackDrawAccesses(*draw_bindings, false, *binding_services);
    scheduler.DispatchChunks(false);
}

} // namespace Vulkan
