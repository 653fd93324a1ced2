// The draw-pipe hand-off: draws queued by the command-processor thread as self-contained
// packets with their constant-ring copies, in-order operations, the drains, the pending GPU
// writes, the kept draw-preparation submissions and the pipe's statistics; and on the
// draw-record thread, each packet applied to the register mirror and recorded.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <x86intrin.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Moves draw recording off the command-processor thread. QueueDrawToPipe and RunInOrder write
// packets into the pipe, and HandleDrawPacket receives them on the pipe's own thread, where the
// PipeState methods install the stages and registers and record the work. Both sides share
// PipeState, and the pipe's write and executed positions tell the producer what is still
// outstanding: pending GPU writes and kept submissions are both measured against them.
// StartDrawPipe has to run before anything can be queued, and work done directly on the
// command-processor thread has to drain the pipe first to keep its place in the order.
thread_local const uint8_t* installed_dispatch_block = nullptr;
// Belongs to the thread and not to a Rasterizer. It is set once by MarkDrawRecordThread and stays
// set for the life of that thread.
thread_local bool draw_record_thread = false;

// Bits of the disabled-optimisations mask.
constexpr uint64_t kNoPreparedStagesBit = 1ull << 12;
// While set, QueueDrawToPipe skips UploadInlineBuffers, so the stages go into the packet with
// empty upload lists.
constexpr uint64_t kNoConstantUploadsBit = 1ull << 36;
constexpr uint64_t kNoDrawPipeBit = 1ull << 37;
// While set, FilterForPipe drains the pipe and filters on the calling thread instead of queueing a
// FilterOnly packet.
constexpr uint64_t kFilterDirectlyBit = 1ull << 42;

// In bytes and inclusive: a range of 16384 bytes is still copied into the ring, one of 16385 is
// not.
constexpr uint64_t kMaxConstantCopy = 16384;
// Applies separately to resource-table and register-copy reports, and the counters are shared by
// the whole process, so a persistent mismatch cannot flood the output.
constexpr uint32_t kMaxVerifyReports = 32;
constexpr uint32_t kRasterizerWait = DrawPipe::kWaitRasterizer;
constexpr uint32_t kDrawWait = 260;

std::atomic<uint32_t> resource_table_reports{0};
std::atomic<uint32_t> register_copy_reports{0};

// Given to the pipe as its thread-start hook in StartDrawPipe. PacketRingView and
// IsDrawRecordThread depend on the flag set here.
void MarkDrawRecordThread() {
    draw_record_thread = true;
    Rasterizer::SetGpuWorkThread(true);
}

// Any value of DUSKREND_FRAME_STATS turns the pipe's statistics on, 0 included.
bool PipeStatsOn() {
    static const bool on = std::getenv("DUSKREND_FRAME_STATS") != nullptr;
    return on;
}

// The static is initialised on the first call, so changing the environment variable later in the
// run has no effect.
uint64_t ProcessVerifyPeriod() {
    static const uint64_t period = DrawPipeVerifyPeriod(std::getenv("DUSKREND_PIPE_VERIFY"));
    return period;
}

// The default walker_runner, which VerifyPacket hands to the resource-table comparison. The result
// is the number of words the walker could not read, not a success flag.
uint32_t RunStageWalker(const Shader::Info& stage, uint32_t* flat_buffer) {
    return Shader::RunSrtWalker(stage.srt_walker, flat_buffer).unread_words;
}

// The packet's pipeline, of the kind its packet kind says. Pipelines live as long as the
// rasterizer; the record operations take them as the entries found them.
GraphicsPipeline* GraphicsOf(const DrawPipePacketView& packet) {
    // The queueing side stores a Pipeline pointer, so the cast goes back to Pipeline before
    // stepping down to the derived class. Nothing is checked at run time: the caller must have
    // looked at the packet kind first.
    const auto* base = static_cast<const Pipeline*>(packet.head.pipeline);
    return const_cast<GraphicsPipeline*>(static_cast<const GraphicsPipeline*>(base));
}
ComputePipeline* ComputeOf(const DrawPipePacketView& packet) {
    const auto* base = static_cast<const Pipeline*>(packet.head.pipeline);
    return const_cast<ComputePipeline*>(static_cast<const ComputePipeline*>(base));
}

bool UsesDispatchBlock(uint32_t kind) {
    return kind == static_cast<uint32_t>(DrawPipePacketKind::Dispatch) ||
           kind == static_cast<uint32_t>(DrawPipePacketKind::DispatchIndirect);
}

} // namespace

// Null except while Record is handling a Dispatch or DispatchIndirect packet on the calling
// thread. The pointer comes from that packet, so it should not be kept beyond the recording.
const uint8_t* InstalledDispatchBlock() {
    return installed_dispatch_block;
}

bool OnDrawRecordThread() {
    return draw_record_thread;
}

// Parses a leading decimal number and ignores what follows it: "12abc" gives 12. Null, text
// without digits, zero and negative values all give 0, which turns verification off.
uint64_t DrawPipeVerifyPeriod(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    return end == value || parsed <= 0 ? 0 : static_cast<uint64_t>(parsed);
}

// The mirror starts from the reset register values. The first QueueDrawToPipe call overwrites it
// with the live registers, so these values matter only until then.
Rasterizer::PipeState::PipeState(Rasterizer& owner)
    : rasterizer(owner), mirror(std::make_unique<AmdGpu::Liverpool::Regs>()),
      walker_runner(&RunStageWalker) {
    mirror->Reset();
}

void Rasterizer::PipeState::RunOperation(AmdGpu::InOrderOperation operation,
                                         std::span<const uint8_t> arguments) {
    operation(rasterizer, arguments);
}

// Points the current stage snapshots at the packet's own user data and flat buffers, so recording
// reads the values as they were queued even if the producer has since moved on. Only pointers are
// stored, so the packet memory must outlive the recording. Entries past the new count keep old
// contents, which is why both counts have to be updated with the arrays.
void Rasterizer::PipeState::InstallStages(std::span<const DrawPipeStage> stages) {
    Shader::StageSnapshotTable& snapshots = Shader::CurrentStageSnapshots();
    for (size_t i = 0; i < stages.size(); ++i) {
        const DrawPipeStage& stage = stages[i];
        snapshots.entries[i] = {
            .info = stage.stage,
            .user_data = stage.user_data.data(),
            .user_data_count = static_cast<uint32_t>(stage.user_data.size()),
            .flat_buffer = stage.flat_user_data.data(),
            .flat_buffer_count = static_cast<uint32_t>(stage.flat_user_data.size()),
            .code_address = stage.base_address,
        };
        ring_stages[i] = {stage.stage, stage.uploads};
    }
    snapshots.count = static_cast<uint32_t>(stages.size());
    ring_stage_count = static_cast<uint32_t>(stages.size());
    if (ring) {
        ring_view.stages = std::span(ring_stages.data(), ring_stage_count);
    }
    InstallRegisters(mirror.get());
}

// Checks a packet in two ways: each stage's resource table against the walker's result, then the
// register mirror against the full register copy in the packet. It only prints differences; the
// packet is recorded from the same data either way.
void Rasterizer::PipeState::VerifyPacket(const DrawPipePacketView& packet) {
    for (uint32_t i = 0; i < packet.head.stage_count; ++i) {
        // Reaching the limit ends only the stage comparison; the register check below has its own
        // counter and still runs.
        if (resource_table_reports.load(std::memory_order_relaxed) >= kMaxVerifyReports) {
            break;
        }
        const DrawPipeStage& stage = packet.stages[i];
        const auto difference = CompareResourceTables(stage, walker_runner);
        if (!difference) {
            continue;
        }
        resource_table_reports.fetch_add(1, std::memory_order_relaxed);
        std::fputs(ResourceTableReport(stage.stage->pgm_hash, *difference,
                                       static_cast<uint32_t>(stage.flat_user_data.size()),
                                       static_cast<uint32_t>(stage.user_data.size()))
                       .c_str(),
                   stdout);
        std::fflush(stdout);
    }
    if (register_copy_reports.load(std::memory_order_relaxed) >= kMaxVerifyReports) {
        return;
    }
    if (const auto word = FirstRegisterDifference(*mirror, packet.register_copy)) {
        register_copy_reports.fetch_add(1, std::memory_order_relaxed);
        std::fputs(RegisterCopyReport(*word, mirror->reg_array[*word], packet.register_copy[*word])
                       .c_str(),
                   stdout);
        std::fflush(stdout);
    }
}

// Chooses the record operation by packet kind. A packet probe that returns false suppresses the
// recording altogether, and it is asked before the dispatch block is installed, so the early
// return leaves no stale block behind.
void Rasterizer::PipeState::Record(const DrawPipePacketView& packet) {
    Rasterizer& r = rasterizer;
    const auto kind = static_cast<DrawPipePacketKind>(packet.head.kind);
    if (packet_probe && !packet_probe(packet)) {
        return;
    }
    // Set only for the two dispatch kinds and cleared after the switch, so a draw recorded next
    // cannot pick up the previous dispatch's block.
    if (UsesDispatchBlock(packet.head.kind)) {
        installed_dispatch_block = packet.dispatch_block;
    }
    switch (kind) {
    case DrawPipePacketKind::Draw:
        r.scheduler.PopPendingOperations();
        r.DrawRecord(*GraphicsOf(packet), packet.head.prepared, packet.head.indexed != 0,
                     packet.head.index_offset);
        break;
    case DrawPipePacketKind::FilterOnly:
        r.scheduler.PopPendingOperations();
        // The draw itself was rejected when it was queued, so only the filter's work remains. A
        // false result means the filter dropped the draw, and it is counted just as FilterForPipe
        // counts it on its direct path.
        if (!r.FilterDraw()) {
            ++r.draw_entry->filtered;
        }
        break;
    case DrawPipePacketKind::Dispatch:
        r.DispatchRecord(*ComputeOf(packet));
        break;
    case DrawPipePacketKind::DrawIndirect:
        r.DrawIndirectRecord(*GraphicsOf(packet), packet.head.indexed != 0,
                             {packet.indirect.address, packet.indirect.count_address,
                              packet.indirect.stride, packet.indirect.max_count});
        break;
    case DrawPipePacketKind::DispatchIndirect:
        r.DispatchIndirectRecord(*ComputeOf(packet), packet.indirect.address,
                                 packet.indirect.stride);
        break;
    case DrawPipePacketKind::Operation:
        break;
    }
    installed_dispatch_block = nullptr;
}

// Draw packets carry the ring's write position as it stood after their own copies were reserved.
// Passing a position on here tells the ring how far its space is in use; without a ring there is
// nothing to track.
void Rasterizer::PipeState::NoteRingUse(uint64_t position) {
    if (ring) {
        ring->NoteUse(position);
    }
}

// Creates the pipe last, because its thread reaches packets through pipe_state and needs the ring,
// its view and the alignment to be in place already.
void Rasterizer::StartDrawPipe(std::function<bool(const DrawPipePacketView&)> packet_probe) {
    pipe_state = std::make_unique<PipeState>(*this);
    pipe_state->packet_probe = std::move(packet_probe);
    pipe_state->ring = std::make_unique<ConstantRing>(instance, scheduler);
    // The ring's buffer never changes: its handle and mapping are taken once, not per packet.
    pipe_state->ring_view.handle = pipe_state->ring->GetBuffer().Handle();
    pipe_state->ring_view.mapped = pipe_state->ring->GetBuffer().MappedData().data();
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // Vulkan requires both limits to be powers of two, so the larger one satisfies both: with 64
    // for uniform and 16 for storage buffers, every copy is placed on a 64-byte boundary and can
    // be bound either way. The 1 keeps the result from being zero.
    pipe_state->storage_alignment =
        std::max<uint64_t>({limits.minUniformBufferOffsetAlignment,
                            limits.minStorageBufferOffsetAlignment, 1});
    // Copies in push-data windows bind the whole ring where one descriptor can hold it.
    if (limits.maxStorageBufferRange >= ConstantRing::kSize) {
        pipe_state->ring_view.whole_range = ConstantRing::kSize;
    }
    pipe_state->pipe = std::make_unique<DrawPipe>(
        &Rasterizer::HandleDrawPacket, this,
        DrawPipe::Settings{.spin_budget_us = -1, .on_thread_start = &MarkDrawRecordThread});
}

// The pipe goes first, while pipe_state still points at the rest of the state. Resetting
// pipe_state directly would null that pointer before the pipe's destructor ran, and
// HandleDrawPacket dereferences it for each remaining packet.
void Rasterizer::StopDrawPipe() {
    if (pipe_state) {
        // Runs every queued packet first.
        pipe_state->pipe.reset();
        pipe_state.reset();
    }
}

void Rasterizer::HandleDrawPacket(void* self, const uint8_t* payload, uint32_t length) {
    Vulkan::RunDrawPacket(payload, length, *static_cast<Rasterizer*>(self)->pipe_state);
}

bool Rasterizer::HasDrawPipe() const {
    return pipe_state != nullptr;
}

// Without a pipe, this and the executed position are both 0, so a caller comparing them sees
// nothing outstanding.
uint64_t Rasterizer::DrawPipeWritePosition() const {
    return pipe_state ? pipe_state->pipe->WritePosition() : 0;
}

uint64_t Rasterizer::DrawPipeExecutedPosition() const {
    return pipe_state ? pipe_state->pipe->ExecutedPosition() : 0;
}

bool Rasterizer::IsDrawRecordThread() const {
    return pipe_state != nullptr && draw_record_thread;
}

DrawPipe* Rasterizer::GetDrawPipe() const {
    return pipe_state ? pipe_state->pipe.get() : nullptr;
}

// Null on any thread but a draw-record thread, because InstallStages rewrites the view's stage
// list for each packet and it only makes sense beside the packet being recorded.
const ConstantRingView* Rasterizer::PacketRingView() const {
    if (!pipe_state || !pipe_state->ring || !draw_record_thread) {
        return nullptr;
    }
    return &pipe_state->ring_view;
}

// Tested on each call instead of being cached, since the optimisation mask and the markers switch
// are read afresh. A false result does not mean the pipe is empty: packets queued earlier may
// still be running.
bool Rasterizer::DrawPipeUsable() const {
    return pipe_state != nullptr && liverpool != nullptr && !switches.markers &&
           (gpu_disabled_optimizations_mask() & kNoDrawPipeBit) == 0;
}

// Returns true when the operation was queued and will run later, false when it has already run on
// the calling thread. The direct path drains first so that the operation still follows the draws
// queued before it.
bool Rasterizer::RunInOrder(AmdGpu::InOrderOperation operation, std::span<const uint8_t> args,
                            uint64_t mask_bits) {
    const uint64_t mask = gpu_disabled_optimizations_mask();
    // Only the command-processor thread may write into the pipe.
    const bool producer = liverpool != nullptr && liverpool->IsCommandProcessorThread();
    if (!DrawPipeUsable() || (mask & mask_bits) != 0 || !producer) {
        WaitDrawPipe(kRasterizerWait, "RunInOrder");
        operation(*this, args);
        return false;
    }
    DrawPipe& pipe = *pipe_state->pipe;
    uint8_t* payload = pipe.Begin(OperationPacketBytes(args.size()));
    pipe.End(WriteOperationPacket(payload, operation, args));
    return true;
}

// Does nothing off the command-processor thread. In particular, work running on the draw-record
// thread can call through here without waiting for its own packet to finish.
void Rasterizer::WaitDrawPipe(uint32_t category, std::string_view label) {
    if (!pipe_state || liverpool == nullptr || !liverpool->IsCommandProcessorThread()) {
        return;
    }
    const uint64_t cycles = pipe_state->pipe->WaitIdle(category);
    if (cycles != 0 && PipeStatsOn()) {
        // The lookup uses the string view, and a string is built only when a site is first seen
        // since the last report cleared the map.
        auto site = pipe_state->site_cycles.find(label);
        if (site == pipe_state->site_cycles.end()) {
            site = pipe_state->site_cycles.emplace(std::string(label), 0).first;
        }
        site->second += cycles;
    }
}

// Tags the range with the current write position, so it counts as pending until the draw-record
// thread has executed everything queued up to this call.
void Rasterizer::NotePendingGpuWrite(uint64_t address, uint64_t size) {
    if (!pipe_state || size == 0) {
        return;
    }
    pipe_state->pending_writes.Note(address, size, pipe_state->pipe->WritePosition());
}

bool Rasterizer::IsPendingGpuWrite(uint64_t address, uint64_t size) {
    if (!pipe_state) {
        return false;
    }
    // Ranges are half-open. If the records span 0x1000 to 0x2000, a query starting at 0x2000 or
    // one ending exactly at 0x1000 returns false here, without touching the other thread's cache
    // line.
    const PendingGpuWrites& writes = pipe_state->pending_writes;
    // The executed position lies on the line the draw-record thread writes after every entry:
    // read only when a record could overlap.
    if (writes.Records().empty() || address >= writes.HighestEnd() ||
        address + size <= writes.LowestBegin()) {
        return false;
    }
    return pipe_state->pending_writes.IsPending(address, size,
                                                pipe_state->pipe->ExecutedPosition());
}

// Releases submissions the draw-record thread has finished with, then keeps the current one if
// packets are still outstanding. Entries are appended with increasing write positions, so looking
// at the front is enough: one kept at position 4096 goes once the executed position reaches 4096.
void Rasterizer::KeepSubmissionAlive() {
    if (!pipe_state) {
        return;
    }
    PipeState& state = *pipe_state;
    const uint64_t executed = state.pipe->ExecutedPosition();
    while (!state.kept_submissions.empty() &&
           state.kept_submissions.front().sequence <= executed) {
        state.kept_submissions.pop_front();
    }
    if (executed != state.pipe->WritePosition() && draw_preparation) {
        // Queued packets may point at prepared draws of the current submission.
        state.kept_submissions.push_back(
            {state.pipe->WritePosition(), draw_preparation->CurrentSubmission()});
    }
}

// Returns true when the caller should go on and issue the draw, false when it has been dealt with
// here. By default, a draw of another class becomes a FilterOnly packet, so its filter runs in
// order with the queued draws and the producer does not stall.
bool Rasterizer::FilterForPipe(bool indexed, uint32_t index_offset) {
    if (ClassifyDraw(liverpool->regs) == DrawPass::Draw) {
        return true;
    }
    if ((gpu_disabled_optimizations_mask() & kFilterDirectlyBit) == 0) {
        QueueDrawToPipe(nullptr, nullptr, indexed, index_offset, nullptr, nullptr);
        return false;
    }
    WaitDrawPipe(kDrawWait, "Draw");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        ++draw_entry->filtered;
        return false;
    }
    return true;
}

// Builds one packet: register changes first, then the constant copies, then the packet itself. The
// copies have to be finished before Begin, because the packet size depends on the stage uploads
// and CopyQueuedGuestRanges may drain the pipe. It uses pipe_state and liverpool unchecked, so
// callers need a usable pipe.
void Rasterizer::QueueDrawToPipe(const Pipeline* pipeline, const PreparedDraw* prepared,
                                 bool indexed, uint32_t index_offset,
                                 const uint8_t* dispatch_block, const DrawPipeIndirect* indirect) {
    PipeState& state = *pipe_state;
    DrawPipe& pipe = *state.pipe;
    AmdGpu::Liverpool::RegBlockChanges& changes = liverpool->reg_changes;
    // The first packet copies all registers straight into the mirror, so the recorded changes are
    // already covered and are cleared. That packet therefore lists no blocks and has
    // registers_reset false; later ones list only what changed.
    if (!state.mirror_seeded) {
        *state.mirror = liverpool->regs;
        changes.blocks.reset();
        changes.all = false;
        state.mirror_seeded = true;
    }
    uint16_t block_count = 0;
    // Turns the bit set into a compact, ascending list: with bits 3 and 40 set, queue_blocks
    // starts with 3, 40 and block_count is 2.
    if (changes.blocks.any()) {
        for (size_t b = changes.blocks._Find_first(); b < changes.blocks.size();
             b = changes.blocks._Find_next(b)) {
            state.queue_blocks[block_count++] = static_cast<uint16_t>(b);
        }
    }

    const uint64_t mask = gpu_disabled_optimizations_mask();
    std::array<DrawPipeStage, kMaxPipeStages> stages{};
    uint32_t stage_count = 0;
    state.queue_copy_count = 0;
    if (pipeline != nullptr) {
        // Compute occupies the last stage slot, so a compute pipeline visits only that slot and a
        // graphics pipeline visits all the slots before it.
        const size_t first = pipeline->IsCompute() ? kPipelineStages - 1 : 0;
        const size_t last = pipeline->IsCompute() ? kPipelineStages : kPipelineStages - 1;
        for (size_t slot = first; slot < last; ++slot) {
            const Shader::Info* info = pipeline->GetStage(slot);
            if (info == nullptr) {
                continue;
            }
            // Absent stages are skipped, so j is a dense index and not the slot number. The same j
            // selects the upload list, and its count is cleared even when uploads are disabled, or
            // the packet would carry entries from an earlier one.
            const uint32_t j = stage_count++;
            state.queue_upload_counts[j] = 0;
            if (state.ring && (mask & kNoConstantUploadsBit) == 0) {
                UploadInlineBuffers(*info, prepared, j);
            }
            stages[j] = {info, info->pgm_base, info->user_data, info->flat_buffer,
                         std::span(state.queue_uploads[j].data(), state.queue_upload_counts[j])};
        }
        CopyQueuedGuestRanges();
    }

    // The kind follows from which pointers are present. No pipeline means FilterOnly; a dispatch
    // block means a dispatch, indirect if there are indirect arguments; otherwise the indirect
    // arguments alone separate DrawIndirect from Draw.
    DrawPipePacketKind kind = DrawPipePacketKind::Draw;
    if (pipeline == nullptr) {
        kind = DrawPipePacketKind::FilterOnly;
    } else if (dispatch_block != nullptr) {
        kind = indirect != nullptr ? DrawPipePacketKind::DispatchIndirect
                                   : DrawPipePacketKind::Dispatch;
    } else if (indirect != nullptr) {
        kind = DrawPipePacketKind::DrawIndirect;
    }
    // With a period of 100, a packet is verified when the queued count reads 0, 100, 200 and so
    // on. The zero test comes first because the remainder by 0 would be undefined.
    const uint64_t period = ProcessVerifyPeriod();
    const bool verify =
        period != 0 && pipe.Stats().queued_entries.load(std::memory_order_relaxed) % period == 0;
    const DrawPipeContents contents{
        .kind = kind,
        .pipeline = pipeline,
        .prepared = kind == DrawPipePacketKind::Draw ? prepared : nullptr,
        .index_offset = index_offset,
        .indexed = indexed,
        .registers_reset = changes.all,
        .blocks = std::span(state.queue_blocks.data(), block_count),
        .registers = &liverpool->regs,
        .stages = std::span(stages.data(), stage_count),
        .ring_position = state.ring ? state.ring->WritePosition() : 0,
        .dispatch_block = dispatch_block,
        .indirect = indirect,
        .verify = verify,
    };
    uint8_t* payload = pipe.Begin(DrawPipePacketBytes(contents));
    const uint32_t written = WriteDrawPipePacket(payload, contents);
    changes.blocks.reset();
    changes.all = false;
    pipe.End(written);
    // The draw's own written buffers last until its packet has executed.
    state.pending_writes.Settle(pipe.WritePosition());
    PrintDrawPipeStats();
}

// Sorts the stage's buffers into three cases: flat user data is copied into the ring at once,
// guest buffers the shader writes are noted as pending, and small read-only guest buffers are
// reserved for a later copy. A buffer that fits none of them simply gets no entry in the upload
// list.
void Rasterizer::UploadInlineBuffers(const Shader::Info& stage, const PreparedDraw* prepared,
                                     uint32_t list) {
    // The V#s draw preparation resolved for this stage, when it matches.
    const std::array<uint32_t, 4>* prepared_sharps = nullptr;
    if (prepared != nullptr && (gpu_disabled_optimizations_mask() & kNoPreparedStagesBit) == 0) {
        for (uint32_t s = 0; s < prepared->stage_count && s < prepared->stages.size(); ++s) {
            const PreparedStage& entry = prepared->stages[s];
            // The count has to match because the prepared sharps are indexed by the stage's own
            // buffer number. Without a match the pointer stays null and each sharp is read from
            // the stage instead.
            if (entry.info == &stage && entry.buffer_count == stage.buffers.size()) {
                prepared_sharps = entry.buffers;
                break;
            }
        }
    }
    // A range another stage of this packet copied already (the pixel stage reading the vertex
    // stage's record) binds that copy without probing the range again; only a write a stage
    // between them noted can make it stale.
    PipeState& state = *pipe_state;
    // Compares the size given by the sharp, not the clamped length. If a sharp asks for 8192 bytes
    // but 4096 are mapped, the copy has length 4096 and sharp_bytes 8192, so a second stage with
    // the same sharp still matches before any clamping.
    const auto copied = [&](uint64_t base, uint64_t bytes) -> const PipeState::QueuedCopy* {
        for (uint32_t c = 0; c < state.queue_copy_count; ++c) {
            const PipeState::QueuedCopy& copy = state.queue_copies[c];
            if (copy.address == base && copy.sharp_bytes == bytes) {
                return &copy;
            }
        }
        return nullptr;
    };
    for (uint32_t i = 0; i < stage.buffers.size(); ++i) {
        const Shader::BufferBinding& resource = stage.buffers[i];
        if (resource.buffer_kind == Shader::BufferKind::FlatUserData) {
            // The data lives in the stage's own vector, so it is passed as host bytes with guest
            // address 0. The length is in bytes: 10 words make 40.
            if (!stage.flat_buffer.empty()) {
                CopyToConstantRing(list, i, stage.flat_buffer.data(), 0,
                                   4 * stage.flat_buffer.size());
            }
            continue;
        }
        if (resource.buffer_kind != Shader::BufferKind::Guest) {
            continue;
        }
        const VertexSharpFields sharp =
            ReadVertexSharp(prepared_sharps != nullptr ? prepared_sharps[i]
                                                       : Shader::GetBufferSharp(resource, stage));
        if (!sharp.Live()) {
            continue;
        }
        // A written buffer must not be bound to a copy, since the shader's writes would land in
        // the ring and not in guest memory. If the copied range has a pending write, the code
        // falls through to the full checks below, which test for pending writes again.
        if (const PipeState::QueuedCopy* copy = resource.is_written == 0
                                                    ? copied(sharp.base, sharp.ByteSize())
                                                    : nullptr;
            copy != nullptr && !IsPendingGpuWrite(copy->address, copy->length)) {
            uint32_t& count = state.queue_upload_counts[list];
            if (count < kMaxStageUploads) {
                state.queue_uploads[list][count++] = {i, static_cast<uint32_t>(copy->length),
                                                      copy->ring_offset, copy->address};
            }
            continue;
        }
        const uint64_t length = memory->ClampToMapped(sharp.base, sharp.ByteSize());
        if (resource.is_written != 0) {
            // Noted before this draw's packet exists; settled with the position after it.
            pipe_state->pending_writes.Note(sharp.base, length, PendingGpuWrites::kUnsettled);
            continue;
        }
        // The CPU's view of the range must be current. If the GPU has modified it, or a queued
        // packet is still going to write it, a copy taken now would hold old data, so no upload is
        // made.
        if (length >= 1 && length <= kMaxConstantCopy &&
            !GetBufferCache().IsRegionGpuModified(sharp.base, length) &&
            !IsPendingGpuWrite(sharp.base, length)) {
            // The count grows only when a new copy was queued. It stays the same if the upload
            // list was full, the ring had no room or an existing copy was shared, and then there
            // is no new entry to give a sharp size.
            const uint32_t copies = state.queue_copy_count;
            CopyToConstantRing(list, i, nullptr, sharp.base, length);
            if (state.queue_copy_count != copies) {
                state.queue_copies[copies].sharp_bytes = sharp.ByteSize();
            }
        }
    }
}

// Host bytes are copied and flushed here. Guest ranges only get ring space and an entry in
// queue_copies; their bytes arrive in CopyQueuedGuestRanges, which has to run before the packet is
// published.
void Rasterizer::CopyToConstantRing(uint32_t list, uint32_t index, const void* host_bytes,
                                    uint64_t address, uint64_t length) {
    PipeState& state = *pipe_state;
    uint32_t& count = state.queue_upload_counts[list];
    if (count >= kMaxStageUploads) {
        return;
    }
    if (host_bytes == nullptr) {
        // Another stage of this packet reads the same bytes: one copy serves both.
        for (uint32_t c = 0; c < state.queue_copy_count; ++c) {
            const PipeState::QueuedCopy& copy = state.queue_copies[c];
            if (copy.address == address && copy.length == length) {
                state.queue_uploads[list][count++] = {index, static_cast<uint32_t>(length),
                                                      copy.ring_offset, address};
                return;
            }
        }
    }
    // When the ring cannot supply the space, the function returns without adding an upload entry,
    // so the list never refers to an offset that was not reserved.
    const auto reservation = state.ring->Reserve(length, state.storage_alignment);
    if (!reservation) {
        return;
    }
    if (host_bytes != nullptr) {
        std::memcpy(reservation->data, host_bytes, length);
        state.ring->GetBuffer().Flush(reservation->offset, length);
    } else {
        // Copied with the packet's other guest ranges.
        state.queue_copies[state.queue_copy_count++] = {address, length, reservation->offset,
                                                        reservation->data};
    }
    state.queue_uploads[list][count++] = {index, static_cast<uint32_t>(length),
                                          reservation->offset, host_bytes ? 0 : address};
}

// Fills the ring space reserved for the packet's guest ranges. Readbacks already pending are
// resolved first, then the copy is repeated until no new readback has appeared while it ran.
void Rasterizer::CopyQueuedGuestRanges() {
    PipeState& state = *pipe_state;
    const uint32_t n = state.queue_copy_count;
    if (n == 0) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    // Read before the pending check, so that a readback registered between that check and the copy
    // still shows up as a changed generation.
    uint64_t generation = textures.ReadbackGeneration();
    const auto resolve_readbacks = [&](bool only_pending) {
        bool drained = false;
        for (uint32_t c = 0; c < n; ++c) {
            const PipeState::QueuedCopy& copy = state.queue_copies[c];
            if (only_pending && !textures.IsReadbackPending(copy.address, copy.length)) {
                continue;
            }
            // Drains at most once per pass, and only when some range needs resolving; packets
            // without pending readbacks never stall here.
            if (!drained) {
                WaitDrawPipe(kRasterizerWait, "CopyToConstantRing");
                drained = true;
            }
            textures.ResolveReadbacks(copy.address, copy.length, true,
                                      VideoCore::ReadbackSource::CpuRead);
        }
    };
    resolve_readbacks(true);
    // Large enough for the worst case: each queued copy also takes one entry in a stage's upload
    // list, and those lists hold at most kMaxStageUploads entries each.
    std::array<Core::MemoryManager::SparseCopy, kMaxPipeStages * kMaxStageUploads> copies;
    for (uint32_t c = 0; c < n; ++c) {
        const PipeState::QueuedCopy& copy = state.queue_copies[c];
        copies[c] = {copy.address, copy.data, copy.length};
    }
    // If the generation was 7 before the copy and is 8 after it, the bytes may predate the new
    // readback. The code remembers 8, resolves all ranges and copies again, and it leaves the loop
    // once the generation still reads 8.
    for (;;) {
        // One hold of the guest-memory lock for every range of the packet.
        memory->CopySparseMemoryAll(copies.data(), n);
        const uint64_t now = textures.ReadbackGeneration();
        if (now == generation) {
            break;
        }
        generation = now;
        resolve_readbacks(false);
    }
    VideoCore::Buffer& buffer = state.ring->GetBuffer();
    // Flushed only after the loop has settled, so the device sees the bytes of the last copy.
    for (uint32_t c = 0; c < n; ++c) {
        buffer.Flush(state.queue_copies[c].ring_offset, state.queue_copies[c].length);
    }
}

void Rasterizer::PrintDrawPipeStats() {
    if (!PipeStatsOn() || !pipe_state) {
        return;
    }
    if (const auto text = DrawPipeStatsText(std::chrono::steady_clock::now(), __rdtsc())) {
        std::fputs(text->c_str(), stdout);
        std::fflush(stdout);
    }
}

// Returns text at most once per interval and otherwise nothing. The first call that passes the
// entry check only stores a baseline, since rates need two samples. Time and cycle count are
// parameters, so both ends of an interval come from the caller's clocks.
std::optional<std::string> Rasterizer::DrawPipeStatsText(std::chrono::steady_clock::time_point now,
                                                         uint64_t cycles_now) {
    if (!PipeStatsOn() || !pipe_state) {
        return std::nullopt;
    }
    PipeState& state = *pipe_state;
    DrawPipe::Statistics& stats = state.pipe->Stats();
    const uint64_t entries = stats.queued_entries.load(std::memory_order_relaxed);
    // Lets the rest run only when the entry count is a multiple of 1024, which keeps the cost low
    // for a function called after each queued draw.
    if (entries % 1024 != 0) {
        return std::nullopt;
    }
    const uint64_t waits = stats.total_waits.load(std::memory_order_relaxed);
    const uint64_t wait_cycles = stats.total_wait_cycles.load(std::memory_order_relaxed);
    const uint64_t execution = stats.execution_cycles.load(std::memory_order_relaxed);
    if (!state.stats_started) {
        state.stats_started = true;
        state.stats_time = now;
        state.stats_cycles = cycles_now;
        state.stats_entries = entries;
        state.stats_waits = waits;
        state.stats_wait_cycles = wait_cycles;
        state.stats_execution_cycles = execution;
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(now - state.stats_time).count();
    // The baseline is left alone here, so a short interval keeps growing until a later check finds
    // at least five seconds.
    if (seconds < 5.0) {
        return std::nullopt;
    }
    // The lower bound of 1 prevents a division by zero if the cycle counter has not advanced.
    const double cycles =
        static_cast<double>(std::max<uint64_t>(cycles_now - state.stats_cycles, 1));
    // Rates come from differences against the baseline: 50,000 new entries in 5 seconds print as
    // 10000 draws/s, and 1,500 million waited cycles out of 15,000 million print as 10.0%.
    std::string text = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited "
        "{:.1f}%, stage B busy {:.1f}%\n  drains by reason/s:",
        double(entries - state.stats_entries) / seconds,
        double(waits - state.stats_waits) / seconds,
        double(wait_cycles - state.stats_wait_cycles) * 100 / cycles,
        double(execution - state.stats_execution_cycles) * 100 / cycles);
    for (uint32_t reason = 0; reason < DrawPipe::kWaitCategories; ++reason) {
        const uint64_t count = stats.wait_counts[reason].load(std::memory_order_relaxed);
        if (count == 0) {
            continue;
        }
        // Per-reason counters restart with each report, unlike the running totals above. The
        // exchange reads and clears the cycles in one step, so a concurrent addition is not lost
        // between the two.
        const uint64_t reason_cycles = stats.wait_cycles[reason].exchange(0);
        text += fmt::format(" {}={:.0f} ({:.1f}%)", DrawPipeWaitReasonName(reason),
                            double(count) / seconds, double(reason_cycles) * 100 / cycles);
    }
    text += "\n  stage A waits over 0.5%:";
    for (const auto& [site, site_cycles] : state.site_cycles) {
        if (double(site_cycles) > cycles * 0.005) {
            text += fmt::format(" {} {:.1f}%", site, double(site_cycles) * 100 / cycles);
        }
    }
    text += "\n";
    // Site cycles are measured against this interval only, so they are dropped along with the
    // per-reason counts before the new baseline is stored.
    state.site_cycles.clear();
    for (auto& count : stats.wait_counts) {
        count.store(0, std::memory_order_relaxed);
    }
    state.stats_time = now;
    state.stats_cycles = cycles_now;
    state.stats_entries = entries;
    state.stats_waits = waits;
    state.stats_wait_cycles = wait_cycles;
    state.stats_execution_cycles = execution;
    return text;
}

} // namespace Vulkan
