// The pipeline cache's draw and dispatch lookups: map probes, graphics jobs on the compile
// workers with their publication, the first-frame skip, and guarded builds on the GPU thread.
#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"

namespace Vulkan {

// Everything a compile worker needs to build one graphics pipeline, copied on the GPU thread so
// that the worker reads nothing the GPU thread goes on changing.
struct AsyncGraphicsCompilation {
    // The bool carries no result of its own: the job returns true when the build ends normally,
    // and the pipeline itself travels in the pipeline member. PublishGraphics looks at Failed()
    // and Error() for the other outcome.
    AsyncJob<bool> job;
    GraphicsPipelineKey key{};
    std::array<Shader::RuntimeInfo, kMaxShaderStages> runtime_infos{};
    // Each enabled stage gets its own Shader::Info here, and worker_infos points at these copies.
    // They live only as long as this object, so a published pipeline must not go on using them.
    std::array<std::unique_ptr<Shader::Info>, kMaxShaderStages> info_copies;
    // Backing store for the user_data spans of info_copies. Without it the copied infos would
    // still view the live registers, which the next draw may rewrite while the worker is building.
    std::array<std::array<uint32_t, Shader::kMaxUserData>, kMaxShaderStages> user_data{};
    std::array<const Shader::Info*, kMaxShaderStages> worker_infos{};
    // The live infos the key context held when the job was queued. PublishGraphics hands them to
    // the finished pipeline in place of the worker's copies.
    std::array<const Shader::Info*, kMaxShaderStages> final_infos{};
    std::array<vk::ShaderModule, kMaxShaderStages> modules{};
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    // Per stage copy, the fetch shader as the GPU thread saw it.
    std::array<Shader::FetchShaderSnapshot, kMaxShaderStages> fetch_snapshots;
    // Filled during the build on the worker and saved by PublishGraphics on the GPU thread, so
    // disk records are written for successful builds alone.
    PipelineCreationRecord record;
    std::unique_ptr<GraphicsPipeline> pipeline;

    // The snapshot the job answers fetch-shader reads from (only one is consulted at a time).
    const Shader::FetchShaderSnapshot* FetchSnapshot() const {
        // The first stage in slot order whose snapshot has a parse wins; null means no stage
        // captured one, and the job then runs without a snapshot scope.
        for (const Shader::FetchShaderSnapshot& snapshot : fetch_snapshots) {
            if (snapshot.parse) {
                return &snapshot;
            }
        }
        return nullptr;
    }
};

namespace {

constexpr uint32_t kPrimitivePatch = 9;

// Set for the duration of a graphics lookup; read by the per-stage lookup's wait.
thread_local bool lookup_must_complete = false;

// The destructor resets the flag to false, not to its former value, so scopes must not be nested:
// an inner one would clear the flag for the rest of the outer lookup.
struct MustCompleteScope {
    explicit MustCompleteScope(bool value) { lookup_must_complete = value; }
    ~MustCompleteScope() { lookup_must_complete = false; }
    MustCompleteScope(const MustCompleteScope&) = delete;
    MustCompleteScope& operator=(const MustCompleteScope&) = delete;
};

// Stores only what differs: the same words rewritten would still take the lines from the
// workers reading the program beside them.
void PointInfoAt(Shader::Info& info, uint64_t address, const uint32_t* user_data) {
    if (info.pgm_base != address) {
        info.pgm_base = address;
    }
    // The span is compared by pointer and length, not by content. The info views the registers
    // directly, so an unchanged span can still show new words, and callers must run RefreshFlat
    // afterwards either way.
    if (info.user_data.data() != user_data || info.user_data.size() != Shader::kMaxUserData) {
        info.user_data = {user_data, Shader::kMaxUserData};
    }
}

uint64_t LookupElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

} // namespace

// The flag is thread-local, so this answers for the calling thread only: a compile worker reads
// false even while the GPU thread is in a lookup that must complete.
bool PipelineCache::LookupMustComplete() {
    return lookup_must_complete;
}

// One set for the whole process, built on first use. C++ makes that first use thread-safe, which
// matters because compile workers add their build time here alongside the GPU thread.
PipelineLookupCounters& GetPipelineLookupCounters() {
    static PipelineLookupCounters counters;
    return counters;
}

// Both the compile workers and the GPU thread build through here. Exceptions from the constructor
// pass straight to the caller, and record is an output that the caller saves once the build has
// succeeded.
std::unique_ptr<GraphicsPipeline> CreateGraphicsPipeline(
    const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
    const Shader::Profile& profile, const GraphicsPipelineKey& key,
    vk::PipelineCache pipeline_cache, const std::array<const Shader::Info*, 6>& infos,
    const std::array<Shader::RuntimeInfo, 6>& runtime_infos,
    const std::optional<Shader::ParsedFetchShader>& fetch_shader,
    const std::array<vk::ShaderModule, 6>& modules, PipelineCreationRecord& record,
    bool from_disk) {
    const std::optional<Shader::ParsedFetchShader> fetch_copy = fetch_shader;
    return std::make_unique<GraphicsPipeline>(instance, scheduler, desc_heap, profile, key,
                                              pipeline_cache, infos, runtime_infos, fetch_copy,
                                              modules, record, from_disk);
}

// The source is called again for each compute lookup, so it may return a different block each
// time. The block it returns is indexed from ComputeRegsFirst. With an empty function, the key
// context's own choice of registers is used.
void PipelineCache::SetComputeRegs(std::function<const uint32_t*()> source) {
    compute_regs_source = std::move(source);
}

// The hook runs just before a pipeline is built, on compile workers as well as on the GPU thread,
// so it must be thread-safe and should be set while no job is running. If it throws, the build
// counts as failed.
void PipelineCache::SetBuildHook(std::function<void(uint64_t)> hook) {
    build_hook = std::move(hook);
}

// Returns a copy, so the answer stays valid when the map rehashes. No value means the key has no
// entry, which is also the case after a successful build on the GPU thread, since that erases it.
std::optional<GraphicsKeyState> PipelineCache::FindGraphicsKeyState(
    const GraphicsPipelineKey& key) const {
    const auto it = graphics_key_state.find(key);
    return it == graphics_key_state.end() ? std::nullopt : std::optional{it->second};
}

// A finished job still counts as pending until PublishGraphics takes it out of the map.
bool PipelineCache::HasPendingGraphics(const GraphicsPipelineKey& key) const {
    return pending_graphics.contains(key);
}

// Copies the main cache's contents into each worker cache, once, so that workers profit from what
// was already loaded. GetGraphicsPipeline calls it before anything in that lookup can queue a job,
// because Vulkan wants the destination of a merge free of other use.
void PipelineCache::SeedWorkerCaches() {
    if (!compile_pool || worker_caches_seeded) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::PipelineCache main = *pipeline_cache;
    for (vk::UniquePipelineCache& worker : worker_caches) {
        const vk::Result result = device.mergePipelineCaches(*worker, 1, &main);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to seed compiler pipeline cache");
    }
    worker_caches_seeded = true;
}

void PipelineCache::FinishCompilations() {
    if (!compile_pool) {
        return;
    }
    // Both pools stop first, so that no new result can arrive behind the two publishing calls.
    // Only then are the worker caches merged back, when they hold all that the workers will add.
    capture_pool->Stop();
    compile_pool->Stop();
    PublishShaders(true);
    PublishGraphics(true);
    if (worker_caches.empty()) {
        return;
    }
    std::vector<vk::PipelineCache> sources;
    for (const vk::UniquePipelineCache& worker : worker_caches) {
        sources.push_back(*worker);
    }
    const vk::Result result = instance.GetDevice().mergePipelineCaches(
        *pipeline_cache, static_cast<uint32_t>(sources.size()), sources.data());
    // A failed merge costs later runs some cached data but no pipeline of this run, so it is
    // logged and shutdown goes on.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "duskrend: compiler cache merge failed: {}",
                  vk::to_string(result));
    }
}

void PipelineCache::PublishGraphics(bool wait) {
    // Every draw comes here: a map that once held many jobs keeps its buckets, and walking to
    // the first entry of an empty one visits them all.
    if (pending_graphics.empty()) {
        return;
    }
    for (auto it = pending_graphics.begin(); it != pending_graphics.end();) {
        AsyncGraphicsCompilation& compilation = *it->second;
        // FinishCompilations waits so that no job is left unpublished. Draws pass false and pick
        // up only the jobs that have already ended, so a slow build does not hold them here.
        if (wait) {
            compilation.job.Wait();
        }
        const std::optional<bool> done = compilation.job.TryGet();
        // This refers into the compilation, which the map entry keeps alive. Each use of key must
        // therefore come before the erase in the same branch.
        const GraphicsPipelineKey& key = compilation.key;
        if (done) {
            auto [state, inserted] = graphics_key_state.try_emplace(key);
            (void)state;
            (void)inserted;
            // The worker built against info_copies, which go away with the compilation. The stages
            // are moved to the live infos before the pipeline can be found by a draw.
            compilation.pipeline->RetargetStages(compilation.final_infos);
            SaveGraphicsKeyRecord(key, compilation.record);
            // An existing pipeline for the key is kept, since raw pointers to it may already be
            // held by the lookup memo or by prepared_key. The duplicate is destroyed by the reset
            // below.
            if (!graphics_pipelines.contains(key)) {
                graphics_pipelines.emplace(key, std::move(compilation.pipeline));
            }
            compilation.pipeline.reset();
            ++pipelines_created;
            it = pending_graphics.erase(it);
        } else if (compilation.job.Failed()) {
            LOG_ERROR("Render.Vulkan",
                      "duskrend: pipeline {:#x} compilation failed: {}; retrying on the GPU "
                      "thread",
                      key.Hash(), compilation.job.Error());
            // State 1 means the worker's build failed once. The next lookup queues no further job
            // for the key and builds it on the GPU thread with retry set; a second failure there
            // makes it state 2, which is final.
            graphics_key_state[key].state = 1;
            it = pending_graphics.erase(it);
        } else {
            ++it;
        }
    }
}

void PipelineCache::RunHousekeeping() {
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    TickDiskStatistics();
    // Runs last, so that the pending count it reports already reflects the shaders published in
    // this pass.
    UpdateCompileNotice();
}

// Reports only on a change. The pending count is absolute, but the other two are differences since
// the last report: with shaders_queued at 12 and notice_queued at 9, the report says 3 newly
// queued.
void PipelineCache::UpdateCompileNotice() {
    const uint64_t pending = pending_shaders.size();
    if (pending == notice_pending && shaders_queued == notice_queued &&
        shader_waits == notice_waits) {
        return;
    }
    ReportShaderCompiles(pending, shaders_queued - notice_queued, shader_waits - notice_waits);
    notice_pending = pending;
    notice_queued = shaders_queued;
    notice_waits = shader_waits;
}

void PipelineCache::StartGraphicsJob() {
    auto compilation = std::make_shared<AsyncGraphicsCompilation>();
    // The object lives on the heap under shared ownership, so this reference stays good after the
    // pointer is moved into the map at the end.
    AsyncGraphicsCompilation& c = *compilation;
    c.key = key_context.key;
    c.runtime_infos = key_context.runtime_infos;
    c.modules = key_context.modules;
    c.fetch_shader = key_context.fetch_shader;
    c.final_infos = key_context.infos;
    for (size_t i = 0; i < kMaxShaderStages; ++i) {
        const Shader::Info* info = key_context.infos[i];
        if (!info) {
            continue;
        }
        c.info_copies[i] = std::make_unique<Shader::Info>(*info);
        Shader::Info& copy = *c.info_copies[i];
        // The smaller of the two sizes bounds the copy, so a span longer than the store is cut to
        // fit and a shorter one reads nothing past its end.
        const size_t words = std::min(copy.user_data.size(), c.user_data[i].size());
        std::copy_n(copy.user_data.begin(), words, c.user_data[i].begin());
        copy.user_data = {c.user_data[i].data(), words};
        c.worker_infos[i] = &copy;
        // Must follow the repointing above: the capture reads the fetch shader through the same
        // frozen user data the worker will use, and on the GPU thread, before guest memory can
        // move on.
        Shader::FetchShaderSnapshot::Capture(c.fetch_snapshots[i], copy);
    }
    // The job holds its record; the GPU thread's entry keeps it alive too.
    const bool started = c.job.Start(
        *compile_pool,
        [this, compilation] {
            AsyncGraphicsCompilation& job = *compilation;
            // Declared outside the if so that the scope lasts until the lambda returns and covers
            // the whole pipeline build.
            std::optional<Shader::FetchShaderSnapshotScope> snapshot;
            if (const Shader::FetchShaderSnapshot* captured = job.FetchSnapshot()) {
                snapshot.emplace(*captured);
            }
            const auto start = std::chrono::steady_clock::now();
            if (build_hook) {
                build_hook(job.key.Hash());
            }
            // Each worker uses its own cache, picked by worker index; the modulo keeps the index
            // in range when there are fewer caches than workers. With no worker caches, all share
            // the main one.
            const vk::PipelineCache cache =
                worker_caches.empty() ? *pipeline_cache
                                      : *worker_caches[AsyncCompiler::WorkerIndex() %
                                                       worker_caches.size()];
            job.pipeline = CreateGraphicsPipeline(instance, scheduler, desc_heap, profile, job.key,
                                                  cache, job.worker_infos, job.runtime_infos,
                                                  job.fetch_shader, job.modules, job.record,
                                                  false);
            GetPipelineLookupCounters().worker_ns.fetch_add(LookupElapsedNs(start));
            return true;
        },
        true);
    // A refused job leaves no trace: the key stays in state 0 without a pending entry, so the next
    // lookup may try again or build it on the GPU thread.
    if (started) {
        pending_graphics.emplace(c.key, std::move(compilation));
    }
}

// Tries the cheapest route first: the worker-prepared record, then the lookup memo, then the full
// key refresh. Each of the first two answers null when it cannot prove its pipeline still fits,
// and the next one takes over. A null result from the last means the draw is to be skipped, with
// the reason in last_skip_reason.
GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params,
                                                     const PreparedDraw* prepared,
                                                     bool must_complete) {
    // Order matters here: housekeeping publishes finished jobs before any of the three routes
    // searches the maps, so a pipeline completed since the last draw is found at once.
    SeedWorkerCaches();
    RunHousekeeping();
    const MustCompleteScope must{must_complete};
    last_prepared = nullptr;
    last_skip_reason = nullptr;
    if (prepared) {
        if (GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            last_prepared = prepared;
            ++prepared_records_taken;
            return pipeline;
        }
    }

    if (lookup_memo_on && specialization_memo_on) {
        if (GraphicsPipeline* memoised = FindMemoisedGraphics(params)) {
            ++lookup_memo_hits;
            return memoised;
        }
    }
    GraphicsPipeline* const found = LookUpGraphicsPipeline(params, must_complete);
    // Only pipelines are remembered. Storing a skip would keep dropping the draw after its
    // pipeline had become ready.
    if (found && lookup_memo_on && specialization_memo_on) {
        StoreGraphicsMemo(params, found);
    }
    return found;
}

GraphicsPipeline* PipelineCache::LookUpGraphicsPipeline(DrawIndirectParams params,
                                                        bool must_complete) {
    PipelineLookupCounters& counters = GetPipelineLookupCounters();
    // Sets the reason and returns null in one step. Draws lost to compiling or failed pipelines
    // are counted; draws whose state cannot be rendered at all are not.
    const auto skip = [&](const char* reason, bool counted) -> GraphicsPipeline* {
        last_skip_reason = reason;
        if (counted) {
            counters.skipped_draws.fetch_add(1);
        }
        return nullptr;
    };
    // Has to be set before the refresh, which receives its inputs through the key context.
    key_context.indirect_params = params;
    if (!RefreshGraphicsKey(key_context)) {
        return key_context.stage_unavailable ? skip(kSkipStageCompiling, true)
                                             : skip(kSkipStagesUnsupported, false);
    }
    // Without a vertex stage there is nothing to rasterise, and Vulkan refuses the pipeline.
    if (!key_context.infos[static_cast<uint32_t>(Shader::SwStage::Vertex)]) {
        return skip(kSkipStagesUnsupported, false);
    }
    const GraphicsPipelineKey& key = key_context.key;
    bool retry = false;
    const bool tessellation =
        IsStageEnabled((*regs)[PipelineRegs::VGT_SHADER_STAGES_EN], Shader::HwStage::Hull);
    // Patches mean nothing without a hull stage; Vulkan refuses such a pipeline.
    if ((*regs)[PipelineRegs::VGT_PRIMITIVE_TYPE] == kPrimitivePatch && !tessellation) {
        return skip(kSkipPatchesWithoutHull, false);
    }
    // Tessellation keys skip the workers, the first-frame drop and the waiting, and go straight to
    // a build on the GPU thread.
    if (compile_pool && !tessellation) {
        if (const auto it = graphics_pipelines.find(key); it != graphics_pipelines.end()) {
            return it->second.get();
        }
        GraphicsKeyState* state = &graphics_key_state[key];
        // A job is queued only for a key with no failed build, no job under way and room in the
        // pool. Without room nothing is pending, so from the next frame on the key is built on the
        // GPU thread instead.
        if (state->state == 0 && !pending_graphics.contains(key) && compile_pool->HasRoom()) {
            StartGraphicsJob();
        }
        if (state->state == 0) {
            const uint64_t frame = CurrentFrameCounter();
            if (state->first_frame == GraphicsKeyState::kUnset) {
                state->first_frame = frame;
            }
            // Take a key first seen in frame 100: its draws in that frame are dropped while it
            // compiles. In frame 101 a draw either finds the pipeline, waits for the job, or
            // builds it here. With must_complete set, the wait already happens in frame 100.
            if (!must_complete && frame == state->first_frame) {
                if (!state->compiling_said) {
                    state->compiling_said = true;
                    LOG_WARNING("Render.Vulkan",
                                "Draw dropped: pipeline {:016x} is still compiling; draws of "
                                "later frames use it",
                                key.Hash());
                }
                // The warning above is given once per key, but each dropped draw is counted.
                return skip(kSkipPipelineCompiling, true);
            }
        }
        if (state->state == 2) {
            return skip(kSkipPipelineFailed, true);
        }
        if (const auto pending = pending_graphics.find(key); pending != pending_graphics.end()) {
            const auto start = std::chrono::steady_clock::now();
            pending->second->job.Wait();
            counters.waits.fetch_add(1);
            counters.wait_ns.fetch_add(LookupElapsedNs(start));
            // Publishing removes the finished job, so the pending iterator is dead from here on.
            // On success the pipeline is now in the map; on failure the key has moved to state 1
            // and the code below retries it.
            PublishGraphics(false);
            if (const auto it = graphics_pipelines.find(key); it != graphics_pipelines.end()) {
                return it->second.get();
            }
        }
        // Publishing may have rehashed the state map.
        state = &graphics_key_state[key];
        if (state->state == 2) {
            return skip(kSkipPipelineFailed, true);
        }
        retry = state->state == 1;
    }
    GraphicsPipeline* pipeline = BuildGraphicsOnGpuThread(retry);
    return pipeline ? pipeline : skip(kSkipPipelineFailed, true);
}

// Finds the pipeline of an earlier lookup with the same registers, then proves that each shader
// stage would still resolve to the same program and permutation. Null only means unproven, and the
// caller does the full lookup.
GraphicsPipeline* PipelineCache::FindMemoisedGraphics(DrawIndirectParams params) {
    const AmdGpu::Liverpool::Regs& r = *regs;
    // The memo speaks for this cache's own registers and programs, so a key context set up with
    // others must take the full lookup.
    if (key_context.regs != regs || key_context.programs != static_cast<ProgramSource*>(this)) {
        return nullptr;
    }
    const GraphicsLookupMemo::Entry* const entry = lookup_memo.Find(r, params);
    if (entry == nullptr) {
        return nullptr;
    }
    // Most draws repeat the last draw's state with other user data.
    const uint64_t program_serial = publish_mutex.Serial();
    RepeatHit& repeat_hit = repeat_hits[lookup_memo.IndexOf(*entry)];
    if (repeat_hit.entry == entry && repeat_hit.memo_serial == lookup_memo.Serial() &&
        repeat_hit.program_serial == program_serial && RepeatHitHolds(*entry, repeat_hit)) {
        return entry->pipeline;
    }
    // Cleared before the slower proof, so that an early return leaves no half-checked hit for the
    // next draw to trust.
    repeat_hit.entry = nullptr;
    RepeatHit proved{entry, lookup_memo.Serial(), program_serial, {}};
    // The registers are the key's and the runtime information's; each stage must still find
    // the same program, binary information and permutation.
    for (uint32_t i = 0; i < entry->stage_count; ++i) {
        const GraphicsLookupMemo::Stage& stage = entry->stages[i];
        uint32_t binary_slot = BinaryInfoMemo::kNoSlot;
        const std::optional<BinaryInfo> binary =
            FindBinaryInfoAt(PipelineRegs::ProgramAddress(r, stage.hw), binary_slot);
        if (!binary || binary->hash != stage.hash || binary->length_words != stage.length_words) {
            return nullptr;
        }
        const auto it = programs.find(stage.hash);
        if (it == programs.end() || it->second.get() != stage.program) {
            return nullptr;
        }
        Program& program = *it.value();
        if (program.failed || !program.published_info) {
            return nullptr;
        }
        // Passing the info's own address back leaves pgm_base as it is and moves only the
        // user-data view to this draw's registers. The flattened words are then rebuilt from them,
        // as the memo search below compares against the refreshed info.
        PointInfoAt(program.info, program.info.pgm_base,
                    &r.reg_array[PipelineRegs::RegsOf(stage.hw).user_data]);
        RefreshFlat(program.info);
        const std::optional<size_t> permutation = program.specialization_memo.FindSameFacts(
            program.info, program.modules_generation,
            [&](size_t p) { return StageHash(stage.hash, p) == stage.stage_hash; });
        // The memo answers only with a permutation whose stage hash is the entry's.
        if (!permutation || *permutation >= program.modules.size() ||
            !program.modules[*permutation].module) {
            return nullptr;
        }
        const ProgramModule& module = program.modules[*permutation];
        RefreshOwnInfo(module.own_info.get(), program.info);
        ++specialization_memo_hits;
        proved.stages[i] = {&program,
                            program.modules_generation,
                            program.specialization_memo.Stores(),
                            program.specialization_memo.LastAnswered(),
                            *permutation,
                            module.own_info.get(),
                            NoteDiskModuleUse(module.module),
                            binary_slot,
                            {}};
        program.specialization_memo.CopyWitnessesAt(program.specialization_memo.LastAnswered(),
                                                    proved.stages[i].witnesses);
    }
    // Written only once all stages are proven. The next draw with this entry can then go through
    // RepeatHitHolds, which needs no program lookup or permutation search.
    repeat_hit = proved;
    return entry->pipeline;
}

// Expects the caller to have matched the entry, the memo serial and the program serial; the raw
// program pointers kept in the hit are good only under that last match. False sends the caller to
// the full proof.
bool PipelineCache::RepeatHitHolds(const GraphicsLookupMemo::Entry& entry,
                                   RepeatHit& repeat_hit) {
    const AmdGpu::Liverpool::Regs& r = *regs;
    for (uint32_t i = 0; i < entry.stage_count; ++i) {
        const GraphicsLookupMemo::Stage& stage = entry.stages[i];
        RepeatStage& kept = repeat_hit.stages[i];
        // The same address (a kept register), but the words there may have been rewritten.
        const std::optional<BinaryInfo> binary =
            FindBinaryInfoAt(PipelineRegs::ProgramAddress(r, stage.hw), kept.binary_slot);
        if (!binary || binary->hash != stage.hash || binary->length_words != stage.length_words) {
            return false;
        }
        // No exclusive hold since: the map still holds this program, unchanged.
        Program& program = *kept.program;
        if (program.modules_generation != kept.modules_generation) {
            return false;
        }
        PointInfoAt(program.info, program.info.pgm_base,
                    &r.reg_array[PipelineRegs::RegsOf(stage.hw).user_data]);
        RefreshFlat(program.info);
        // The words the memo's witnesses were copied from, else the memo itself (which may
        // take new witnesses: copied again for the next draw).
        if (!program.specialization_memo.AnswersAtByCopy(kept.memo_slot, kept.memo_stores,
                                                         program.info,
                                                         program.modules_generation,
                                                         kept.witnesses)) {
            if (!program.specialization_memo.AnswersAt(kept.memo_slot, kept.memo_stores,
                                                       program.info, program.modules_generation,
                                                       kept.permutation)) {
                return false;
            }
            program.specialization_memo.CopyWitnessesAt(kept.memo_slot, kept.witnesses);
        }
        RefreshOwnInfo(kept.own_info, program.info);
    }
    // Statistics are added after all stages have held, so a repeat refused halfway does not count
    // the same stages twice.
    specialization_memo_hits += entry.stage_count;
    for (uint32_t i = 0; i < entry.stage_count; ++i) {
        disk_stats.used += repeat_hit.stages[i].disk_module ? 1 : 0;
    }
    return true;
}

// Remembers a lookup only where FindMemoisedGraphics can later prove it again. If any stage's
// binary or program cannot be found, nothing is stored.
void PipelineCache::StoreGraphicsMemo(DrawIndirectParams params, GraphicsPipeline* pipeline) {
    const AmdGpu::Liverpool::Regs& r = *regs;
    // Only this cache's own programs are proven the same; a test double's are not.
    if (key_context.regs != regs || key_context.lookup_state ||
        key_context.programs != static_cast<ProgramSource*>(this) ||
        r[PipelineRegs::VGT_SHADER_STAGES_EN] != 0 || !device_facts.vertex_input_dynamic_state) {
        return;
    }
    std::array<GraphicsLookupMemo::Stage, GraphicsLookupMemo::kMaxStages> stages{};
    uint32_t count = 0;
    // With VGT_SHADER_STAGES_EN at zero, as checked above, only these two stages are recorded.
    // Absent ones are left out and the rest packed: a draw with only a vertex shader stores it in
    // stages[0] with a count of 1.
    for (const Shader::SwStage sw : {Shader::SwStage::Fragment, Shader::SwStage::Vertex}) {
        const auto slot = static_cast<uint32_t>(sw);
        const Shader::Info* info = key_context.infos[slot];
        const uint64_t stage_hash = key_context.key.stage_hashes[slot];
        if (!info || stage_hash == 0) {
            continue;
        }
        const Shader::HwStage hw = info->hw_stage;
        const std::optional<BinaryInfo> binary =
            FindBinaryInfo(PipelineRegs::ProgramAddress(r, hw));
        const auto it = binary ? programs.find(binary->hash) : programs.end();
        if (it == programs.end()) {
            return;
        }
        stages[count++] = {hw, slot, binary->hash, binary->length_words, stage_hash,
                           it->second.get()};
    }
    lookup_memo.Store(r, params, pipeline, stages, count);
}

// Checks a draw prepared ahead of time against the live state: the state hash first, as the
// cheapest test, then each stage's program and user data. Any mismatch gives null, and the caller
// looks the draw up in the ordinary way.
GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    if (prepared.Status() != kPreparedReady || live_state_hash == nullptr ||
        prepared.state_hash != *live_state_hash) {
        return nullptr;
    }
    ProgramSource& source = key_context.programs ? *key_context.programs : *this;
    const AmdGpu::Liverpool::Regs& r = *regs;
    for (uint32_t i = 0; i < prepared.stage_count; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        const auto hw = static_cast<Shader::HwStage>(stage.hw_stage);
        const uint64_t address = PipelineRegs::ProgramAddress(r, hw);
        if (address == 0) {
            return nullptr;
        }
        const std::optional<BinaryInfo> binary = source.FindBinaryInfo(address);
        if (!binary || binary->hash != stage.shader_id) {
            return nullptr;
        }
        // The GPU thread owns the program's own info: the pipeline's bindings read it.
        Shader::Info& info = const_cast<Program*>(stage.program)->info;
        PointInfoAt(info, address, &r.reg_array[PipelineRegs::RegsOf(hw).user_data]);
        RefreshFlat(info);
        // The size must be compared before the words: std::equal below takes its length from
        // flat_buffer alone and would read past the recorded user data if that were shorter.
        if (info.pgm_base != stage.address || info.flat_buffer.size() != stage.user_data_count) {
            return nullptr;
        }
        // Without tables the flattened words are the user-data registers, which the state hash
        // already answers for; words read from guest memory may have changed since the worker.
        if ((info.srt_walker || flat_refresh) &&
            !std::equal(info.flat_buffer.begin(), info.flat_buffer.end(), stage.user_data)) {
            return nullptr;
        }
    }
    // Consecutive records mostly share their key: its serial names the pipeline found for it.
    if (prepared.key_serial != 0 && prepared.key_serial == prepared_key.serial) {
        return prepared_key.pipeline;
    }
    if (prepared.key == nullptr) {
        return nullptr;
    }
    // The hash was computed along with the record, which spares hashing the whole key again. It
    // must equal what the map itself would compute, or the key will not be found.
    const auto it = graphics_pipelines.find(*prepared.key, prepared.key_hash);
    if (it == graphics_pipelines.end() || !it->second) {
        return nullptr;
    }
    prepared_key = {prepared.key_serial, it->second.get()};
    return it->second.get();
}

// Builds the pipeline for the current key while the draw waits. Null means the key is in state 2,
// either from before or because this build has just thrown.
GraphicsPipeline* PipelineCache::BuildGraphicsOnGpuThread(bool retry) {
    const GraphicsPipelineKey key = key_context.key;
    // Tessellation keys, and all keys when there is no compile pool, arrive here without having
    // searched the map.
    if (const auto it = graphics_pipelines.find(key); it != graphics_pipelines.end()) {
        return it->second.get();
    }
    // A key that failed for good is not built again (tessellation keys come here directly).
    if (const auto state = graphics_key_state.find(key);
        state != graphics_key_state.end() && state->second.state == 2) {
        return nullptr;
    }
    const uint64_t hash = key.Hash();
    LOG_INFO("Render.Vulkan", "Compiling graphics pipeline {:#x}", hash);
    const auto start = std::chrono::steady_clock::now();
    PipelineLookupCounters& counters = GetPipelineLookupCounters();
    std::unique_ptr<GraphicsPipeline> built;
    PipelineCreationRecord record;
    try {
        if (build_hook) {
            build_hook(hash);
        }
        built = CreateGraphicsPipeline(instance, scheduler, desc_heap, profile, key,
                                       *pipeline_cache, key_context.infos,
                                       key_context.runtime_infos, key_context.fetch_shader,
                                       key_context.modules, record, false);
    } catch (...) {
        // Every build is guarded, not only retries: an uncaught throw would end the GPU thread.
        const std::string why = DescribeException(std::current_exception());
        if (retry) {
            LOG_ERROR("Render.Vulkan", "duskrend: pipeline {:#x} failed on the GPU thread too: {}",
                      hash, why);
        } else {
            LOG_ERROR("Render.Vulkan", "duskrend: pipeline {:#x} failed: {}", hash, why);
        }
        GraphicsKeyState& state = graphics_key_state[key];
        // State 2 is final: later lookups of this key return at once instead of repeating a build
        // that throws.
        state.state = 2;
        counters.build_ns.fetch_add(LookupElapsedNs(start));
        // Counts attempts, so failed builds are included, and their time as well.
        counters.built.fetch_add(1);
        return nullptr;
    }
    GraphicsPipeline* pipeline = built.get();
    graphics_pipelines.emplace(key, std::move(built));
    if (!graphics_key_state.empty()) {
        // The pipeline map now answers for this key, so its state entry, including a state 1 left
        // by a failed worker build, is no longer needed.
        graphics_key_state.erase(key);
    }
    SaveGraphicsKeyRecord(key, record);
    ++pipelines_created;
    key_context.fetch_shader.reset();
    counters.build_ns.fetch_add(LookupElapsedNs(start));
    counters.built.fetch_add(1);
    return pipeline;
}

// Reads the compute shader's address and user data from the registers and resolves them to a
// module. The stage hash alone becomes the pipeline key, as a dispatch has a single stage. False
// means there is nothing to dispatch with.
bool PipelineCache::RefreshComputeKey() {
    using namespace PipelineRegs;
    key_context.compute_regs = compute_regs_source ? compute_regs_source() : nullptr;
    const uint32_t* r = ContextComputeRegs(key_context);
    // Turns an absolute register number into an index into the block, whose first word is register
    // ComputeRegsFirst.
    auto reg = [&](uint32_t index) { return r[index - AmdGpu::Liverpool::ComputeRegsFirst]; };
    const uint64_t raw = reg(COMPUTE_PGM_LO) | (uint64_t{reg(COMPUTE_PGM_LO + 1)} << 32);
    // The registers hold the address in units of 256 bytes, and the mask keeps 40 bits. A low word
    // of 0x00123400 with a zero high word gives address 0x12340000.
    const uint64_t address = (raw << 8) & ((uint64_t{1} << 40) - 1);
    // Cleared ahead of the early returns, so that a failed refresh does not leave the shader of an
    // earlier lookup in slot 0.
    key_context.infos[0] = nullptr;
    key_context.modules[0] = vk::ShaderModule{};
    // Address 0 is no program: nothing is read there.
    if (address == 0) {
        return false;
    }
    ProgramSource& source = key_context.programs ? *key_context.programs : *this;
    const std::optional<BinaryInfo> binary = source.FindBinaryInfo(address);
    if (!binary) {
        return false;
    }
    Shader::ShaderParams params;
    params.user_data = &r[COMPUTE_USER_DATA_0 - AmdGpu::Liverpool::ComputeRegsFirst];
    // The span views the program in place at its guest address, with the length in 32-bit words,
    // so nothing is copied here.
    params.code = std::span(reinterpret_cast<const uint32_t*>(address), binary->length_words);
    params.hash = binary->hash;
    Shader::Backend::Bindings bindings{};
    StageLookupResult result = source.GetProgram(key_context, Shader::HwStage::Compute,
                                                 static_cast<uint32_t>(Shader::SwStage::Compute),
                                                 params, bindings);
    key_context.infos[0] = result.info;
    key_context.modules[0] = result.module;
    key_context.fetch_shader = std::move(result.fetch_shader);
    compute_key = result.stage_hash;
    return result.info != nullptr;
}

// Compute pipelines are built here on the calling thread, not on the workers, so the first
// dispatch with a new key waits for the build and is not dropped for it.
ComputePipeline* PipelineCache::GetComputePipeline() {
    RunHousekeeping();
    last_skip_reason = nullptr;
    if (!RefreshComputeKey()) {
        return nullptr;
    }
    // The entry goes in empty before the build. An entry found later without a pipeline therefore
    // means that an earlier build failed, and null is returned without trying again.
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (!inserted) {
        if (!it->second) {
            last_skip_reason = kSkipPipelineFailed;
        }
        return it->second.get();
    }
    LOG_INFO("Render.Vulkan", "Compiling compute pipeline {:#x}", compute_key);
    const auto start = std::chrono::steady_clock::now();
    PipelineLookupCounters& counters = GetPipelineLookupCounters();
    try {
        if (build_hook) {
            build_hook(compute_key);
        }
        it.value() = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                       *pipeline_cache, compute_key,
                                                       *key_context.infos[0],
                                                       key_context.modules[0]);
    } catch (...) {
        // The empty entry stays: the key failed for good and is not built again.
        LOG_ERROR("Render.Vulkan", "duskrend: compute pipeline {:#x} failed: {}", compute_key,
                  DescribeException(std::current_exception()));
        last_skip_reason = kSkipPipelineFailed;
        counters.build_ns.fetch_add(LookupElapsedNs(start));
        counters.built.fetch_add(1);
        return nullptr;
    }
    // Reached only after a successful build, so keys that failed are not recorded.
    SaveComputeKeyRecord(compute_key);
    ++pipelines_created;
    counters.build_ns.fetch_add(LookupElapsedNs(start));
    counters.built.fetch_add(1);
    return it->second.get();
}

} // namespace Vulkan
