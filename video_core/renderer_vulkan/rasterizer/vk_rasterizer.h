#pragma once
// The one object that turns the command processor's draws, dispatches and memory packets into
// recorded Vulkan work. It owns the page manager, the buffer and texture caches and the pipeline
// cache, attaches itself to the command processor, the memory manager and the page manager, and
// is the meeting point between guest memory and its GPU copies.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tsl/robin_map.h>

#include "runtime/gpu_services/memory_manager.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_policy.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_indirect.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory_report.h"

namespace Shader {
struct Info;
}
namespace vk {
class Pipeline;
}

namespace VideoCore {
class BufferCache;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class BindingServices;
class ComputePipeline;
struct ConstantRingView;
class DrawPreparation;
struct DrawBindings;
class DrawPipe;
struct DrawPipeIndirect;
struct DrawPipePacketView;
struct DrawRecordState;
struct DrawEntryState;
class GpuProfiler;
class GraphicsPipeline;
class Instance;
class Pipeline;
class PipelineCache;
struct RenderState;
struct RenderingTargets;
class Runtime;
class Scheduler;
struct VertexState;
class RuntimeCopyShaderRecorder;
class DispatchClamp;

class Rasterizer final : public AmdGpu::RasterizerInterface, public VideoCore::PageManagerRasterizer {
public:
    // How a rasterizer is built besides its objects; tests inject what the process would read.
    struct Options {
        ProcessorCounts processors = ReadProcessorCounts();
        // Null: the running game's page manager (the process's faults, the runtime's protection).
        std::function<std::unique_ptr<VideoCore::PageManager::Impl>()> page_impl;
        // Hears "build <step>" before each construction step and "undo <step>" for each step
        // taken back after a failure; may throw to fail the step.
        std::function<void(std::string_view)> step_probe;
        // Hears each drain and each call the memory operations and hooks make on the caches and
        // the runtime, by name, in order (tests).
        std::function<void(std::string_view)> call_probe;
        // Hears each draw-pipe packet on the draw-record thread before its record operation;
        // answering false skips that operation (tests whose pipelines are stand-ins).
        std::function<bool(const DrawPipePacketView&)> packet_probe;
        // The time the reload trigger's period is measured in; null: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> clock;
        // Draw preparation fills records for every submission instead of pausing while the
        // command processor's lookup memo answers (tests that read the records).
        bool draw_preparation_always_on = false;
        // When draw preparation pauses and resumes; unset: the policy's defaults.
        std::optional<DrawPrepPolicy::Thresholds> draw_preparation_thresholds;
    };

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool);
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool, Options options);
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // The command-processor thread, or a thread that set the GPU-work flag.
    bool IsGpuThread() const override;
    static void SetGpuWorkThread(bool on);
    // The barrier-flush hook: waits for a running texture-binding task.
    void JoinTextureHelper();
    // Runs only when DUSKREND_TEXTURE_HELPER starts with '1'.
    TextureBindHelper& TextureHelper() { return texture_helper; }

    const RasterizerSwitches& Switches() const { return switches; }
    VideoCore::BufferCache& GetBufferCache();
    VideoCore::TextureCache& GetTextureCache();
    VideoCore::PageManager& GetPageManager();
    PipelineCache& GetPipelineCache() { return *pipeline_cache; }
    // The pools and caches with their bytes (DUSKREND_MEMORY_STATS); on the recording thread.
    std::vector<MemoryPool> MemoryPools();

    // ---- Guest memory (any thread).
    bool IsMapped(uint64_t address, uint64_t size) const override;
    bool InvalidateMemory(uint64_t address, uint64_t size, bool on_gpu_thread);
    bool OnWriteFault(uint64_t address, bool on_gpu_thread) override;
    bool ReadMemory(uint64_t address, uint64_t size, bool on_gpu_thread) override;
    void MapMemory(uint64_t address, uint64_t size);
    void NotifyPageManagerMap(uint64_t address, uint64_t size);
    void UnmapMemory(uint64_t address, uint64_t size);
    // What the memory manager calls on this rasterizer.
    static Core::RasterizerHooks MemoryHooks();

    // ---- Fast-clear metadata: CMASK, FMASK and HTILE addresses of the render targets.
    void RegisterMetadata(uint64_t address, uint32_t layers);
    // Bit l: layer l's next pass is a clear. 0 for an address that is not registered.
    uint32_t FastClearMask(uint64_t address) const;
    // Render targets (vk_rasterizer_targets.cpp): whether layer's fast-clear bit of the address
    // was set (layer mod 32); clears it, so that one pass consumes each clear.
    bool ConsumeFastClear(uint64_t address, uint32_t layer);

    // ---- Command processor.
    void Draw(bool indexed, uint32_t index_offset, const PreparedDraw* prepared) override;
    void DrawIndirect(bool indexed, uint64_t base, uint32_t offset, uint32_t stride,
                      uint32_t max_count, uint64_t count_address, uint32_t base_vertex_location,
                      uint32_t start_instance_location) override;
    void DispatchDirect() override;
    void DispatchIndirect(uint64_t address, uint32_t offset, uint32_t size) override;
    bool RunInOrder(AmdGpu::InOrderOperation operation, std::span<const uint8_t> args,
                    uint64_t mask_bits) override;
    void WaitDrawPipe(uint32_t category, std::string_view label) override;
    bool HasDrawPipe() const override;
    uint64_t DrawPipeWritePosition() const override;
    uint64_t DrawPipeExecutedPosition() const override;
    bool IsDrawRecordThread() const override;
    void NotePendingGpuWrite(uint64_t address, uint64_t size) override;
    void BeforeGpuStore(uint64_t address, uint64_t size) override;
    void KeepSubmissionAlive() override;
    bool DebugMarkersEnabled() const override { return switches.markers; }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsertColor(std::string_view label, uint32_t color, bool from_guest) override;
    void WaitRecorder() override;
    void WaitIssuedHostCopies() override;
    void SignalAfterHostCopies(std::function<void()> callback) override;
    void ProcessDownloadImages() override;
    void Finish() override;
    uint32_t ReadDataFromGds(uint32_t offset) override;
    void FillBuffer(uint64_t address, uint32_t size, uint32_t value, bool is_gds) override;
    void CopyBuffer(uint64_t target, uint64_t source, uint32_t size, bool target_is_gds,
                    bool source_is_gds) override;
    void OnSubmit() override;
    void Flush() override;
    bool HasDrawPreparation() const override;
    std::shared_ptr<void> BuildSubmission(std::span<const uint32_t> dcb) override;
    void EnqueueSubmission(uint64_t sequence, std::shared_ptr<void> submission) override;
    void BeginSubmission(uint64_t sequence, const AmdGpu::Liverpool::Regs& regs,
                         uint64_t state_hash) override;
    const PreparedDraw* NextPrepared() override;
    void EndSubmission() override;
    bool PreparingSubmission() const override;

    // ---- Draw state (vk_rasterizer_draw_state.cpp).
    // Writes the draw's dynamic state into the scheduler's record and commits what changed.
    void UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed);
    // The companion pipeline the draw command runs a second time with, or null.
    vk::Pipeline SquarePass(const GraphicsPipeline& pipeline) const;
    // The profiler's label text of a pass; `image_ids` are the colour slots 0-7 and the depth
    // slot (0xFFFFFFFF: no image). Marks every bound target image used.
    std::string DescribePass(const RenderState& state, const std::array<uint32_t, 9>& image_ids,
                             const Shader::Info& vs, const Shader::Info* ps);
    // Marks the start of a pass other than the open one while the GPU profiler runs. The
    // targets' image ids are gathered only then: eight slots a draw lie 512 bytes apart.
    void WritePassTimestamp(const RenderState& state, const RenderingTargets& targets,
                            const Shader::Info& vs, const Shader::Info* ps);
    // The same into a given profiler (tests: the process-wide one outlives their devices).
    void WritePassTimestamp(GpuProfiler& profiler, const RenderState& state,
                            const std::array<uint32_t, 9>& image_ids, const Shader::Info& vs,
                            const Shader::Info* ps);

    // Set by resource binding when a bound stage uses the fault buffer.
    void NoteFaultBufferUse() { fault_buffer_used.store(true, std::memory_order_relaxed); }

    // ---- Vertex, index and buffer bindings (vk_rasterizer_vertex/buffers/bindings.*): the
    // services over this rasterizer's caches, and the vertex and per-draw binding state.
    BindingServices& GetBindingServices() { return *binding_services; }
    VertexState& GetVertexState() { return *vertex_state; }
    DrawBindings& GetDrawBindings() { return *draw_bindings; }

    // ---- Draw entry (vk_rasterizer_draw.cpp).
    // True when an ordinary draw must follow; false when a special pass consumed the packet.
    bool FilterDraw();
    // Whether a bound target was first seen, or seen again after 5 frames, in this frame.
    bool TargetsNewThisFrame();
    void OnFrameStart();
    // The process-wide frame and draw counters.
    static uint64_t CurrentFrame();
    static uint64_t DrawCount();
    const DrawEntryState& GetDrawEntryState() const { return *draw_entry; }
    // Null with 0 workers (DUSKREND_PREP_WORKERS=0).
    DrawPreparation* GetDrawPreparation() { return draw_preparation.get(); }

    // ---- Draw pipe hand-off (vk_rasterizer_handoff_queue.cpp); command-processor thread.
    // Whether draws and dispatches go through the pipe now: it exists, markers are off and the
    // disabled-optimisations mask does not switch it off.
    bool DrawPipeUsable() const;
    // Queues one packet: no pipeline a filter-only draw, a dispatch block a dispatch (with
    // `indirect` an indirect one), `indirect` alone an indirect draw, else a direct draw.
    void QueueDrawToPipe(const Pipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                         uint32_t index_offset, const uint8_t* dispatch_block,
                         const DrawPipeIndirect* indirect);
    // Whether queued, not yet executed work writes a byte of the range.
    bool IsPendingGpuWrite(uint64_t address, uint64_t size);
    void PrintDrawPipeStats();
    // The statistics text due at this time and time-stamp count, if any (PrintDrawPipeStats'
    // body; tests pass their own times).
    std::optional<std::string> DrawPipeStatsText(std::chrono::steady_clock::time_point now,
                                                 uint64_t cycles);
    // The pipe, or null when it is off (tests and statistics).
    DrawPipe* GetDrawPipe() const;
    // On the draw-record thread, the constant-ring copies of the packet being executed; null
    // elsewhere and without a ring.
    const ConstantRingView* PacketRingView() const;

private:
    struct Caches;
    struct PipeState;
    // Builds the pipe and its constant ring; stops the pipe after running what it holds.
    void StartDrawPipe(std::function<bool(const DrawPipePacketView&)> packet_probe);
    void StopDrawPipe();
    static void HandleDrawPacket(void* self, const uint8_t* payload, uint32_t length);
    // A draw through the pipe: a special pass is queued as a filter-only packet (or, with bit 42
    // of the mask, filtered here after a drain). True when an ordinary draw follows.
    bool FilterForPipe(bool indexed, uint32_t index_offset);
    void UploadInlineBuffers(const Shader::Info& stage, const PreparedDraw* prepared,
                             uint32_t list);
    void CopyToConstantRing(uint32_t list, uint32_t index, const void* host_bytes,
                            uint64_t address, uint64_t length);
    // The guest ranges the packet being queued copies into the ring, all in one go.
    void CopyQueuedGuestRanges();
    void Drain(std::string_view operation);
    void Note(std::string_view call) {
        if (call_probe) [[unlikely]] {
            call_probe(call);
        }
    }
    void CheckReloadTrigger();
    // A CPU write notice, or with write_fault a store that has not landed yet.
    bool Invalidate(uint64_t address, uint64_t size, bool on_gpu_thread, bool write_fault);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    std::unique_ptr<Caches> caches;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;

    MappedRanges mapped_ranges;
    mutable MappedRangesLock mapped_lock;

    std::unique_ptr<PipelineCache> pipeline_cache;
    RasterizerSwitches switches;

    mutable std::mutex metadata_mutex;
    struct FastClear {
        uint32_t layers;
        uint32_t mask;
    };
    tsl::robin_map<uint64_t, FastClear> fast_clear;

    std::function<void(std::string_view)> call_probe;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::atomic<bool> fault_buffer_used{false};
    // The colour attachment is also read by the draw; set by the render-target binding.
    bool feedback_loop = false;
    std::chrono::steady_clock::time_point next_reload_check{};
    bool attached_to_liverpool = false;
    // Frames closed (OnSubmit), for the memory report's period.
    uint64_t submits = 0;

    std::unique_ptr<BindingServices> binding_services;
    std::unique_ptr<VertexState> vertex_state;
    std::unique_ptr<DrawBindings> draw_bindings;
    TextureBindHelper texture_helper;

    const AmdGpu::Liverpool::Regs& DrawRegs() const;
    void DrawRecord(GraphicsPipeline& pipeline, const PreparedDraw* prepared, bool indexed,
                    uint32_t index_offset);
    std::unique_ptr<DrawEntryState> draw_entry;
    std::unique_ptr<PipeState> pipe_state;

public:
    // ---- Resource binding and the render state (vk_rasterizer_resources.cpp).
    // Finds the images of the colour and depth targets the registers and the pipeline bind.
    void PrepareRenderState(const GraphicsPipeline& pipeline);
    // Binds every stage's buffers, textures and samplers; false when the work was carried out
    // another way or a list is full: nothing is recorded then.
    bool BindResources(const Pipeline& pipeline);
    // The pass the draw renders in, the last one while nothing relevant changed.
    // The memo's state on a hit, else the one begun in the draw record; valid until the next.
    const RenderState& GetRenderState(const GraphicsPipeline& pipeline);
    // A compute replacement (copy, metadata clear, clear) carried the dispatch out.
    bool CarriedOutByComputeReplacement(const ComputePipeline& pipeline);
    // BindResources' fork: the texture-bind helper (with `on_helper`) binds the textures of
    // `stages` while this thread binds their buffers; without it this thread binds every
    // stage's buffers first and then their textures.
    bool BindResourcesForked(const Pipeline& pipeline, std::span<const Shader::Info* const> stages,
                             bool on_helper);
    // The serial path of BindResources over the present stages.
    bool BindResourcesSerial(const Pipeline& pipeline, std::span<const Shader::Info* const> stages);
    // The draw's vertex and index buffers, from its prepared inputs where the workers made them.
    void ResolveDrawVertexBuffers();
    DrawRecordState& GetDrawRecordState() { return *draw_record; }
    // With DUSKREND_DIAG_IMAGES on and a capture recording: dumps the targets of the pass that
    // ends here (a draw into other colour targets, or any dispatch).
    void DiagDumpPassImages(bool for_dispatch);
    // The special passes FilterDraw runs (vk_rasterizer_special_passes.cpp).
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy();

private:
    bool BindStageTextures(const Shader::Info& stage, bool on_helper);
    // Registers the fast-clear metadata (CMASK, HTILE) of the draw's bound targets, keeping
    // the pending bits of addresses already known.
    void RegisterTargetMetadata();
    // Turns the texture binder's writes since `first` into descriptor writes.
    bool AppendTextureWrites(uint32_t first);
    bool BindStageBuffers(const Pipeline& pipeline, const Shader::Info& stage);
    void FillViewportPushData();
    std::unique_ptr<DrawRecordState> draw_record;
    // Its workers use the pipeline cache: it goes before it.
    std::unique_ptr<DrawPreparation> draw_preparation;

public:
    // ---- Indirect draws, dispatches and the compute replacements (vk_rasterizer_indirect.cpp,
    // vk_rasterizer_dispatch.cpp, vk_rasterizer_compute_replacements.cpp).
    void DrawIndirectRecord(GraphicsPipeline& pipeline, bool indexed, const IndirectDraw& indirect);
    void DispatchRecord(ComputePipeline& pipeline);
    void DispatchIndirectRecord(ComputePipeline& pipeline, uint64_t address, uint32_t size);
    // The arguments lie in mapped memory and, when the CPU wrote them, ask for groups the device
    // can run; otherwise the dispatch is dropped with an error line.
    bool IndirectGroupsRunnable(uint64_t address, uint64_t identifier);
    // The compute registers of the queue the command processor serves (words 1-3: the
    // thread-group counts); zeros without a command processor.
    const std::array<uint32_t, AmdGpu::Liverpool::NumComputeRegs>& DispatchBlock() const;
    // Whether the address is registered fast-clear metadata.
    bool IsMetadataAddress(uint64_t address) const;
    // Every layer of the registered address gets a pending clear.
    void MarkAllLayersCleared(uint64_t address);
    // Ends the open pass and forgets the memoised render state after a metadata clear.
    void EndPassForPendingClear();
    // The identifier of the bound vertex (or pixel) program, for diagnostics; 0 when unknown.
    uint64_t SearchBinaryInfo(bool vertex_stage);

private:
    std::unique_ptr<RuntimeCopyShaderRecorder> copy_shader_recorder;
    // Made by the first indirect dispatch.
    std::unique_ptr<DispatchClamp> dispatch_clamp;
};

} // namespace Vulkan
