#pragma once
// The pipeline cache: turns the register state of draws and dispatches into pipeline keys and
// runtime information, and owns the device profile the shader recompiler is given.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/stage_extras.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_async.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"

namespace Serialization {
class Archive;
}
namespace Storage {
class BlobStore;
}

namespace Vulkan {

class Instance;
class Scheduler;
class WarmUpPool;
class GraphicsPipeline;
class ComputePipeline;
struct PipelineCreationRecord;
struct PreparedDraw;
struct AsyncGraphicsCompilation;
struct AsyncShaderCompilation;

// Why the last lookup gave no pipeline.
inline constexpr const char* kSkipStageCompiling = "stage program compiling or failed";
inline constexpr const char* kSkipStagesUnsupported = "stages unsupported";
inline constexpr const char* kSkipPipelineFailed = "pipeline failed";
inline constexpr const char* kSkipPipelineCompiling = "pipeline compiling";
inline constexpr const char* kSkipPatchesWithoutHull = "patch list without a hull stage";

// A graphics key's compile state: first requesting frame, and 0 pending, 1 the worker failed
// (build on the GPU thread), 2 failed on the GPU thread too.
struct GraphicsKeyState {
    static constexpr uint64_t kUnset = ~uint64_t{0};
    uint64_t first_frame = kUnset;
    uint8_t state = 0;
    // A draw was dropped while the pipeline compiled, and that was said.
    bool compiling_said = false;
};

// Process-wide lookup counters the frame statistics print.
// The disk store's counters in on-demand mode, as the statistics line prints them.
struct DiskStatistics {
    uint64_t programs_read = 0;
    uint64_t permutations_read = 0;
    uint64_t used = 0;
    uint64_t compiled = 0;
    uint64_t keys_already_saved = 0;
    uint64_t keys_written = 0;
    uint64_t disk_read_ns = 0;
    bool operator==(const DiskStatistics&) const = default;
};

struct PipelineLookupCounters {
    std::atomic<uint64_t> build_ns{0};
    std::atomic<uint64_t> built{0};
    std::atomic<uint64_t> skipped_draws{0};
    std::atomic<uint64_t> waits{0};
    std::atomic<uint64_t> wait_ns{0};
    std::atomic<uint64_t> worker_ns{0};
    std::atomic<uint64_t> capture_ns{0};
    std::atomic<uint64_t> snapshot_ns{0};
    std::atomic<uint64_t> capture_wait_ns{0};
    std::atomic<uint64_t> build_waits{0};
    std::atomic<uint64_t> build_wait_ns{0};
    std::atomic<uint64_t> reused_pools{0};
};
PipelineLookupCounters& GetPipelineLookupCounters();

// Allocates a graphics pipeline and runs its constructor; throws what the constructor throws.
std::unique_ptr<GraphicsPipeline> CreateGraphicsPipeline(
    const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
    const Shader::Profile& profile, const GraphicsPipelineKey& key,
    vk::PipelineCache pipeline_cache, const std::array<const Shader::Info*, 6>& infos,
    const std::array<Shader::RuntimeInfo, 6>& runtime_infos,
    const std::optional<Shader::ParsedFetchShader>& fetch_shader,
    const std::array<vk::ShaderModule, 6>& modules, PipelineCreationRecord& record,
    bool from_disk);

struct WorkerCounts {
    uint32_t compile = 1;
    uint32_t capture = 1;
};

// Compile workers: half the CPUs, 1 to 6; capture workers: 1 below 8 CPUs, else 2.
WorkerCounts ComputeWorkerCounts(uint32_t cpus);
// The CPUs this process may run on (its affinity mask), else the hardware thread count;
// never 0.
uint32_t CountUsableCpus();

// The device layer's records as the profile needs them.
Shader::HostDeviceFacts CollectHostDeviceFacts(const Instance& instance);
// The choices every stage of this device is emitted with beside the profile.
Shader::StageExtras CollectStageExtras(const Instance& instance);
// The key builders' view of the device.
PipelineDeviceFacts CollectPipelineDeviceFacts(const Instance& instance,
                                               const Shader::Profile& profile);

// "{stage}_{hash:#018x}_{permutation}", or without the permutation.
std::string GetShaderName(Shader::HwStage stage, uint64_t hash,
                          std::optional<uint32_t> permutation = std::nullopt);

// Turns a program's code into SPIR-V words for one permutation: translation fills `info`, and
// the resources are numbered from `bindings`. Failures throw.
using ModuleTranslator = std::function<std::vector<uint32_t>(
    std::span<const uint32_t> code, Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
    const Shader::Profile& profile, Shader::Backend::Bindings bindings)>;

// The recompiler's translation and emission, the translator the cache uses unless replaced.
std::vector<uint32_t> RecompileModule(Shader::IR::Pools& pools, std::span<const uint32_t> code,
                                      Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                      const Shader::Profile& profile,
                                      Shader::Backend::Bindings bindings,
                                      const Shader::StageExtras& extras = {});

// Rebuilds an info's flattened user data; false when part of it could not be read (those words
// read as zero).
using FlatRefresh = std::function<bool(Shader::Info& info)>;

// The program map's lock. Every exclusive hold moves the serial on before anything changes, so
// what a worker read under an earlier shared hold stands while the serial is the same.
class ProgramMapMutex {
public:
    void lock() {
        mutex.lock();
        serial.fetch_add(1, std::memory_order_acq_rel);
    }
    void unlock() { mutex.unlock(); }
    void lock_shared() { mutex.lock_shared(); }
    void unlock_shared() { mutex.unlock_shared(); }
    uint64_t Serial() const { return serial.load(std::memory_order_acquire); }

private:
    std::shared_mutex mutex;
    std::atomic<uint64_t> serial{1};
};

class PipelineCache final : public ProgramSource {
public:
    // `regs` is the register file of the GPU thread; the page shift is the buffer cache's.
    PipelineCache(const Instance& instance, Scheduler& scheduler,
                  const AmdGpu::Liverpool::Regs* regs, uint32_t page_shift);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    const Shader::Profile& GetProfile() const { return profile; }
    // The pipelines' descriptor sets, with those kept for the open command buffer.
    const DescriptorHeap& GetDescriptorHeap() const { return desc_heap; }
    // Tests: the profile's NVIDIA flag (lavapipe never sets it).
    void SetNvidiaForTests(bool on) {
        profile.is_nvidia = on;
        device_facts.nvidia = on;
        lookup_memo.Clear();
    }
    const PipelineDeviceFacts& GetDeviceFacts() const { return device_facts; }
    const Shader::StageExtras& GetStageExtras() const { return stage_extras; }
    WorkerCounts GetWorkerCounts() const { return worker_counts; }
    GraphicsKeyContext& GetKeyContext() { return key_context; }
    vk::PipelineCache GetVkPipelineCache() const { return *pipeline_cache; }

    bool RefreshGraphicsKey(GraphicsKeyContext& context);
    bool PrepareGraphicsKey(GraphicsKeyContext& context);
    Shader::RuntimeInfo& BuildRuntimeInfo(GraphicsKeyContext& context, Shader::HwStage hw,
                                          Shader::SwStage sw);

    // The compiler statistics line on stdout: queue sizes, queue waits and pool reuse since the
    // last line.
    void PrintCompilerStats();

    std::optional<BinaryInfo> FindBinaryInfo(uint64_t code_address) override;
    // The stage's program permutation; compiles it on this thread when the context is the GPU
    // thread's, and only looks (under the shared lock) on a draw-preparation worker.
    StageLookupResult GetProgram(GraphicsKeyContext& context, Shader::HwStage hw, uint32_t slot,
                                 const Shader::ShaderParams& params,
                                 Shader::Backend::Bindings& bindings) override;
    bool KeepWorkerStages(GraphicsKeyContext& context) override;
    // Null when the translation or the driver failed (logged).
    vk::ShaderModule CompileModule(Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                   std::span<const uint32_t> code, size_t permutation,
                                   const Shader::Backend::Bindings& bindings);

    // The draw's pipeline, or null when the draw is to be skipped (LastSkipReason says why).
    // GPU thread only; `must_complete` waits for a compiling pipeline instead of skipping.
    GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared,
                                          bool must_complete);
    // The dispatch's pipeline, or null when its program is unavailable or failed. GPU thread.
    ComputePipeline* GetComputePipeline();
    const char* LastSkipReason() const { return last_skip_reason; }
    const PreparedDraw* LastPreparedDraw() const { return last_prepared; }
    // Graphics lookups answered by their prepared record.
    uint64_t PreparedRecordsTaken() const { return prepared_records_taken; }
    // The prepared-draw fast path: the record's pipeline when its state hash is the live one and
    // every recorded stage still has its program, address and the words its tables gave the
    // flattened user data; else null.
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    // The command processor's live state hash the records are checked against; null: no
    // record is ever used.
    void SetLiveStateHash(const uint64_t* hash) { live_state_hash = hash; }
    std::optional<GraphicsKeyState> FindGraphicsKeyState(const GraphicsPipelineKey& key) const;
    bool HasPendingGraphics(const GraphicsPipelineKey& key) const;
    uint32_t PipelinesCreated() const { return pipelines_created; }
    // Publishes finished graphics jobs; with `wait` every pending one first ends.
    void PublishGraphics(bool wait);
    // Merges the main pipeline cache into every worker's once.
    void SeedWorkerCaches();
    // Stops both pools after their queued jobs and publishes everything; no job after it.
    void FinishCompilations();
    bool IsAsyncEnabled() const { return compile_pool != nullptr; }
    AsyncCompiler* CompilePool() { return compile_pool.get(); }
    AsyncCompiler* CapturePool() { return capture_pool.get(); }

    // Queues one permutation on the workers: true when it now compiles there, false when the
    // caller compiles it on the GPU thread. Waits for the capture, not for the compilation.
    // `spec` is the caller's specialisation of a later permutation (null for the first).
    bool QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                     const Shader::ShaderParams& params, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings bindings, uint64_t permutation,
                     bool first_compile, const Shader::StageSpecialization* spec);
    // Inserts finished shader compilations into their programs; with `wait` every pending one
    // first ends.
    void PublishShaders(bool wait);
    // False when the draw is skipped this frame: the compilation was queued in this frame and
    // the draw need not complete.
    bool WaitForShader(Program& program, AsyncShaderCompilation* pending);
    // The permutation index for a new compilation: the first free slot below the list's end
    // when disk shaders are active, else the first index from the end that no pending one uses.
    uint64_t NextPermutationIndex(const Program& program) const;
    size_t PendingShaders() const { return pending_shaders.size(); }
    uint64_t ShadersQueued() const { return shaders_queued; }
    uint64_t ShaderWaits() const { return shader_waits; }
    // Whether disk shaders are active (the disk store's own switch once it lands).
    void SetDiskMode(bool on) { disk_mode = on; }
    // The in-flight compilation of `program` with this specialisation, or null.
    AsyncShaderCompilation* FindPendingPermutation(const Program& program,
                                                   const Shader::StageSpecialization& spec);
    // Blocks until the compilation's job has ended.
    static void WaitForCompilation(AsyncShaderCompilation& compilation);
    // Pools kept for reuse by later captures.
    size_t RetainedPools();
    // The program record for `params`, created when absent (the asynchronous lookup's first
    // step).
    Program& ProgramFor(Shader::HwStage hw, Shader::SwStage sw,
                        const Shader::ShaderParams& params);
    // Hands changed compile counts to the overlay's shader-compile notice.
    void UpdateCompileNotice();
    // Set for the duration of a graphics lookup that must not skip its draw.
    static bool LookupMustComplete();

    // Where compute lookups read the 80 compute registers of the dispatching queue
    // (COMPUTE_DISPATCH_INITIATOR first); without one, the register file's words from 0x2E00.
    void SetComputeRegs(std::function<const uint32_t*()> source);
    // Called with the key hash before every pipeline build, and with the stage hash before every
    // shader compilation on a worker; a throw stands for a failed build (allocation failures
    // cannot be provoked otherwise).
    void SetBuildHook(std::function<void(uint64_t key_hash)> hook);

    // The translator every compilation uses (the recompiler unless replaced).
    void SetModuleTranslator(ModuleTranslator translator);
    void SetFlatRefresh(FlatRefresh refresh);
    ProgramMapMutex& PublishMutex() { return publish_mutex; }
    // Read under the publish mutex held shared, or on the GPU thread.
    const Program* FindProgram(uint64_t hash) const;
    uint64_t CompiledModules() const { return compile_count.load(); }
    // GPU-thread stage lookups that built the specialisation, and those its memo answered.
    uint64_t SpecializationRefreshes() const { return specialization_refreshes; }
    uint64_t SpecializationMemoHits() const { return specialization_memo_hits; }
    // On by default; off for measurements beside it.
    void SetSpecializationMemo(bool on) {
        specialization_memo_on = on;
        lookup_memo.Clear();
    }
    // Graphics lookups answered by the last lookup's memo (vk_pipeline_lookup_memo.h).
    uint64_t GraphicsLookupMemoHits() const { return lookup_memo_hits; }
    bool GraphicsLookupMemoOn() const { return lookup_memo_on && specialization_memo_on; }
    void SetGraphicsLookupMemo(bool on) {
        lookup_memo_on = on;
        lookup_memo.Clear();
    }
    // Draw-preparation keys that reused the worker's last key instead of building it.
    uint64_t WorkerKeysKept() const { return worker_keys_kept.load(std::memory_order_relaxed); }

    // The disk shader store: true when the stored records may be used (opens the store, writes
    // the profile, clears a store of another profile).
    bool CheckCacheProfile();
    // After a key record's version and kind; false for a miss (logged, the blobs removed).
    // `blob_name`, when known, is the blob a refusal removes (else the key's own name).
    bool LoadComputePipeline(Serialization::Archive& archive,
                             const std::string* blob_name = nullptr);
    bool LoadGraphicsPipeline(Serialization::Archive& archive,
                              const std::string* blob_name = nullptr);
    // A whole key blob as the foreground warm-up reads it: its version, checksum and kind,
    // then the loader of its kind; a record that cannot be used is refused by `name`.
    bool LoadStoredKey(const std::string& name, std::vector<uint8_t> bytes);
    // One stored permutation into the GPU thread's context slot.
    bool LoadPipelineStage(Serialization::Archive& archive, uint32_t slot);
    // The store the records go to (the process-wide one unless replaced).
    void SetBlobStore(Storage::BlobStore* store) { blob_store = store; }
    Storage::BlobStore& BlobStore() const;
    uint64_t CompileNanoseconds() const { return compile_time_ns.load(); }

    // On-demand mode: checks the store's profile and "disk_shaders" marker (rebuilding the store
    // when they do not fit), indexes the stored programs, starts the prefetch thread and the
    // pipeline-binary conversion.
    void StartupDiskCache();
    // The store is in on-demand use and disk shaders are not switched off at run time.
    bool IsDiskShadersActive() const;
    // Whether a program missing from the map may be read from the store's index (on-demand
    // mode or a warm-up indexed it, and disk shaders are not switched off at run time).
    bool CanReadStoredPrograms() const;
    // GPU thread: loads every stored permutation of a program the index holds (tried once per
    // run); true when the program is now in the program map. A program already there (put by a
    // warm-up) gets the stored permutations it lacks; true when it got any.
    bool LoadProgramFromDisk(uint64_t program_hash);
    // False for a key blob the store already holds (in on-demand mode).
    bool ShouldSavePipelineKey(const std::string& name);
    // Warm-up modes: checks the profile and the "disk_shaders" marker; false when nothing is to
    // be read: store closed or new, disk shaders off (the store is marked 0), or a store marked
    // 0 by the last run (emptied here).
    bool OpenStoreForWarmUp();
    // Marks the store off when disk shaders were switched off at run time; the verbose line.
    void TickDiskStatistics();
    void StopShaderPrefetch();
    void StopBinaryConversion();
    const DiskStatistics& GetDiskStatistics() const { return disk_stats; }
    // The stored permutation indices of a program not loaded yet, or null.
    const std::vector<uint32_t>* FindDiskIndexEntry(uint64_t program_hash) const;
    size_t DiskIndexedPrograms() const { return disk_index.size(); }
    // Tests: called by the prefetch thread before each program with its stop token.
    void SetPrefetchHook(std::function<void(std::stop_token, size_t index)> hook);
    // Tests: blocks until the prefetch thread has ended (at once without one).
    void WaitForPrefetch();

    // What the cache holds, for the memory report; GPU thread (or with the draw pipe drained).
    struct MemoryUse {
        uint64_t programs = 0;
        uint64_t modules = 0;        // shader modules, one per permutation
        uint64_t program_bytes = 0;  // the programs' own records
        uint64_t pipelines = 0;      // graphics and compute
        uint64_t driver_cache_bytes = 0; // the driver's pipeline caches' data
        uint64_t descriptor_pools = 0;
        uint64_t descriptors_per_pool = 0;
    };
    MemoryUse GetMemoryUse();

    // Warm-up mode. Foreground: every stored pipeline is built before the game starts, with a
    // pool when DUSKREND_PARALLEL_WARMUP asks for one; `progress` gets (done, total).
    void WarmUp(const std::function<void(uint32_t done, uint32_t total)>& progress);
    // Background: a pool reads the stored keys and shaders and builds the pipelines while the
    // GPU thread's lookups publish the stages and take the pipelines over. Always true.
    bool StartBackgroundWarmUp();
    // GPU thread, at the start of every lookup: one bounded step of the background warm-up.
    void PumpWarmUp();
    void CancelBackgroundWarmUp();
    // Whether a background warm-up exists and has reported its end.
    bool BackgroundWarmUpFinished() const;
    // Tests: blocks until the background reader has finished its pass.
    void WaitForWarmUpReader();
    // Tests: counts of the background warm-up (stage modules made, key blobs read).
    uint32_t WarmUpModulesCreated() const;
    uint32_t WarmUpLoaded() const;
    // Tests: called by the background reader before each key blob, with the cancel flag.
    void SetWarmUpReaderHook(std::function<void(const std::atomic<bool>& cancel)> hook);

private:
    const Instance& instance;
    Scheduler& scheduler;
    const AmdGpu::Liverpool::Regs* regs;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    Shader::Profile profile{};
    Shader::StageExtras stage_extras{};
    PipelineDeviceFacts device_facts{};
    WorkerCounts worker_counts{};
    GraphicsKeyContext key_context{};
    ComputePipelineKey compute_key = 0;
    uint32_t pipelines_created = 0;

    StageLookupResult GetProgramOnWorker(GraphicsKeyContext& context, Shader::HwStage hw,
                                         uint32_t slot, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings& bindings);
    // The worker's lookup answered from what it kept of its last program in this slot, without
    // the lock; nothing when that does not stand.
    std::optional<StageLookupResult> GetKeptProgramOnWorker(
        ProgramLookupState& state, Shader::HwStage hw, uint32_t slot,
        const Shader::ShaderParams& params, const Shader::RuntimeInfo& runtime_info,
        Shader::Backend::Bindings& bindings);
    // KeepWorkerStages under the shared hold of the program map (`locked`), or without it from
    // what the worker kept: nothing when that does not stand.
    std::optional<bool> KeepWorkerStagesWith(GraphicsKeyContext& context, bool locked);
    StageLookupResult NewProgram(Shader::HwStage hw, Shader::SwStage sw,
                                 const Shader::ShaderParams& params,
                                 const Shader::RuntimeInfo& runtime_info,
                                 Shader::Backend::Bindings& bindings);
    std::optional<Shader::StageSpecialization> MakeSpecialization(
        const Program& program, const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
        const Shader::Backend::Bindings& start) const;

    GraphicsPipeline* BuildGraphicsOnGpuThread(bool retry);
    bool RefreshComputeKey();
    void StartGraphicsJob();
    void RunHousekeeping();

    tsl::robin_map<uint64_t, std::unique_ptr<Program>> programs;
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>,
                   GraphicsPipelineKeyHash>
        graphics_pipelines;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>> compute_pipelines;
    tsl::robin_map<GraphicsPipelineKey, GraphicsKeyState, GraphicsPipelineKeyHash>
        graphics_key_state;
    tsl::robin_map<GraphicsPipelineKey, std::shared_ptr<AsyncGraphicsCompilation>,
                   GraphicsPipelineKeyHash>
        pending_graphics;
    std::vector<vk::UniquePipelineCache> worker_caches;
    bool worker_caches_seeded = false;
    std::unique_ptr<AsyncCompiler> capture_pool;
    std::unique_ptr<AsyncCompiler> compile_pool;
    const char* last_skip_reason = nullptr;
    const PreparedDraw* last_prepared = nullptr;
    uint64_t prepared_records_taken = 0;
    // The pipeline of the last prepared key the map gave, by the key's serial. Pipelines stay
    // in the map for the cache's life; a replacement forgets it.
    struct PreparedKeyMemo {
        uint64_t serial = 0;
        GraphicsPipeline* pipeline = nullptr;
    } prepared_key;
    const uint64_t* live_state_hash = nullptr;
    std::function<const uint32_t*()> compute_regs_source;
    std::function<void(uint64_t)> build_hook;

    std::unique_ptr<Shader::IR::Pools> AcquirePools();
    void ReleasePools(std::unique_ptr<Shader::IR::Pools> pools);
    void RunCapture(AsyncShaderCompilation& compilation);
    void RunCompile(AsyncShaderCompilation& compilation);
    void RemovePending(size_t index);

    std::vector<std::shared_ptr<AsyncShaderCompilation>> pending_shaders;
    uint64_t shaders_queued = 0;
    uint64_t shader_waits = 0;
    uint64_t specialization_refreshes = 0;
    uint64_t specialization_memo_hits = 0;
    bool specialization_memo_on = true;
    GraphicsLookupMemo lookup_memo;
    uint64_t lookup_memo_hits = 0;
    bool lookup_memo_on = true;
    // Counted by the workers on every draw: kept off the GPU thread's lines.
    alignas(64) std::atomic<uint64_t> worker_keys_kept{0};
    char worker_keys_kept_end[64 - sizeof(std::atomic<uint64_t>)]{};
    // The lookup itself: the key, then the map, the workers or a build on this thread.
    GraphicsPipeline* LookUpGraphicsPipeline(DrawIndirectParams params, bool must_complete);
    // The memo's answer, or null when it cannot prove the lookup the same.
    GraphicsPipeline* FindMemoisedGraphics(DrawIndirectParams params);
    void StoreGraphicsMemo(DrawIndirectParams params, GraphicsPipeline* pipeline);
    // The memo's last proved answer for each entry. Found again with no memo store and no
    // exclusive hold of the program map since, its stages' programs, permutations and modules
    // stand: a draw checks again only what changes without either (the program's words in guest
    // memory, the facts of its descriptors). One per entry, as a frame switches between a few
    // states and each switch back would otherwise search the program map and memos again.
    struct RepeatStage {
        Program* program = nullptr;
        uint64_t modules_generation = 0;
        uint64_t memo_stores = 0;
        size_t memo_slot = 0;
        size_t permutation = 0;
        Shader::Info* own_info = nullptr;
        bool disk_module = false;
        // Where the binary-information memo kept this stage's program when last proved.
        uint32_t binary_slot = BinaryInfoMemo::kNoSlot;
        // The memo's witnesses as this proof last met them: a repeat compares these words.
        CopiedWitnesses witnesses;
    };
    struct RepeatHit {
        const GraphicsLookupMemo::Entry* entry = nullptr;
        uint64_t memo_serial = 0;
        uint64_t program_serial = 0;
        std::array<RepeatStage, GraphicsLookupMemo::kMaxStages> stages{};
    };
    std::array<RepeatHit, GraphicsLookupMemo::kEntries> repeat_hits{};
    bool RepeatHitHolds(const GraphicsLookupMemo::Entry& entry, RepeatHit& proved);
    // FindBinaryInfo starting at the calling thread's memo entry `slot` (see BinaryInfoMemo).
    std::optional<BinaryInfo> FindBinaryInfoAt(uint64_t code_address, uint32_t& slot);
    // The counts the last compile notice reported.
    uint64_t notice_pending = 0;
    uint64_t notice_queued = 0;
    uint64_t notice_waits = 0;
    bool disk_mode = false;
    bool custom_translator = false;
    std::mutex retained_mutex;
    std::vector<std::unique_ptr<Shader::IR::Pools>> retained_pools;
    static constexpr size_t kMaxRetainedPools = 8;
    ProgramMapMutex publish_mutex;
    Shader::IR::Pools ir_pools;
    ModuleTranslator translator;
    // Empty unless a caller replaced the walker's refresh.
    FlatRefresh flat_refresh;
    // Every lookup refreshes each stage's flattened user data: the usual walker is called
    // directly, a replacement through `flat_refresh`.
    bool RefreshFlat(Shader::Info& info) {
        if (flat_refresh) [[unlikely]] {
            return flat_refresh(info);
        }
        // Until the walker reports what it could not read, a refresh reads everything.
        Shader::RefreshFlatBuf(info);
        return true;
    }
    // A permutation with its own record binds by it: pointed at the draw's program and user
    // data as `program_info` is.
    void RefreshOwnInfo(Shader::Info* own, const Shader::Info& program_info) {
        if (own != nullptr) {
            own->pgm_base = program_info.pgm_base;
            own->user_data = program_info.user_data;
            RefreshFlat(*own);
        }
    }
    std::atomic<uint64_t> compile_count{0};
    std::atomic<uint64_t> compile_time_ns{0};

    Storage::BlobStore* blob_store = nullptr;
    // The SPIR-V of the GPU thread's last compilation, for its stage records.
    std::vector<uint32_t> last_spirv;
    // Writers: nothing while the store is closed.
    // `own_info`: the permutation's own record, when it binds by one.
    void SaveStageRecords(const Shader::Info& info, const Shader::StageSpecialization& spec,
                          uint64_t permutation, std::span<const uint32_t> spirv,
                          const Shader::Info* own_info = nullptr);
    void SaveGraphicsKeyRecord(const GraphicsPipelineKey& key,
                               const PipelineCreationRecord& record);
    void SaveComputeKeyRecord(ComputePipelineKey key);
    // A stored record that cannot be used: one line, and the blob is removed.
    void RefuseStoredBlob(uint32_t type, const std::string& name, std::string_view why);
    std::mutex refused_lock;
    tsl::robin_set<std::string> refused_blobs;
    // A stage's metadata blob by name: a record it cannot use is refused and removed.
    bool LoadStageBlob(uint64_t stage_hash, uint32_t slot);
    bool LoadStage(Serialization::Archive& archive, uint32_t slot, const std::string* blob_name);

    // On-demand use of the disk store (vk_pipeline_disk_cache.cpp).
    struct ShaderPrefetch;
    struct BinaryConversion;
    struct ProgramBlobs;
    bool disk_off_marked = false;
    // A warm-up start read the store (run-time switch-off marks it then too).
    bool warm_up_store_read = false;
    tsl::robin_map<uint64_t, std::vector<uint32_t>> disk_index;
    tsl::robin_set<std::string> saved_key_names;
    tsl::robin_set<VkShaderModule> disk_modules;
    DiskStatistics disk_stats{};
    DiskStatistics disk_stats_printed{};
    int64_t disk_stats_time = 0;
    std::unique_ptr<ShaderPrefetch> prefetch;
    std::unique_ptr<BinaryConversion> binary_conversion;
    std::function<void(std::stop_token, size_t)> prefetch_hook;
    void IndexDiskStore();
    void StartShaderPrefetch();
    void RunShaderPrefetch(std::stop_token stop,
                           std::vector<std::pair<uint64_t, std::vector<uint32_t>>> work);
    std::vector<ProgramBlobs> ReadProgramBlobs(uint64_t program_hash,
                                               std::span<const uint32_t> permutations) const;
    void StartBinaryConversion();
    // Counts a hit on a module made from stored SPIR-V; whether `module` is one.
    bool NoteDiskModuleUse(vk::ShaderModule module);

public:
    // Pipeline warm-up (vk_pipeline_warm_up.cpp): its internal records name the stage type.
    struct WarmStage;
    struct BackgroundWarmUp;

private:
    WarmUpPool* warmup_pool = nullptr;
    std::mutex deferred_lock;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>
        deferred_graphics;
    std::vector<std::pair<ComputePipelineKey, std::unique_ptr<ComputePipeline>>> deferred_compute;
    std::unique_ptr<BackgroundWarmUp> background_warmup;
    std::function<void(const std::atomic<bool>&)> warmup_reader_hook;
    bool PublishWarmStage(WarmStage& stage);
    std::shared_ptr<WarmStage> PrepareWarmStage(BackgroundWarmUp& state, uint64_t stage_hash);
    bool RunWarmUpReader(BackgroundWarmUp& state);
    void FinishBackgroundWarmUp(BackgroundWarmUp& state);
};

} // namespace Vulkan
