// Recording one direct draw whose pipeline is chosen: the render targets, the resources, the
// vertex and index buffers, the dynamic state and the pass, the draw command, then the draw's
// accesses; and the debug labels that the game and the rasterizer put between draws.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/gpu_log.h"
#include "gpu/shim/capture/frame_capture.h"
#include "runtime/memory/guest_memory_lock.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass_label.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Slot numbers as GetStage takes them. The fragment stage has the lowest one, so a walk upward
// from 0 meets the pixel stage before the vertex stage.
constexpr size_t kRecordFragmentSlot = 0;
constexpr size_t kRecordVertexSlot = 3;
constexpr size_t kRecordGraphicsSlots = 5;
constexpr uint32_t kCbBlend0Control = 0xA1E0;
constexpr uint32_t kRecordDbDepthControl = 0xA200;

// A missing stage gives 0, so the capture calls below need no null check of their own.
uint64_t StageHash(const Shader::Info* stage) {
    return stage != nullptr ? stage->pgm_hash : 0;
}

// " | blend {} z {}{} cull {} mask {:x}{}" of the frame capture's draw line.
std::string CaptureDrawSuffix(const AmdGpu::Liverpool::Regs& regs, const std::string& note) {
    const uint32_t depth = regs[kRecordDbDepthControl];
    // The blend digit is bit 30 of the blend control, and the two z digits are bits 1 and 2 of the
    // depth control: a depth value of 6 prints "z 11", a value of 2 prints "z 10".
    return fmt::format(" | blend {} z {}{} cull {} mask {:x}{}", (regs[kCbBlend0Control] >> 30) & 1,
                       (depth >> 1) & 1, (depth >> 2) & 1,
                       regs[AmdGpu::Reg::PA_SU_SC_MODE_CNTL] & 3,
                       regs[AmdGpu::Reg::CB_TARGET_MASK], note);
}

// The records of the buffers that bound a huge draw (see BoundDrawSize).
DrawSizeSources SizeSourcesOf(const VertexState& vertices, const Shader::Info* stage) {
    DrawSizeSources sources;
    // Without a stage nothing proves that the instance id goes unread, so it counts as read.
    sources.reads_instance =
        stage == nullptr ||
        stage->loads[static_cast<size_t>(Shader::IR::Attribute::InstanceId)] != 0;
    for (const auto& binding : vertices.bindings) {
        const uint32_t slot = binding.binding;
        // The slot is tested before it indexes the arrays, and a stride of 0 is skipped because
        // the division below needs a nonzero one.
        if (slot >= kMaxVertexBindings || vertices.strides[slot] == 0) {
            continue;
        }
        // Whole records only: 100 bytes with a stride of 16 hold 6, and the 4 bytes left over do
        // not count.
        const uint64_t records = vertices.sizes[slot] / vertices.strides[slot];
        if (binding.inputRate == vk::VertexInputRate::eInstance) {
            sources.reads_instance = true;
            // One record serves `divisor` instances in a row, so 10 records with a divisor of 4
            // cover 40 instances. A divisor of 0 is taken as 1, or the binding would bound
            // nothing.
            sources.instance_records = std::max<uint64_t>(
                sources.instance_records, records * std::max(binding.divisor, 1u));
        } else {
            // The largest binding wins, so a short buffer beside a long one does not cut the draw.
            sources.vertex_records = std::max(sources.vertex_records, records);
        }
    }
    // The vertex bindings are all there is to go by here; the walk below reads through the stage.
    if (stage == nullptr) {
        return sources;
    }
    // Buffers the program reads itself, indexed by the vertex id or not: the largest bounds.
    for (const Shader::BufferBinding& buffer : stage->buffers) {
        if (buffer.buffer_kind == Shader::BufferKind::Guest) {
            sources.vertex_records = std::max<uint64_t>(sources.vertex_records,
                                                        Shader::GetBufferSharp(buffer, *stage)[2]);
        }
    }
    return sources;
}

} // namespace

// The variable is read on the first call and the answer kept, so changing it later has no effect.
// Only the first character counts: "1" and "10" turn the dumps on, "true" does not.
bool DiagImagesOn() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_DIAG_IMAGES");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Finds pass boundaries by comparing the addresses of the eight colour targets with those of the
// last call. While they stay the same the images keep waiting; when they change, the waiting ones
// are dumped under one pass name. A dispatch has no targets to compare and ends the pass
// unconditionally.
void Rasterizer::DiagDumpPassImages(bool for_dispatch) {
    if (!DiagImagesOn()) {
        return;
    }
    DrawRecordState& record = *draw_record;
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    std::array<uint64_t, 8> key{};
    for (uint32_t n = 0; n < 8 && !for_dispatch; ++n) {
        // An unbound target counts as address 0, so binding or unbinding one also changes the key.
        key[n] = ColorTargetBound(regs, n) ? ColorTargetAddress(regs, n) : 0;
    }
    if (!for_dispatch && key == record.dump_key) {
        return;
    }
    // Outside a capture the list is still emptied below, just not written. The pass number moves
    // only when there is something to dump, so the names have no gaps.
    if (FrameCapture::CurrentState() == FrameCapture::State::Capturing &&
        record.waiting_dump_count != 0) {
        const std::string name = fmt::format("p{:03}", record.dump_pass++);
        VideoCore::TextureCache& cache = GetTextureCache();
        for (uint32_t i = 0; i < record.waiting_dump_count; ++i) {
            const VideoCore::ImageId id{record.waiting_dumps[i]};
            // The list holds ids, not references, and an image may have left the cache since it
            // was listed.
            if (cache.IsLive(id)) {
                cache.DiagDumpImage(id, name);
            }
        }
    }
    record.waiting_dump_count = 0;
    // After a dispatch this is all zeros, so the next draw with a colour target at a nonzero
    // address starts a new pass even if it returns to the earlier targets.
    record.dump_key = key;
}

// Works on the fork data that DrawRecord filled in, so it can run either during the binding of
// resources or right after it. The guest-memory hold that DrawRecord took has to be in force for
// the reads made here.
void Rasterizer::ResolveDrawVertexBuffers() {
    DrawForkData& fork = draw_record->fork;
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    const bool device_dynamic = instance.GetCapabilities().vertex_input_dynamic_state;
    const VertexResolveContext context{
        .regs = &regs,
        .device_dynamic = device_dynamic,
        .capture_state = static_cast<uint32_t>(FrameCapture::CurrentState()),
        .disabled_optimizations = gpu_disabled_optimizations_mask(),
    };
    // Kept between draws: a fresh block is 3 KiB to zero on every draw.
    PreparedVertexInputs& prepared_inputs = draw_record->prepared_vertex_inputs;
    // The null test comes first because the call dereferences the prepared draw. If either part
    // fails, a null pointer is passed on and the buffers are resolved without prepared inputs.
    const bool use_prepared =
        fork.prepared != nullptr && PreparedVertexInputsOf(*fork.prepared, prepared_inputs);
    // A reference, not a copy: a barrier asked for while resolving must reach the flush in
    // DrawRecord.
    bool& barrier = draw_bindings->barrier_pending;
    ResolveVertexBuffers(*vertex_state, VertexInputsOf(*fork.pipeline, device_dynamic),
                         use_prepared ? &prepared_inputs : nullptr, context, *binding_services,
                         barrier);
    if (fork.indexed) {
        BindIndexBuffer(*vertex_state, regs, fork.index_offset, *binding_services, barrier);
    }
    // DrawRecord tests this after binding the resources and does not resolve a second time.
    fork.vertex_buffers_resolved = true;
}

// Everything that can fail is done before the first buffer is emitted. Both early exits go through
// `drop`, which undoes the image uses; past them the draw is recorded without another way out.
void Rasterizer::DrawRecord(GraphicsPipeline& pipeline, const PreparedDraw* prepared, bool indexed,
                            uint32_t index_offset) {
    // On the command-processor thread the entry ran these before filtering the draw.
    if (IsDrawRecordThread()) {
        if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
            FrameCapture::OnDraw();
        }
        scheduler.PopPendingOperations();
    }
    DiagDumpPassImages(false);
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    if (ColorTargetBound(regs, 0)) {
        const uint64_t address = ColorTargetAddress(regs, 0);
        if (draw_entry->display.IsFrameStart(address, FrameCapture::IsDisplayBuffer(address))) {
            OnFrameStart();
        }
    }
    // Counted before the resources are bound, so draws that are dropped later are included.
    AddOwnCount(draw_entry->recorded);
    AddOwnCount(GetRecordedWork().draws);
    // The first present stage and the last present one after it name the draw in checkpoints.
    CurrentShaders& shaders = ThreadCurrentShaders();
    // Cleared first, or a draw with a single stage would keep the second hash of the draw before
    // it.
    shaders = {};
    bool first_found = false;
    // With slots 0, 2 and 3 present, `a` gets the hash of slot 0 while `b` is written twice and
    // ends with slot 3. With slot 3 alone, `a` gets it and `b` stays cleared.
    for (size_t slot = 0; slot < kRecordGraphicsSlots; ++slot) {
        if (const Shader::Info* stage = pipeline.GetStage(slot)) {
            (first_found ? shaders.b : shaders.a) = stage->pgm_hash;
            first_found = true;
        }
    }
    const Shader::Info* vertex_stage = pipeline.GetStage(kRecordVertexSlot);
    const Shader::Info* pixel_stage = pipeline.GetStage(kRecordFragmentSlot);

    DrawRecordState& record = *draw_record;
    record.prepared = prepared;
    PrepareRenderState(pipeline);
    // One hold of the guest-memory lock for all of the draw's buffer reads (constants,
    // vertices, indices): each read's own hold nests inside it and takes no lock. A fork lets
    // it go before the textures are bound, which hold it themselves only for an upload.
    std::optional<GuestMemoryShared> guest_reads;
    guest_reads.emplace();
    // Assigning the whole struct also resets the flags left by the previous draw. `guest_reads`
    // points at a local of this call, so the pointer must be cleared again before returning.
    record.fork = DrawForkData{.pipeline = &pipeline,
                               .prepared = prepared,
                               .index_offset = index_offset,
                               .indexed = indexed,
                               .resolve_vertex_buffers = true,
                               .vertex_buffers_resolved = false,
                               .guest_reads = &guest_reads};
    VertexState& vertices = *vertex_state;
    const bool device_dynamic = instance.GetCapabilities().vertex_input_dynamic_state;
    bool bound = false;
    {
        bound = BindResources(pipeline);
        if (bound && !record.fork.vertex_buffers_resolved) {
            ResolveDrawVertexBuffers();
        }
        // Also correct when the hold was already let go through the fork's pointer: resetting an
        // empty optional does nothing.
        guest_reads.reset();
    }
    // These belong to this draw's binding step and are withdrawn before either drop can return, so
    // nothing stale is left in the state that outlives the call.
    record.prepared = nullptr;
    record.fork.resolve_vertex_buffers = false;
    record.fork.guest_reads = nullptr;
    const auto drop = [&](const char* reason) {
        ++draw_entry->dropped;
        if (FrameCapture::CurrentState() == FrameCapture::State::Capturing) {
            FrameCapture::RecordDroppedDraw(reason, StageHash(vertex_stage),
                                            StageHash(pixel_stage),
                                            regs[AmdGpu::Reg::VGT_NUM_INDICES]);
        }
        // Nothing was recorded: the images bound so far leave the draw without an access.
        DrawBindings& draw = *draw_bindings;
        binding_services->EndImagesDrawUse(std::span(draw.images.data(), draw.image_count));
        // Textures past a full list were bound but never listed.
        binding_services->EndImagesDrawUse(std::span(record.texture_lists.bound_images.data(),
                                                     record.texture_lists.bound_images.size()));
        // The lists are reused between draws; with the counts at 0 the entries just ended are not
        // taken for live ones.
        draw.image_count = 0;
        draw.access_count = 0;
    };
    if (!bound) {
        drop("resources not bound");
        return;
    }
    const RenderState& render_state = GetRenderState(pipeline);
    if (!record.render_state_ok) {
        drop("render targets not bound");
        return;
    }

    bool& barrier_pending = draw_bindings->barrier_pending;
    BoundDrawState& bound_state = scheduler.GetBoundState();
    EmitVertexBuffers(vertices, device_dynamic, scheduler, &bound_state);
    if (indexed) {
        EmitIndexBuffer(vertices, scheduler, &bound_state);
    }
    // The flush stands before the pass is begun, since Vulkan restricts barriers inside one. It
    // also precedes the IsRendering test below, which therefore sees whether a pass is still open
    // after it.
    if (barrier_pending) {
        runtime.FlushBarriers();
    }

    pipeline.BindResources(record.Writes(), record.push_data);
    UpdateDynamicState(pipeline, indexed);
    if (vertex_stage != nullptr) {
        WritePassTimestamp(render_state, record.targets, *vertex_stage, pixel_stage);
    }
    // A memo hit's pass is still open unless something ended it since.
    if (!record.render_state_hit || !scheduler.IsRendering() ||
        scheduler.PassSerial() != record.render_state_pass) {
        // Being inside some pass is not enough for a memo hit: if the remembered serial is 7 and
        // the scheduler is at 8, the open pass is a different one and this draw needs its own.
        scheduler.BeginRendering(render_state);
    }

    // Both stay 0xFF unless the device takes vertex input as dynamic state and the pipeline has a
    // fetch shader to name the registers.
    uint8_t vertex_slot = 0xFF;
    uint8_t instance_slot = 0xFF;
    const auto& fetch = pipeline.GetFetchShader();
    if (device_dynamic && fetch) {
        vertex_slot = fetch->vertex_offset_sgpr;
        instance_slot = fetch->instance_offset_sgpr;
    }
    std::span<const uint32_t> user_data;
    if (vertex_stage != nullptr) {
        // User data found in the snapshot takes precedence; the stage's own copy is the fallback.
        user_data = Shader::FindSnapshotUserData(*vertex_stage).value_or(vertex_stage->user_data);
    }
    DrawCounts counts = DrawCountsOf(regs, user_data, vertex_slot, instance_slot);
    if (indexed) {
        // Clamped before the budget test, so the product below is that of the indices the buffer
        // can supply.
        counts.count = ClampIndexCount(counts.count, vertices.index.max_indices);
    }
    // The product is taken in 64 bits: 65536 vertices x 65536 instances would wrap to 0 in 32 bits
    // and pass as a tiny draw. `asked` keeps the counts from before the bounding for the
    // comparison and the log.
    if (const DrawCounts asked = counts;
        uint64_t{asked.count} * asked.instances > kDrawSizeBudget) {
        counts = BoundDrawSize(counts, indexed, SizeSourcesOf(vertices, vertex_stage));
        if (counts.count != asked.count || counts.instances != asked.instances) {
            LOG_WARNING("Render.Vulkan",
                        "Draw of {} vertices x {} instances bounded to {} x {}: its buffers "
                        "hold no more",
                        asked.count, asked.instances, counts.count, counts.instances);
        }
    }
    const vk::Pipeline square = SquarePass(pipeline);
    // The answer travels in the Draw command, which carries the pipeline handle either way.
    const bool bind_pipeline = bound_state.BindPipeline(pipeline.Handle());
    if (square) {
        bound_state.PipelineBoundBehind(square);
    }
    scheduler.Record(RasterizerCommands::Draw{
        .indexed = indexed,
        .count = counts.count,
        .instance_count = counts.instances,
        .first = static_cast<uint32_t>(counts.vertex_offset),
        .first_instance = counts.instance_offset,
        .pipeline = pipeline.Handle(),
        .companion = square,
        .bind_pipeline = bind_pipeline,
    });

    if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
        const std::string suffix = CaptureDrawSuffix(regs, vertices.note);
        // The vertex state outlives the draw, so a note left here would show up again on the next
        // draw's line.
        vertices.note.clear();
        FrameCapture::RecordDraw(StageHash(vertex_stage), StageHash(pixel_stage), counts.count,
                                 counts.instances, suffix.c_str());
        if (((regs[kCbBlend0Control] >> 30) & 1) != 0 && ColorTargetBound(regs, 0)) {
            const uint32_t blend = regs[kCbBlend0Control];
            const uint32_t depth = regs[kRecordDbDepthControl];
            // A blend value of 0x40000504 has bit 30 set and prints as src 4, dst 5, func 0. The
            // cast prints just the low 32 bits of the pixel shader's hash.
            std::string note =
                fmt::format("\n  blend ps {:08x} idx {}: src {} dst {} func {} z {}{}",
                            static_cast<uint32_t>(StageHash(pixel_stage)), counts.count,
                            blend & 0x1F, (blend >> 8) & 0x1F, (blend >> 5) & 7,
                            (depth >> 1) & 1, (depth >> 2) & 1);
            // Cuts the note to 127 characters, 128 bytes with the terminator. The minimum matters
            // because resizing a shorter string to 127 would pad it with null characters.
            note.resize(std::min<size_t>(note.size(), 127));
            FrameCapture::AppendNote(note.c_str());
        }
    }
    // A dropped draw never gets here, which is why `drop` ends the use of its images itself.
    TrackDrawAccesses(*draw_bindings, false, *binding_services);
    scheduler.DispatchChunks(false);
}

void Rasterizer::ScopeMarkerBegin(std::string_view label, bool) {
    // Draws still queued in the pipe have to be recorded first, or the label would open ahead of
    // them in the command buffer. 261 is the pipe's last wait category, kWaitRasterizer.
    WaitDrawPipe(261, "ScopeMarkerBegin");
    if (!switches.markers) {
        return;
    }
    // Held in a named string because the label info keeps only a pointer to its characters until
    // the call below.
    const std::string text = MarkerText(label);
    const vk::DebugUtilsLabelEXT info{.pLabelName = text.c_str(), .color = {}};
    scheduler.DirectCommandBuffer().beginDebugUtilsLabelEXT(info);
}

void Rasterizer::ScopeMarkerEnd(bool) {
    // The same wait as at the start of a label, so draws queued inside the scope are recorded
    // before it closes. Both ends test the same switch, which keeps begin and end calls paired
    // while it does not change.
    WaitDrawPipe(261, "ScopeMarkerEnd");
    if (!switches.markers) {
        return;
    }
    scheduler.DirectCommandBuffer().endDebugUtilsLabelEXT();
}

} // namespace Vulkan
