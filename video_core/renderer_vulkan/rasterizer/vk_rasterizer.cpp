/*
 * Brings the rasterizer up and down, and passes submission, wait and memory-report requests on to
 * the objects it owns or refers to. Construction runs as named steps in dependency order: the
 * caches, the pipeline cache that needs their geometry, draw preparation over that, then the
 * attachments and hooks through which other objects call back. If a step throws, the steps already
 * completed are taken back newest first, because C++ runs no destructor for an object whose
 * constructor failed. Destruction stops the work that records into these objects, waits for the
 * scheduler to finish and only then frees them. In between, a submission goes through
 * BuildSubmission, EnqueueSubmission, BeginSubmission, NextPrepared and EndSubmission.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

#include <string>
#include <utility>
#include <vector>

#include "common/gpu_log.h"
#include "fmt/format.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_clamp.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_constant_ring.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// One flag per thread: SetGpuWorkThread changes it for the calling thread alone, and IsGpuThread
// reads it there.
thread_local bool gpu_work_thread = false;

// The register file the pipeline cache reads without a command processor (tests).
const AmdGpu::Liverpool::Regs& DetachedRegisters() {
    // Built on the first call and shared by later callers, so the pipeline cache may keep the
    // address. It is const because several rasterizers can read it at once.
    static const auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    return *regs;
}

// Construction steps taken so far and how to take each back, newest last.
class StepLedger {
public:
    // The probe is kept by reference, so the options it comes from must outlive the ledger.
    explicit StepLedger(const std::function<void(std::string_view)>& probe) : probe(probe) {}
    // Runs while an exception leaves the constructor. If the pipeline cache's build throws, only
    // "caches" has an entry and only that is undone. Neither the probe nor an undo may throw here,
    // since a destructor is noexcept and the process would terminate.
    ~StepLedger() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            if (probe) {
                probe(std::string("undo ") + it->first);
            }
            it->second();
        }
    }
    StepLedger(const StepLedger&) = delete;
    StepLedger& operator=(const StepLedger&) = delete;

    // The name is stored as a bare pointer, so pass a string literal. The undo may run much later
    // than this call and must capture only what still exists when the ledger is destroyed.
    template <typename Build, typename Undo>
    void Step(const char* name, Build&& build, Undo&& take_back) {
        // The probe comes before the build, so a probe that throws leaves nothing of this step to
        // take back.
        if (probe) {
            probe(std::string("build ") + name);
        }
        build();
        // Recorded only once the build has returned: a build that throws halfway is not undone by
        // its own undo, so it has to leave its members in a state their own destructors can
        // handle.
        undo.emplace_back(name, std::forward<Undo>(take_back));
    }
    // Construction finished: the destructor takes over.
    void Keep() { undo.clear(); }

private:
    const std::function<void(std::string_view)>& probe;
    std::vector<std::pair<const char*, std::function<void()>>> undo;
};

} // namespace

// Each cache is given the other; the members go in reverse: texture cache, buffer cache, page
// manager.
struct Rasterizer::Caches {
    // The buffer cache receives a reference to a texture cache that is not constructed yet, so its
    // constructor may keep the reference but must not use it.
    Caches(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
           AmdGpu::Liverpool* liverpool, std::unique_ptr<VideoCore::PageManager> pages)
        : page_manager(std::move(pages)),
          buffer_cache(instance, scheduler, runtime, liverpool, texture_cache, *page_manager),
          texture_cache(instance, scheduler, runtime, liverpool, buffer_cache, *page_manager) {}
    // Declared first because both caches are given the dereferenced page manager. Members are
    // constructed in declaration order whatever the initialiser list says, so moving this line
    // would hand them a null pointer's target.
    std::unique_ptr<VideoCore::PageManager> page_manager;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
};

Rasterizer::Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       AmdGpu::Liverpool* liverpool)
    : Rasterizer(instance, scheduler, runtime, liverpool, Options{}) {}

// The order of the steps is the order of their dependencies, so a new step belongs after
// everything it reads and needs an undo that works while the later steps are already gone. The
// command processor may be null; the register file then comes from DetachedRegisters.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, Options options)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_), liverpool(liverpool_),
      memory(&Core::MemoryManager::Instance()) {
    // These two are moved out of the options, but step_probe must stay there because the ledger
    // refers to it until the constructor ends.
    call_probe = std::move(options.call_probe);
    clock = std::move(options.clock);
    StepLedger ledger{options.step_probe};
    ledger.Step(
        "caches",
        [&] {
            auto pages =
                options.page_impl
                    ? std::make_unique<VideoCore::PageManager>(this, options.page_impl())
                    : std::make_unique<VideoCore::PageManager>(this);
            // The running game's faults come here; a second rasterizer (tests) keeps the first's.
            if (!options.page_impl && !pages->ReceiveProcessFaults()) {
                LOG_WARNING("Render.Vulkan", "Rasterizer: another page manager receives the "
                                             "process's access faults");
            }
            caches = std::make_unique<Caches>(instance, scheduler, runtime, liverpool,
                                              std::move(pages));
            // The binding steps' state and their services over these caches.
            binding_services = std::make_unique<RasterizerBindingServices>(
                *this, caches->buffer_cache, caches->texture_cache, runtime, *memory);
            vertex_state = std::make_unique<VertexState>();
            draw_bindings = std::make_unique<DrawBindings>();
            draw_entry = std::make_unique<DrawEntryState>();
            draw_record = std::make_unique<DrawRecordState>();
        },
        [&] {
            // The binding services were built over references to both caches, so they go first.
            binding_services.reset();
            caches.reset();
        });
    ledger.Step(
        "pipeline cache",
        [&] {
            // The cache gets a pointer to the registers, not a snapshot, and so sees later
            // register writes. The block size comes from the buffer cache, which is why the caches
            // step must come first.
            pipeline_cache = std::make_unique<PipelineCache>(
                instance, scheduler, liverpool ? &liverpool->regs : &DetachedRegisters(),
                caches->buffer_cache.Geometry().block_bits);
            pipeline_cache->SetLiveStateHash(liverpool ? &liverpool->state_hash : nullptr);
            if (liverpool != nullptr) {
                // A callback rather than a fixed pointer: the compute registers are looked up at
                // each call, so the answer follows the queue being served at that moment.
                pipeline_cache->SetComputeRegs(
                    [lp = liverpool] { return lp->DispatchComputeRegs().data(); });
            }
        },
        [&] { pipeline_cache.reset(); });
    // Read before the steps below, which decide from the switches what to start. Plain values need
    // no undo.
    ledger.Step(
        "switches", [&] { switches = ReadRasterizerSwitches(options.processors); }, [] {});
    ledger.Step(
        "draw preparation",
        [&] {
            const uint32_t workers = ReadDrawPrepWorkers(options.processors);
            // With 0 workers draw_preparation stays null, and the submission methods at the end of
            // the file turn into no-ops or return null or false.
            if (workers == 0) {
                return;
            }
            // The preparer factory keeps this reference for as long as the workers live, so the
            // draw preparation must be destroyed before the pipeline cache.
            PipelineCache& cache = *pipeline_cache;
            draw_preparation = std::make_unique<DrawPreparation>(DrawPreparation::Options{
                .workers = workers,
                .preparers = [&cache](uint32_t, const AmdGpu::Liverpool::Regs& regs) {
                    return MakePipelineDrawPreparer(cache.GetDeviceFacts(), cache, regs);
                },
                .always_on = options.draw_preparation_always_on,
                .thresholds = options.draw_preparation_thresholds.value_or(
                    DrawPrepPolicy::Thresholds{}),
            });
        },
        [&] { draw_preparation.reset(); });
    if (switches.texture_helper) {
        texture_helper.Start();
    }
    ledger.Step(
        "command processor",
        [&] {
            // From here on the command processor can call in, so the caches and pipelines must
            // already exist. In null-GPU mode it is left unattached, while the memory manager
            // below is still attached.
            if (liverpool != nullptr && !switches.null_gpu) {
                liverpool->AttachRasterizer(this);
                attached_to_liverpool = true;
            }
        },
        [&] {
            // The step also succeeds when nothing was attached, so the flag tells the undo whether
            // there is anything to detach.
            if (attached_to_liverpool) {
                liverpool->AttachRasterizer(nullptr);
                attached_to_liverpool = false;
            }
        });
    ledger.Step(
        "memory manager",
        [&] {
            // Large guest copies (uploads, readbacks) spread over the copy pool.
            Core::SetCopyPoolHooks({&DuskRendCopy::Enabled, &DuskRendCopy::ParallelFor});
            memory->AttachRasterizer(this, MemoryHooks());
        },
        [&] {
            // Another rasterizer may have attached itself since; detaching without this check
            // would cut that one off.
            if (memory->rasterizer() == this) {
                memory->DetachForTest();
            }
        });
    ledger.Step(
        "profiler", [&] { GpuProfiler::CreateIfEnabled(instance, scheduler); }, [] {});
    ledger.Step(
        "draw pipe",
        [&] {
            if (switches.draw_pipe) {
                StartDrawPipe(std::move(options.packet_probe));
            }
        },
        [&] { StopDrawPipe(); });
    ledger.Step(
        "barrier hook",
        [&] {
            // The context is set before the function and cleared after it, so the function is
            // never installed with a null context.
            runtime.barrier_guard_context = this;
            runtime.barrier_guard = [](void* self) {
                static_cast<Rasterizer*>(self)->JoinTextureHelper();
            };
            // The recording thread's buffer binding meanwhile may take the cache lock (a texel
            // buffer synchronised from an image, a readback): it would free released images
            // and change the fields the task binds from without the lock, and a barrier queued
            // under the lock would wait for a task that waits for the lock.
            caches->texture_cache.SetLockGuard(
                [](void* self) { static_cast<Rasterizer*>(self)->texture_helper.JoinIfPosted(); },
                this);
        },
        [&] {
            runtime.barrier_guard = nullptr;
            runtime.barrier_guard_context = nullptr;
            caches->texture_cache.SetLockGuard(nullptr, nullptr);
        });
    ledger.Step(
        "submit hook",
        [&] {
            scheduler.SetOnSubmit([this](SubmitInfo& info) {
                // Barriers still queued must be recorded before the work is submitted. The arena
                // binds are then added to this submission's info, so that they travel with the
                // commands that use the arenas.
                runtime.FlushBarriers();
                caches->buffer_cache.SubmitPendingArenaBinds(info);
            });
        },
        [&] { scheduler.SetOnSubmit([this](SubmitInfo&) { runtime.FlushBarriers(); }); });
    // From here the destructor is responsible for the teardown; without this call the ledger would
    // dismantle the finished rasterizer as the constructor returns.
    ledger.Keep();
}

Rasterizer::~Rasterizer() {
    // Its queued packets record into everything below.
    StopDrawPipe();
    // The submit hook and the barrier hook point here: the runtime and the scheduler outlive us.
    scheduler.SetOnSubmit([this](SubmitInfo&) { runtime.FlushBarriers(); });
    runtime.barrier_guard = nullptr;
    runtime.barrier_guard_context = nullptr;
    caches->texture_cache.SetLockGuard(nullptr, nullptr);
    // Its task would bind into the per-draw state freed below.
    texture_helper.Stop();
    if (memory->rasterizer() == this) {
        memory->DetachForTest();
    }
    // The command processor is not touched: at the end of the process it goes first (its thread
    // stops calling us), and one that outlives the rasterizer is detached by its owner.
    // Recorded work may still reach the caches' buffers.
    scheduler.Finish();
    draw_preparation.reset();
    pipeline_cache.reset();
    {
        // Guest-memory queries may come from any thread, so even the teardown changes the ranges
        // under the write lock.
        MappedRangesLock::WriteGuard guard{mapped_lock};
        mapped_ranges.Clear();
    }
    binding_services.reset();
    caches.reset();
}

// True for either kind of thread. Without a command processor only the thread's own flag counts.
bool Rasterizer::IsGpuThread() const {
    return gpu_work_thread || (liverpool != nullptr && liverpool->IsCommandProcessorThread());
}

// The flag stays set until the same thread clears it, so a pooled thread must pass false when its
// GPU work ends.
void Rasterizer::SetGpuWorkThread(bool on) {
    gpu_work_thread = on;
}

// Reached from the runtime through the barrier hook, so that barriers are not flushed while the
// helper is still binding textures.
void Rasterizer::JoinTextureHelper() {
    texture_helper.Join();
}

// Does nothing on other threads, including those that only set the GPU-work flag: this test is
// narrower than IsGpuThread. The probe hears the drain before the wait, which keeps its log in
// call order.
void Rasterizer::Drain(std::string_view operation) {
    if (liverpool != nullptr && liverpool->IsCommandProcessorThread()) {
        Note(std::string("drain ").append(operation));
        WaitDrawPipe(261, operation);
    }
}

// ---- Command processor.

void Rasterizer::WaitRecorder() {
    scheduler.WaitRecorder();
}

void Rasterizer::WaitIssuedHostCopies() {
    scheduler.WaitIssuedHostCopies();
}

void Rasterizer::SignalAfterHostCopies(std::function<void()> callback) {
    scheduler.SignalAfterHostCopies(std::move(callback));
}

bool Rasterizer::HasDrawPreparation() const {
    return draw_preparation != nullptr;
}

// The result is type-erased so that the command processor can hold it without knowing its type.
// Null means there is no draw preparation.
std::shared_ptr<void> Rasterizer::BuildSubmission(std::span<const uint32_t> dcb) {
    return draw_preparation ? draw_preparation->BuildSubmission(dcb) : nullptr;
}

void Rasterizer::EnqueueSubmission(uint64_t sequence, std::shared_ptr<void> submission) {
    if (draw_preparation) {
        // The cast is unchecked: the pointer must be one that BuildSubmission returned. The
        // sequence number is what BeginSubmission later names the submission by.
        draw_preparation->Enqueue(sequence, std::static_pointer_cast<DrawPreparation::Submission>(
                                                std::move(submission)));
    }
}

bool Rasterizer::PreparingSubmission() const {
    return draw_preparation && draw_preparation->CurrentSubmission() != nullptr;
}

void Rasterizer::BeginSubmission(uint64_t sequence, const AmdGpu::Liverpool::Regs& regs,
                                 uint64_t state_hash) {
    if (draw_preparation) {
        draw_preparation->BeginSubmission(sequence, regs, state_hash);
    }
}

// Null when draw preparation is off, so a caller must be ready to draw without a prepared record.
const PreparedDraw* Rasterizer::NextPrepared() {
    return draw_preparation ? draw_preparation->NextPrepared() : nullptr;
}

void Rasterizer::EndSubmission() {
    if (draw_preparation) {
        draw_preparation->EndSubmission();
    }
}

} // namespace Vulkan

namespace Vulkan {

VideoCore::BufferCache& Rasterizer::GetBufferCache() {
    return caches->buffer_cache;
}

VideoCore::TextureCache& Rasterizer::GetTextureCache() {
    return caches->texture_cache;
}

VideoCore::PageManager& Rasterizer::GetPageManager() {
    return *caches->page_manager;
}

// Three sources in order of precedence: registers installed for the current work, the command
// processor's live ones, then the detached set. Draw code should read registers through here,
// since the live ones are not the right ones while a set is installed.
const AmdGpu::Liverpool::Regs& Rasterizer::DrawRegs() const {
    if (const AmdGpu::Liverpool::Regs* installed = InstalledRegisters()) {
        return *installed;
    }
    return liverpool ? liverpool->regs : DetachedRegisters();
}

// Each entry holds a name, the bytes held, the bytes in use and a count of objects. Where a pool
// does not tell held from used, the same figure is given twice.
std::vector<MemoryPool> Rasterizer::MemoryPools() {
    std::vector<MemoryPool> pools;
    const VideoCore::TextureCache::ImageMemory images = caches->texture_cache.ImageMemoryUse();
    pools.push_back({"texture cache images", images.bytes, images.bytes, images.images});
    const VideoCore::BufferCache::ArenaMemory arenas = caches->buffer_cache.ArenaMemoryUse();
    // Here the two figures differ: the address span the arenas cover against the part that has
    // memory bound.
    pools.push_back({"buffer cache arenas (span, bound)", arenas.span_bytes, arenas.resident_bytes,
                     arenas.arenas});
    const uint64_t table = caches->buffer_cache.GetPageTableBuffer().SizeBytes();
    pools.push_back({"buffer cache page table", table, table, 1});
    const uint64_t stream = caches->buffer_cache.GetStreamBuffer().SizeBytes();
    pools.push_back({"buffer cache stream buffer", stream, stream, 1});
    const StagingBufferPool& staging = runtime.GetStagingPool();
    for (const VideoCore::MemoryUsage usage :
         {VideoCore::MemoryUsage::HostUncached, VideoCore::MemoryUsage::HostCached}) {
        const StagingBufferPool::HeldBytes held = staging.Held(usage);
        pools.push_back({fmt::format("staging pool ({})", VideoCore::NameOf(usage)), held.bytes,
                         held.bytes, held.buffers});
    }
    {
        // The inner scope releases the lock before the remaining pools are queried, so mapping
        // threads are held up only for these two reads.
        MappedRangesLock::ReadGuard guard{mapped_lock};
        const uint64_t guest = mapped_ranges.Bytes();
        pools.push_back({"guest memory mapped for the GPU", guest, guest,
                         mapped_ranges.IntervalCount()});
    }
    // The ring exists only with the draw pipe, and the pipe may run without one, so both are
    // checked.
    if (pipe_state && pipe_state->ring) {
        // Used: written and not yet released by the GPU's ticks.
        const ConstantRing& ring = *pipe_state->ring;
        // Plain subtraction with no wrap handling, so both positions must be running totals, not
        // offsets into the ring: written up to 5000 and released up to 3000 gives 2000 bytes in
        // use.
        pools.push_back({"constant ring", ConstantRing::kSize,
                         ring.WritePosition() - ring.ReleasedPosition(), 1});
    }
    const ChunkRecorder::ChunkMemory chunks = scheduler.RecorderChunkMemory();
    pools.push_back({"recorder chunks", chunks.reserved, chunks.used, chunks.chunks});
    if (liverpool != nullptr) {
        const AmdGpu::Liverpool::CopyStoreMemory copies = liverpool->CopyStoreUse();
        pools.push_back({"command processor copy stores", copies.reserved, copies.used, 2});
    }
    const PipelineCache::MemoryUse shaders = pipeline_cache->GetMemoryUse();
    pools.push_back({fmt::format("shader programs ({} modules)", shaders.modules),
                     shaders.program_bytes, shaders.program_bytes, shaders.programs});
    pools.push_back({"pipelines (driver cache data)", shaders.driver_cache_bytes,
                     shaders.driver_cache_bytes, shaders.pipelines});
    // Driver memory whose size Vulkan does not tell: the count and the descriptors per pool.
    pools.push_back({fmt::format("descriptor pools ({} each)", shaders.descriptors_per_pool),
                     0, 0, shaders.descriptor_pools});
    AppendAllocatorPools(instance.GetAllocator(), pools);
    return pools;
}

} // namespace Vulkan
