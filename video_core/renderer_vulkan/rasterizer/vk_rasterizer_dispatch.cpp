// The compute dispatch entries and their recording, and the decisions they share with the
// indirect draw entry.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dispatch.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/gpu_log.h"
#include "gpu/shim/capture/frame_capture.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"
#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_clamp.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// CountDispatch adds to it and DispatchCount reads it. No other data is ordered by the count, so
// relaxed atomics are enough.
std::atomic<uint64_t> dispatch_counter{0};

constexpr uint32_t kDispatchVgtPrimitiveType = 0xC242;
// s_mov_b32 vcc_hi with a literal: the header instruction that points at the block.
constexpr uint32_t kBinaryInfoHeader = 0xBEEB03FF;
// Seven characters without a terminating zero, so size() is directly the length to compare.
constexpr std::array<char, 7> kBinaryInfoMagic{'O', 'r', 'b', 'S', 'h', 'd', 'r'};
// In bytes from the program's start: a block found by the scan must begin below this offset.
constexpr uint64_t kBinaryInfoScan = 0x10000;
// Counted from the first byte of the magic. The hash takes the 8 bytes from here, so a block must
// be readable for 24 bytes before it is used.
constexpr uint64_t kBinaryInfoHashOffset = 16;
constexpr size_t kDispatchComputeSlot = 5;
// XORed into the shader hash, so a dispatch's profiler key differs from the bare hash of the same
// shader.
constexpr uint64_t kDispatchProfileKey = 0xD15A;

// Returned by DispatchBlock when there is no command processor to ask. It has static lifetime
// because DispatchBlock hands out a reference.
const std::array<uint32_t, AmdGpu::Liverpool::NumComputeRegs> kDetachedDispatchBlock{};

// A dispatch that binds nothing after all leaves its images without an access.
void ReleaseBoundImages(DrawBindings& draw, BindingServices& services) {
    // The span is built from image_count, so the images must be handed back before the count is
    // zeroed; the other way round, an empty span would be passed and the images would stay in use.
    services.EndImagesDrawUse(std::span(draw.images.data(), draw.image_count));
    draw.image_count = 0;
    draw.access_count = 0;
}

// The profiler's label of a dispatch, named the first time its key is seen.
void WriteDispatchTimestamp(uint64_t identifier, uint32_t x, uint32_t y, uint32_t z) {
    GpuProfiler* profiler = GpuProfiler::Get();
    if (profiler == nullptr) {
        return;
    }
    // The set and its lock are shared by every caller. A label keeps the group counts of the first
    // dispatch seen with its key: a shader first run as 8x8x1 and later as 16x16x1 stays labelled
    // 8x8x1.
    static std::mutex mutex;
    static std::unordered_set<uint64_t> named;
    const uint64_t key = identifier ^ kDispatchProfileKey;
    {
        std::scoped_lock lock{mutex};
        if (named.insert(key).second) {
            profiler->NameLabel(key, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)",
                                                 identifier, x, y, z));
        }
    }
    profiler->WriteTimestamp(key);
}

// Narrower than the "not Idle" tests in DispatchRecord: a capture in any state other than
// Capturing does not count here.
bool DispatchCaptureRecording() {
    return FrameCapture::CurrentState() == FrameCapture::State::Capturing;
}

// Raw dumps of the images a recorded dispatch binds, named after its shader.
void DumpDispatchImages(const DrawBindings& draw, uint64_t identifier,
                        VideoCore::TextureCache& cache) {
    if (!DiagImagesOn() || !DispatchCaptureRecording()) {
        return;
    }
    // Only the low 32 bits of the hash go into the name: 0x1122334455667788 gives cs55667788, so
    // shaders that agree in those bits share a name.
    const std::string name = fmt::format("cs{:08x}", static_cast<uint32_t>(identifier));
    for (uint32_t i = 0; i < draw.image_count; ++i) {
        const VideoCore::ImageId id{draw.images[i]};
        // The bindings hold plain ids, so an id is checked against the cache before its image is
        // touched.
        if (cache.IsLive(id)) {
            cache.DiagDumpImage(id, name);
        }
    }
}

// The block's hash when the block at `address` starts with the magic and is readable.
std::optional<uint64_t> ReadBinaryInfo(uint64_t address, BindingServices& services) {
    std::array<uint8_t, kBinaryInfoHashOffset + 8> block;
    // The order of the two tests matters: the block is uninitialised until the read succeeds, and
    // a failed read skips the comparison.
    if (!services.ReadGuest(address, block.data(), block.size()) ||
        std::memcmp(block.data(), kBinaryInfoMagic.data(), kBinaryInfoMagic.size()) != 0) {
        return std::nullopt;
    }
    uint64_t hash;
    // Copied bytewise, since the byte array promises no alignment for a 64-bit load.
    std::memcpy(&hash, block.data() + kBinaryInfoHashOffset, sizeof(hash));
    return hash;
}

constexpr uint64_t kIndirectDispatchBytes = 12;
constexpr uint32_t kDispatchThreadsIndex = 7; // COMPUTE_NUM_THREAD_X in the compute block
constexpr uint32_t kDispatchProgramIndex = 12; // COMPUTE_PGM_LO

// A group size the device cannot run is dropped before a pipeline is built for it.
bool DispatchGroupFits(const std::array<uint32_t, AmdGpu::Liverpool::NumComputeRegs>& block,
                       const Instance& instance, const char* entry) {
    // Both dispatch entries call this before they ask for a pipeline or choose between queueing
    // and recording, so a dropped dispatch costs only the log line. The message prints the low 16
    // bits of each thread register, and the program register shifted left by 8 because it counts
    // in units of 256 bytes.
    const auto& limits = instance.GetProperties().limits;
    const uint32_t* threads = block.data() + kDispatchThreadsIndex;
    if (GroupSizeFits(threads, limits.maxComputeWorkGroupSize.data(),
                      limits.maxComputeWorkGroupInvocations)) {
        return true;
    }
    LOG_ERROR("Render.Vulkan",
              "{} of the program at {:#x} dropped: {}x{}x{} threads per group; the device takes "
              "1 to {}x{}x{}, at most {} in all",
              entry, uint64_t{block[kDispatchProgramIndex]} << 8, threads[0] & 0xFFFF,
              threads[1] & 0xFFFF, threads[2] & 0xFFFF, limits.maxComputeWorkGroupSize[0],
              limits.maxComputeWorkGroupSize[1], limits.maxComputeWorkGroupSize[2],
              limits.maxComputeWorkGroupInvocations);
    return false;
}

} // namespace

// Decides whether an indirect draw may go through the draw pipe. The mode is bits 4 to 6 of the
// colour control register: 0x20 gives mode 2, which is refused, as are 3 and 5. Mode 0 is refused
// only when the registers also call for a depth-stencil copy. A zero primitive type or the
// kNoQueuedIndirect bit in the mask refuses as well.
bool MayQueueDrawIndirect(const AmdGpu::Liverpool::Regs& regs, bool pipe_usable, uint64_t mask) {
    const uint32_t mode = (regs[AmdGpu::Reg::CB_COLOR_CONTROL] >> 4) & 7;
    return pipe_usable && mode != 2 && mode != 3 && mode != 5 &&
           regs[kDispatchVgtPrimitiveType] != 0 && !(mode == 0 && DepthStencilCopyNeeded(regs)) &&
           (mask & kNoQueuedIndirect) == 0;
}

uint64_t DispatchCount() {
    return dispatch_counter.load(std::memory_order_relaxed);
}

void CountDispatch() {
    dispatch_counter.fetch_add(1, std::memory_order_relaxed);
}

bool SyncDispatchEnabled() {
    // The environment is read on the first call only; changing the variable later has no effect.
    static const bool on = SyncDispatchFrom(std::getenv("DUSKREND_SYNC_DISPATCH"));
    return on;
}

// Finds the shader hash stored next to a vertex or pixel program in guest memory. It first follows
// the pointer in the program's header instruction, and when that leads to no valid block it scans
// forward for the magic. It returns 0 both for a null program, without logging, and for a failed
// search, with an error.
uint64_t SearchBinaryInfo(const AmdGpu::Liverpool::Regs& regs, bool vertex_stage,
                          BindingServices& services) {
    const uint32_t lo = vertex_stage ? AmdGpu::Reg::SPI_SHADER_PGM_LO_VS
                                     : AmdGpu::Reg::SPI_SHADER_PGM_LO_PS;
    const uint64_t pair = regs[lo] | (uint64_t{regs[lo + 1]} << 32);
    // The register pair holds the address in units of 256 bytes, of which 40 bits are kept: a low
    // word of 0x00801234 with a zero high word gives 0x80123400.
    const uint64_t program = (pair & ((uint64_t{1} << 40) - 1)) * 256;
    if (program == 0) {
        return 0;
    }
    std::array<uint32_t, 2> header{};
    if (services.ReadGuest(program, header.data(), sizeof(header)) &&
        header[0] == kBinaryInfoHeader) {
        // The literal after the header instruction counts in pairs of dwords, with two dwords
        // added: a literal of 0x10 gives (32 + 2) * 4 = 136 bytes past the program. The magic is
        // still checked there, and a mismatch falls through to the scan.
        if (const auto hash = ReadBinaryInfo(program + (uint64_t{header[1]} * 2 + 2) * 4,
                                             services)) {
            return *hash;
        }
    }
    // The scan reads only what is mapped from the program on.
    const uint64_t readable =
        services.ClampToMapped(program, kBinaryInfoScan + kBinaryInfoHashOffset + 4);
    // The range asked for is just long enough for the last candidate: a block at offset 0xFFFC
    // ends at 0xFFFC + 24 = 0x10014, which is the scan size plus 20. When nothing is mapped the
    // vector is empty and the scan is skipped.
    std::vector<uint8_t> bytes(readable);
    if (readable != 0 && services.ReadGuest(program, bytes.data(), readable)) {
        // Only dword-aligned offsets are tried and the first match wins. The second condition
        // keeps both the comparison and the hash copy inside the bytes read when the mapped range
        // is short.
        for (uint64_t offset = 0; offset < kBinaryInfoScan &&
                                  offset + kBinaryInfoHashOffset + 8 <= readable;
             offset += 4) {
            if (std::memcmp(bytes.data() + offset, kBinaryInfoMagic.data(),
                            kBinaryInfoMagic.size()) == 0) {
                uint64_t hash;
                std::memcpy(&hash, bytes.data() + offset + kBinaryInfoHashOffset, sizeof(hash));
                return hash;
            }
        }
    }
    LOG_ERROR("Render.Vulkan", "Shader binary info not found for the {} program at {:#x}",
              vertex_stage ? "vertex" : "pixel", program);
    return 0;
}

const std::array<uint32_t, AmdGpu::Liverpool::NumComputeRegs>& Rasterizer::DispatchBlock() const {
    // On the draw-record thread: the block the dispatch's packet carried.
    if (const uint8_t* installed = InstalledDispatchBlock()) {
        // The installed bytes must hold a full block of NumComputeRegs dwords and stay in place
        // for as long as the caller uses the reference.
        return *reinterpret_cast<const std::array<uint32_t, AmdGpu::Liverpool::NumComputeRegs>*>(
            installed);
    }
    return liverpool != nullptr ? liverpool->DispatchComputeRegs() : kDetachedDispatchBlock;
}

uint64_t Rasterizer::SearchBinaryInfo(bool vertex_stage) {
    return Vulkan::SearchBinaryInfo(DrawRegs(), vertex_stage, *binding_services);
}

// Counts the dispatch before any check, so dropped ones are included. It then either queues the
// dispatch with its register block to the draw pipe, or drains and records it at once through
// DispatchRecord.
void Rasterizer::DispatchDirect() {
    CountDispatch();
    if (!DispatchGroupFits(DispatchBlock(), instance, "Dispatch")) {
        return;
    }
    const uint64_t mask = gpu_disabled_optimizations_mask();
    if (MayQueueDispatchDirect(DrawPipeUsable(), mask)) {
        if (ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
            QueueDrawToPipe(pipeline, nullptr, false, 0,
                            reinterpret_cast<const uint8_t*>(DispatchBlock().data()), nullptr);
        }
        // Returns even when no pipeline was obtained: the dispatch is then dropped without
        // draining.
        return;
    }
    Drain("DispatchDirect");
    if (ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        DispatchRecord(*pipeline);
    }
}

// Takes the same two routes as DispatchDirect, but does not add to the dispatch counter. The group
// counts are read from guest address base + offset.
void Rasterizer::DispatchIndirect(uint64_t base, uint32_t offset, uint32_t size) {
    if (!DispatchGroupFits(DispatchBlock(), instance, "Indirect dispatch")) {
        return;
    }
    const uint64_t mask = gpu_disabled_optimizations_mask();
    if (MayQueueDispatchIndirect(DrawPipeUsable(), mask)) {
        if (ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
            // The stride field carries the argument size here, as a dispatch has a single set of
            // arguments.
            const DrawPipeIndirect arguments{.address = base + offset, .stride = size};
            QueueDrawToPipe(pipeline, nullptr, false, 0,
                            reinterpret_cast<const uint8_t*>(DispatchBlock().data()), &arguments);
        }
        return;
    }
    Drain("DispatchIndirect");
    if (ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        DispatchIndirectRecord(*pipeline, base + offset, size);
    }
}

// Records one direct dispatch. Anything that can replace or drop it is tried before the render
// pass is ended, so a dispatch that turns out not to run leaves no command of its own behind.
// Access tracking follows the recorded command.
void Rasterizer::DispatchRecord(ComputePipeline& pipeline) {
    if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
        FrameCapture::OnDraw();
    }
    GetRecordedWork().dispatches.fetch_add(1, std::memory_order_relaxed);
    scheduler.PopPendingOperations();
    // A dispatch ends the pass whose targets wait to be dumped.
    DiagDumpPassImages(true);
    // Without a compute stage the identifier stays 0 and the copy-shader path is skipped; the
    // dispatch still goes on to binding.
    const Shader::Info* stage = pipeline.GetStage(kDispatchComputeSlot);
    const uint64_t identifier = stage != nullptr ? stage->pgm_hash : 0;
    const auto& block = DispatchBlock();
    // Dwords 1 to 3 of the block are the group counts in x, y and z.
    const uint32_t x = block[1], y = block[2], z = block[3];
    ThreadCurrentShaders() = {identifier, 0};

    if (stage != nullptr) {
        if (!copy_shader_recorder) {
            copy_shader_recorder =
                std::make_unique<RuntimeCopyShaderRecorder>(instance, scheduler, runtime);
        }
        // Comes before BindResources, so when the copy has been carried out there are no bound
        // images to release.
        if (ExecuteCopyShaderHLE(*stage, x, *binding_services, *copy_shader_recorder,
                                 gpu_disabled_optimizations_mask())) {
            return;
        }
    }
    // The device runs at most its limit of groups per dimension.
    const auto& limit = instance.GetProperties().limits.maxComputeWorkGroupCount;
    // Counts equal to the limit run; one more in a single dimension drops the whole dispatch.
    // Splitting it is not attempted. The test stands after the copy-shader path, which therefore
    // also serves counts beyond the limit.
    if (x > limit[0] || y > limit[1] || z > limit[2]) {
        LOG_ERROR("Render.Vulkan", "Dispatch of cs {:#x} with {}x{}x{} groups dropped: the "
                  "device takes at most {}x{}x{}",
                  identifier, x, y, z, limit[0], limit[1], limit[2]);
        return;
    }
    // False means that nothing is left to dispatch, but images may already have been bound by
    // then, so they must be released before returning.
    if (!BindResources(pipeline)) {
        ReleaseBoundImages(*draw_bindings, *binding_services);
        if (DispatchCaptureRecording()) {
            FrameCapture::RecordDroppedDispatch(
                "emulated as an image copy or clear, or a metadata clear", identifier, x, y, z);
        }
        return;
    }
    if (draw_bindings->barrier_pending) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a render pass instance, so rendering has to end
    // before the command is recorded.
    scheduler.EndRendering();
    WriteDispatchTimestamp(identifier, x, y, z);

    DescriptorWrites writes(draw_record->Writes().begin(), draw_record->Writes().end());
    pipeline.BindResources(writes, draw_record->push_data);
    if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
        FrameCapture::RecordDispatch(identifier, x, y, z);
    }
    scheduler.Record(RasterizerCommands::DispatchGroups{pipeline.Handle(), x, y, z});
    // Finish is handed over as a callback, together with the shader and the switch read from the
    // environment, after the dispatch has been recorded so that a wait covers it.
    SyncDispatchWith(identifier, SyncDispatchEnabled(), [&] { scheduler.Finish(); });
    DumpDispatchImages(*draw_bindings, identifier, GetTextureCache());
    TrackDrawAccesses(*draw_bindings, true, *binding_services);
    scheduler.DispatchChunks(false);
}

// Drops a dispatch only when its counts are known to be bad. Counts that cannot be read here pass,
// because DispatchIndirectRecord sends every set of arguments through the clamp before the device
// reads it.
bool Rasterizer::IndirectGroupsRunnable(uint64_t address, uint64_t identifier) {
    if (!IsMapped(address, kIndirectDispatchBytes)) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect dispatch of cs {:#x} dropped: its arguments at {:#x} are not in "
                  "mapped guest memory",
                  identifier, address);
        return false;
    }
    // Counts the GPU wrote are not in guest memory yet; those the CPU wrote are checked, since
    // the device would try to run whatever it reads.
    if (GetBufferCache().IsRegionGpuModified(address, kIndirectDispatchBytes)) {
        // Checking guest memory now would judge stale numbers, so the decision is left to the
        // clamp.
        return true;
    }
    std::array<uint32_t, 3> groups{};
    if (!binding_services->ReadGuest(address, groups.data(), kIndirectDispatchBytes)) {
        return true;
    }
    const auto& limit = instance.GetProperties().limits.maxComputeWorkGroupCount;
    if (groups[0] > limit[0] || groups[1] > limit[1] || groups[2] > limit[2]) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect dispatch of cs {:#x} with {}x{}x{} groups dropped: the device takes "
                  "at most {}x{}x{}",
                  identifier, groups[0], groups[1], groups[2], limit[0], limit[1], limit[2]);
        return false;
    }
    return true;
}

// The indirect counterpart of DispatchRecord, without the copy-shader path. The alignment and
// count checks come before BindResources, so their early returns have no images to release; only a
// failed bind does.
void Rasterizer::DispatchIndirectRecord(ComputePipeline& pipeline, uint64_t address,
                                        uint32_t size) {
    scheduler.PopPendingOperations();
    GetRecordedWork().dispatches.fetch_add(1, std::memory_order_relaxed);
    DiagDumpPassImages(true);
    const Shader::Info* stage = pipeline.GetStage(kDispatchComputeSlot);
    const uint64_t identifier = stage != nullptr ? stage->pgm_hash : 0;
    ThreadCurrentShaders() = {identifier, 0};
    // The GPU reads the group counts as dwords.
    if ((address & 3) != 0) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect dispatch of cs {:#x} dropped: its arguments at {:#x} are not "
                  "dword-aligned",
                  identifier, address);
        return;
    }
    if (!IndirectGroupsRunnable(address, identifier)) {
        return;
    }
    if (!BindResources(pipeline)) {
        ReleaseBoundImages(*draw_bindings, *binding_services);
        if (DispatchCaptureRecording()) {
            // The group counts are given as zeros, since they have not been read into this
            // function.
            FrameCapture::RecordDroppedDispatch(
                "indirect, emulated as an image copy or clear, or a metadata clear", identifier, 0,
                0, 0);
        }
        return;
    }
    const BoundBuffer arguments = binding_services->ObtainBuffer(address, size, false, false);
    // Counts the GPU writes reach the device cut to its limits by a pass of their own.
    if (!dispatch_clamp) {
        dispatch_clamp = std::make_unique<DispatchClamp>(instance, scheduler, runtime);
    }
    // From here on the dispatch uses the buffer and offset that Clamp returns, not the guest
    // arguments.
    const auto [counts, counts_offset] =
        dispatch_clamp->Clamp(arguments.buffer, arguments.offset);
    // A reference, so the flag in the bindings is updated too. The clamped counts are no part of
    // what BindResources looked at, so their 12 bytes need a check of their own; without the
    // barrier the device could read the counts before the clamp's write is visible.
    bool& barrier_pending = draw_bindings->barrier_pending;
    barrier_pending |= runtime.HasPendingBufferAccess(counts, counts_offset, 12, false);
    if (barrier_pending) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();

    DescriptorWrites writes(draw_record->Writes().begin(), draw_record->Writes().end());
    pipeline.BindResources(writes, draw_record->push_data);
    scheduler.Record(
        RasterizerCommands::DispatchIndirect{pipeline.Handle(), counts->Handle(), counts_offset});
    SyncDispatchWith(identifier, SyncDispatchEnabled(), [&] { scheduler.Finish(); });
    DumpDispatchImages(*draw_bindings, identifier, GetTextureCache());
    TrackDrawAccesses(*draw_bindings, true, *binding_services);
    scheduler.DispatchChunks(false);
}

} // namespace Vulkan
