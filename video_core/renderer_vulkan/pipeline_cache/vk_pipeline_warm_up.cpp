// Pipeline warm-up: every pipeline whose key the disk store holds is rebuilt, either before the
// game starts (foreground) or while it runs, by a pool that reads and builds while the GPU
// thread's lookups publish the stages and take the pipelines over in bounded batches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "common/gpu_log.h"
#include "common/serdes.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_disk_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up.h"

namespace Vulkan {

namespace {

using Storage::BlobType;
using WarmClock = std::chrono::steady_clock;

// Bound on finished pipelines taken over per PumpWarmUp call, so that a burst is spread over
// several calls: 200 waiting results take four calls, of 64, 64, 64 and 8.
constexpr size_t kResultsPerPump = 64;
// Together with kBatchPeriodNs this caps the submission rate: 32 entries per 4 ms is at most 8000
// entries a second, however often the pump is called.
constexpr size_t kEntriesPerBatch = 32;
constexpr int64_t kBatchPeriodNs = 4'000'000;
constexpr int64_t kProgressLinePeriodNs = 1'000'000'000;
// Highest permutation number accepted from a stored record. The number later serves as an index
// into a program's modules, so a damaged value must not get that far.
constexpr uint64_t kMaxWarmPermutation = 1024;

// A steady clock, so differences between two readings are not upset by changes to the system time.
int64_t WarmNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               WarmClock::now().time_since_epoch())
        .count();
}

// Clamps to 0 instead of letting a negative difference wrap round to a huge unsigned value.
uint64_t WarmSinceNs(int64_t start) {
    const int64_t now = WarmNowNs();
    return now > start ? static_cast<uint64_t>(now - start) : 0;
}

double WarmSeconds(uint64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// The standard lets hardware_concurrency return 0 when the count is unknown; the thread formulas
// then get 1.
uint32_t HardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// The last slot that holds fetch data wins, and the result is a copy, so the slots need not
// outlive the call. Slots of null, A, empty give A; slots of A, B give B; no data at all gives
// nullopt.
std::optional<Shader::ParsedFetchShader> PickWarmUpFetchShader(
    std::span<const std::optional<Shader::ParsedFetchShader>* const> slots) {
    std::optional<Shader::ParsedFetchShader> picked;
    for (const std::optional<Shader::ParsedFetchShader>* slot : slots) {
        // A later stage without fetch data (a geometry stage after the vertex stage) keeps it.
        if (slot && *slot) {
            picked = **slot;
        }
    }
    return picked;
}

// A module that was created but not handed to a program is destroyed here, when the last entry
// sharing the stage lets go. PublishWarmStage sets module_owned_elsewhere on handover, which
// prevents a second destroy.
PipelineCache::WarmStage::~WarmStage() {
    if (module && !module_owned_elsewhere) {
        device.destroyShaderModule(module);
    }
}

// Foreground form: returns when the stored keys have been dealt with. Without a pool LoadStoredKey
// does its work in this loop; with one, jobs may still be running after the loop, so the pool is
// waited for and its results merged before the totals are printed.
void PipelineCache::WarmUp(const std::function<void(uint32_t, uint32_t)>& progress) {
    if (!OpenStoreForWarmUp()) {
        return;
    }
    // A stage whose pipeline is not warmed (its key refused) is still read from the store.
    IndexDiskStore();
    Storage::BlobStore& store = BlobStore();
    uint32_t done = 0;
    uint32_t total = 0;
    const auto key_count = static_cast<uint32_t>(store.CountBlobs(BlobType::PipelineKey));
    const int64_t start = WarmNowNs();
    uint32_t threads = 0;
    std::unique_ptr<WarmUpPool> pool;
    const char* parallel = std::getenv("DUSKREND_PARALLEL_WARMUP");
    // Unset, empty or starting with 0 keeps the serial path; a value such as 1 turns the pool on.
    if (parallel && parallel[0] != '\0' && parallel[0] != '0') {
        threads = ForegroundWarmUpThreads(HardwareThreads());
        pool = std::make_unique<WarmUpPool>(threads, false);
        // The member borrows the local pool, so it has to be cleared again before the pool is
        // destroyed below.
        warmup_pool = pool.get();
    }
    // Dereferences the pool, so it may be called only when the parallel path was chosen.
    const auto finished_jobs = [&] { return pool->Completed() + pool->Failed(); };
    // By name, so that a record refused here is removed and the next run does not meet it.
    for (const std::string& name : store.ListBlobs(BlobType::PipelineKey)) {
        std::vector<uint8_t> bytes;
        store.Load(BlobType::PipelineKey, name, bytes);
        ++total;
        if (progress) {
            // With a pool, progress counts finished jobs, not keys read, because reading runs
            // ahead of building. The maximum keeps the total from falling below the keys already
            // seen if the list is longer than the earlier count.
            progress(pool ? finished_jobs() : total, std::max(total, key_count));
        }
        // With a pool a true result is counted before the outcome of the job is known; failures
        // are taken off again after WaitIdle.
        if (LoadStoredKey(name, std::move(bytes))) {
            ++done;
        }
    }
    if (pool) {
        pool->WaitIdle([&] {
            if (progress) {
                progress(finished_jobs(), std::max(total, key_count));
            }
        });
        warmup_pool = nullptr;
        prepared_key = {};
        // Done after the pool is idle, so no worker is still adding to the deferred lists.
        // insert_or_assign is needed because an empty placeholder may already sit under the key,
        // and a plain emplace would leave it there.
        for (auto& [key, pipeline] : deferred_graphics) {
            graphics_pipelines.insert_or_assign(key, std::move(pipeline));
        }
        for (auto& [key, pipeline] : deferred_compute) {
            compute_pipelines.insert_or_assign(key, std::move(pipeline));
        }
        // A failed job leaves its placeholder empty.
        for (auto it = graphics_pipelines.begin(); it != graphics_pipelines.end();) {
            it = it->second ? std::next(it) : graphics_pipelines.erase(it);
        }
        for (auto it = compute_pipelines.begin(); it != compute_pipelines.end();) {
            it = it->second ? std::next(it) : compute_pipelines.erase(it);
        }
        // Of 100 keys with 3 refused, 97 were counted; if 2 jobs failed, 95 remain and the warning
        // below reports 5. The minimum keeps the unsigned count from wrapping.
        done -= std::min(done, pool->Failed());
        deferred_graphics.clear();
        deferred_compute.clear();
        pool.reset();
    }
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", done, total,
                WarmSeconds(WarmSinceNs(start)), threads);
    std::fflush(stdout);
    LOG_INFO("Render", "Preloaded {} pipelines", done);
    PrintPipelineBinaryStats();
    if (done < total) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache",
                    total - done);
    }
}

// Returns at once; the reading and building go on in the pool, and PumpWarmUp must then be called
// regularly to move entries from the reader to the builders and finished pipelines into the maps.
// It returns true even if the store could not be opened.
bool PipelineCache::StartBackgroundWarmUp() {
    if (!OpenStoreForWarmUp()) {
        return true;
    }
    // A lookup that comes before the warm-up has published its stage reads the program from
    // the store on the GPU thread instead of compiling it again.
    IndexDiskStore();
    auto state = std::make_unique<BackgroundWarmUp>();
    state->entries.max_load_factor(1.0f);
    state->start = WarmNowNs();
    state->threads = BackgroundWarmUpThreads(HardwareThreads());
    state->pool = std::make_unique<WarmUpPool>(state->threads, true);
    // The reference names the heap object, so it stays valid when the unique_ptr is moved into the
    // member on the next line.
    BackgroundWarmUp& s = *state;
    background_warmup = std::move(state);
    // The reader is itself a pool job, so the pool does not count as idle while records are being
    // read. It keeps a reference to the state, which is why cancelling drains the pool before
    // freeing it.
    s.pool->Enqueue([this, &s] { return RunWarmUpReader(s); });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", s.threads);
    std::fflush(stdout);
    return true;
}

// The hook is called on the reader's thread before each key record is handled, without a lock, so
// it has to be installed before StartBackgroundWarmUp. It receives the cancel flag, so that a hook
// that blocks can wait on it and leave when cancelled.
void PipelineCache::SetWarmUpReaderHook(std::function<void(const std::atomic<bool>&)> hook) {
    warmup_reader_hook = std::move(hook);
}

// Runs on the reader's thread and touches no shared program: it fills a private Program and
// creates the module, and PublishWarmStage later joins them to the shared table. A failure still
// returns a stage, without a module, so the reader remembers it and does not load the same records
// again for the next pipeline.
std::shared_ptr<PipelineCache::WarmStage> PipelineCache::PrepareWarmStage(BackgroundWarmUp& state,
                                                                          uint64_t stage_hash) {
    auto stage = std::make_shared<WarmStage>();
    stage->device = instance.GetDevice();
    // The hash alone does not tell the kind of stage, so the program starts out as a fragment one
    // and its info is passed to ReadStageMetadata to be filled.
    stage->program = std::make_unique<Program>(Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                                               Shader::ShaderParams{});
    const int64_t start = WarmNowNs();
    uint64_t module_ns = 0;
    const std::string meta_name = MetadataBlobName(stage_hash);
    std::vector<uint8_t> bytes;
    BlobStore().Load(BlobType::Metadata, meta_name, bytes);
    StageMetadata meta;
    bool parsed = false;
    if (!bytes.empty()) {
        Serialization::Archive archive(std::move(bytes));
        parsed = ReadStageMetadata(archive, CurrentShaderVariant(), stage->program->info, meta);
        if (!parsed) {
            // The range is tested first, then the stage hash is recomputed from the record's own
            // program hash and permutation. A record that parses well but is stored under another
            // stage's name is refused by this second test.
            RefuseStoredBlob(0, meta_name, "another version, variant or a damaged record");
        } else if (meta.permutation > kMaxWarmPermutation ||
                   StageHash(stage->program->info.pgm_hash, meta.permutation) != stage_hash) {
            RefuseStoredBlob(0, meta_name, "it names another program or permutation");
            parsed = false;
        } else if (const std::string error = AttachStoredWalkers(stage->program->info, meta);
                   !error.empty()) {
            RefuseStoredBlob(0, meta_name, error);
            parsed = false;
        }
    }
    if (parsed) {
        stage->specialization = std::move(meta.spec);
        stage->own_info = std::move(meta.own_info);
        stage->fetch_shader = std::move(meta.fetch_shader);
        stage->permutation = meta.permutation;
        const std::string spirv_name = SpirvBlobName(stage->program->info.pgm_hash,
                                                     meta.permutation);
        std::vector<uint32_t> words;
        BlobStore().Load(BlobType::Spirv, spirv_name, words);
        // The recorded hash ties the two blobs together, so a mismatch refuses both the SPIR-V and
        // its metadata. A missing SPIR-V blob refuses neither; the stage just stays without a
        // module.
        if (!words.empty() && !SpirvMatches(words, meta.spirv_hash)) {
            RefuseStoredBlob(1, spirv_name, "SPIR-V damaged or not the recorded module");
            RefuseStoredBlob(0, meta_name, "its SPIR-V is damaged");
        } else if (!words.empty()) {
            const int64_t module_start = WarmNowNs();
            const auto [result, module] =
                stage->device.createShaderModule(vk::ShaderModuleCreateInfo{
                    .codeSize = words.size() * 4, .pCode = words.data()});
            module_ns = WarmSinceNs(module_start);
            state.modules_ns += module_ns;
            if (result == vk::Result::eSuccess) {
                stage->module = module;
                ++state.modules_created;
            } else {
                RefuseStoredBlob(1, spirv_name, vk::to_string(result));
            }
        }
    }
    // Module creation is timed separately, so it is subtracted here and the two profile figures do
    // not overlap.
    state.shader_io_ns += WarmSinceNs(start) - std::min(module_ns, WarmSinceNs(start));
    // There is nothing to publish without a module. Marking the stage settled keeps PumpWarmUp
    // from publishing it, and its null program_for_pipeline makes the pump drop the pipelines that
    // need it.
    if (!stage->module) {
        stage->settled = true;
    }
    return stage;
}

// Walks the key records on one pool thread, checks them, prepares their stages and queues entries
// for the GPU thread. It builds no pipeline and leaves the shared pipeline and program tables
// alone.
bool PipelineCache::RunWarmUpReader(BackgroundWarmUp& state) {
    const int64_t start = WarmNowNs();
    Storage::BlobStore& store = BlobStore();
    state.total = static_cast<uint32_t>(store.CountBlobs(BlobType::PipelineKey));
    store.ForEachNamedBlob(
        BlobType::PipelineKey,
        [&](const std::string& name, std::vector<uint8_t> bytes) {
            if (warmup_reader_hook) {
                warmup_reader_hook(state.cancel);
            }
            const int64_t t0 = WarmNowNs();
            // Called on both the refused and the accepted path, so read counts a record whichever
            // way it ends.
            const auto finish_blob = [&] {
                state.entries_ns += WarmSinceNs(t0);
                ++state.read;
            };
            Serialization::Archive archive;
            uint32_t kind = 0;
            const char* why = nullptr;
            WarmUpEntry entry;
            std::array<uint64_t, kMaxShaderStages> hashes{};
            bool usable = OpenKeyRecord(std::move(bytes), archive, kind, why);
            if (usable && kind == kKeyRecordCompute) {
                entry.compute = true;
                // Three tests: the key can be read, no bytes are left over, and the name derived
                // from the key equals the blob's name. The last catches an intact record filed
                // under a different key.
                usable = archive.Read(entry.compute_key) && archive.Remaining() == 0 &&
                         ComputeKeyBlobName(entry.compute_key) == name;
                // A compute pipeline has a single stage, and its key doubles as that stage's hash,
                // so the loop over the slots below serves both kinds.
                hashes[0] = entry.compute_key;
            } else if (usable) {
                usable = ReadGraphicsKeyRecord(archive, entry.key, entry.record) &&
                         archive.Remaining() == 0 &&
                         GraphicsKeyBlobName(entry.key.Hash()) == name;
                hashes = entry.key.stage_hashes;
                // On NVIDIA the generated discard stage of a pipeline without a fragment stage
                // is not in the record.
                if (usable && profile.is_nvidia && hashes[0] == 0) {
                    why = "its discard stage cannot be rebuilt";
                    usable = false;
                }
            }
            if (!usable) {
                RefuseStoredBlob(2, name, why ? why : "a damaged record or another key's");
                // A refused record goes no further, so it is counted as processed here; otherwise
                // the progress would stop short of the total.
                ++state.processed;
                finish_blob();
                return;
            }
            for (size_t slot = 0; slot < kMaxShaderStages; ++slot) {
                // A zero hash marks an unused slot, and its stage pointer stays null, which the
                // pump takes as absent.
                if (hashes[slot] == 0) {
                    continue;
                }
                // Stages are shared by hash: if 50 pipelines use the same vertex stage, it is read
                // and its module created once, and the 50 entries hold the same WarmStage. The
                // lookup inserts a null pointer for a new hash, which the next test fills.
                std::shared_ptr<WarmStage>& stage = state.entries[hashes[slot]];
                if (!stage) {
                    stage = PrepareWarmStage(state, hashes[slot]);
                }
                entry.stages[slot] = stage;
            }
            entry.enqueued = WarmNowNs();
            {
                std::scoped_lock lock{state.read_lock};
                state.read_queue.push_back(std::move(entry));
            }
            finish_blob();
        },
        [&state] { return state.cancel.load(); });
    // Drops the reader's own references, so a stage can be freed once the queued entries that use
    // it are gone.
    state.entries.clear();
    state.reader_wall_ns = WarmSinceNs(start);
    // Cleared after the last entry is queued and the wall time is stored, so a thread that sees
    // false can rely on both. The notify wakes WaitForWarmUpReader.
    state.reading = false;
    state.reading.notify_all();
    return true;
}

// Joins a prepared stage to the shared program table; the caller holds publish_mutex. On success
// program_for_pipeline and module_for_pipeline are set; on false they stay null and the pipelines
// using the stage are not warmed. settled is set first, so a stage that could not be published is
// not tried again for later entries.
bool PipelineCache::PublishWarmStage(WarmStage& stage) {
    stage.settled = true;
    const uint64_t hash = stage.program->info.pgm_hash;
    const auto it = programs.find(hash);
    const size_t index = static_cast<size_t>(stage.permutation);
    if (it == programs.end() || !it->second) {
        Program& program = *stage.program;
        Shader::StageSpecialization spec = stage.specialization;
        // The copied specialization must point at the info of the program it will live in, here
        // and in the branch for an existing program below.
        spec.info = &program.info;
        program.InsertModule(stage.module, std::move(spec), index, stage.own_info);
        program.Publish();
        stage.program_for_pipeline = &program;
        // Moving the unique_ptr changes the owner, not the address, so the program pointer taken
        // just before stays valid.
        programs.insert_or_assign(hash, std::move(stage.program));
        stage.module_owned_elsewhere = true;
        stage.module_for_pipeline = stage.module;
        return true;
    }
    Program& program = *it->second;
    // The program still has pending work, so its permutations are left alone and this stage is
    // given up.
    if (!program.pending.empty()) {
        return false;
    }
    Shader::StageSpecialization spec = stage.specialization;
    spec.info = &program.info;
    if (const std::optional<size_t> found = program.FindPermutationReadOnly(spec)) {
        // The pipeline key's stage hash includes the permutation number. If the record says 3 but
        // the program already holds the same specialization as 1, a pipeline built from this key
        // would not match its own hash, so the stage is refused.
        if (*found != index) {
            return false;
        }
        // The program already has this permutation, so its module is used. The duplicate made by
        // the reader stays owned by the stage and is destroyed with it.
        stage.module_for_pipeline = program.modules[*found].module;
    } else {
        // The slot is taken by a different specialization and must not be overwritten. An index
        // past the end, or an entry without a module, is still free.
        if (index < program.modules.size() && program.modules[index].module) {
            return false;
        }
        program.InsertModule(stage.module, std::move(spec), index, stage.own_info);
        stage.module_owned_elsewhere = true;
        stage.module_for_pipeline = stage.module;
    }
    stage.program_for_pipeline = &program;
    return true;
}

// One step of the background warm-up, for the GPU thread. Finished pipelines are taken over on
// every call; publishing stages and submitting builds happen at most once per kBatchPeriodNs. Once
// the warm-up has finished, or if none was started, it returns at once.
void PipelineCache::PumpWarmUp() {
    if (!background_warmup || background_warmup->finished) {
        return;
    }
    BackgroundWarmUp& s = *background_warmup;
    const int64_t now = WarmNowNs();
    if (s.last_pump != 0) {
        s.gap_max_ns = std::max<uint64_t>(s.gap_max_ns, static_cast<uint64_t>(now - s.last_pump));
    }
    s.last_pump = now;

    std::vector<WarmUpResult> results;
    {
        // The lock covers just the moves between queues; inserting into the maps happens after it
        // is released, so workers pushing results are not held up.
        std::scoped_lock lock{s.done_lock};
        while (!s.done_queue.empty() && results.size() < kResultsPerPump) {
            results.push_back(std::move(s.done_queue.front()));
            s.done_queue.pop_front();
        }
    }
    for (WarmUpResult& result : results) {
        if (result.graphics) {
            // A lookup may have built the same pipeline while the job ran. The existing one is
            // kept and the warmed one is dropped with its result, though it still counts as
            // processed.
            if (!graphics_pipelines.contains(result.key)) {
                // The build read the job's private copies of the stage infos, which go away with
                // the job. The pipeline is given the programs' own records before it enters the
                // map.
                result.graphics->RetargetStages(result.final_infos);
                graphics_pipelines.emplace(result.key, std::move(result.graphics));
                ++s.loaded;
            }
        } else if (result.compute && !compute_pipelines.contains(result.compute_key)) {
            result.compute->RetargetStages(result.final_infos);
            compute_pipelines.emplace(result.compute_key, std::move(result.compute));
            ++s.loaded;
        }
        ++s.processed;
    }

    if (now - s.last_batch >= kBatchPeriodNs) {
        s.last_batch = now;
        ++s.batches;
        // A job that failed did not reach its push into the done queue and so is missing from
        // processed; the pool's failure count makes up for it. The maximum covers the time before
        // the reader has stored the total.
        const uint32_t p = s.processed + s.pool->Failed();
        ReportWarmUpProgress(p, std::max(p, s.total.load()));
        std::vector<WarmUpEntry> batch;
        {
            std::scoped_lock lock{s.read_lock};
            while (!s.read_queue.empty() && batch.size() < kEntriesPerBatch) {
                batch.push_back(std::move(s.read_queue.front()));
                s.read_queue.pop_front();
            }
        }
        for (WarmUpEntry& entry : batch) {
            s.read_queue_ns += static_cast<uint64_t>(std::max<int64_t>(0, now - entry.enqueued));
            // Already built by a lookup while the entry waited, so its stages are not published on
            // its account and no job is made.
            if (entry.compute ? compute_pipelines.contains(entry.compute_key)
                              : graphics_pipelines.contains(entry.key)) {
                ++s.processed;
                continue;
            }
            auto job = std::make_shared<WarmUpBuild>();
            bool ready = true;
            {
                // Held while stages are published and the programs' module lists are read, and
                // released before the infos are copied and the job is queued.
                std::unique_lock lock{publish_mutex};
                std::array<const std::optional<Shader::ParsedFetchShader>*, kMaxShaderStages>
                    fetch_slots{};
                for (size_t slot = 0; slot < kMaxShaderStages; ++slot) {
                    WarmStage* stage = entry.stages[slot].get();
                    if (!stage) {
                        continue;
                    }
                    if (!stage->settled) {
                        PublishWarmStage(*stage);
                    }
                    // One unusable stage rules out the whole pipeline. Stages published before it
                    // in this loop stay in the program table, where later entries and lookups can
                    // use them.
                    if (!stage->program_for_pipeline) {
                        ready = false;
                        break;
                    }
                    job->programs[slot] = stage->program_for_pipeline;
                    // A permutation with its own record binds by it, as when compiled.
                    const Shader::Info* own =
                        stage->program_for_pipeline->modules[stage->permutation].own_info.get();
                    job->finals[slot] = own ? own : &stage->program_for_pipeline->info;
                    job->modules[slot] = stage->module_for_pipeline;
                    job->runtime_infos[slot] = stage->specialization.runtime_info;
                    // Points into the stage, which the entry keeps alive; PickWarmUpFetchShader
                    // copies its choice before the entry goes away.
                    fetch_slots[slot] = &stage->fetch_shader;
                }
                job->fetch_shader = PickWarmUpFetchShader(fetch_slots);
            }
            if (!ready) {
                ++s.processed;
                continue;
            }
            // The job reads copies: this thread goes on changing the programs' records.
            for (size_t slot = 0; slot < kMaxShaderStages; ++slot) {
                if (job->programs[slot]) {
                    job->info_copies[slot] = std::make_unique<Shader::Info>(*job->finals[slot]);
                    job->infos[slot] = job->info_copies[slot].get();
                }
            }
            job->compute = entry.compute;
            job->key = entry.key;
            job->compute_key = entry.compute_key;
            job->record = std::move(entry.record);
            job->enqueued = WarmNowNs();
            ++s.submitted;
            // The shared pointer keeps the infos and modules list alive until the build ends. The
            // state is held by reference, so it must outlive the pool's jobs.
            s.pool->Enqueue([this, job, &s] {
                WarmUpBuild& b = *job;
                const int64_t start = WarmNowNs();
                s.build_queue_ns +=
                    static_cast<uint64_t>(std::max<int64_t>(0, start - b.enqueued));
                if (build_hook) {
                    build_hook(b.compute ? b.compute_key : b.key.Hash());
                }
                WarmUpResult result;
                result.key = b.key;
                result.compute_key = b.compute_key;
                if (b.compute) {
                    // The job keeps the compute stage in slot 0, but the result is indexed by
                    // software stage, so the record moves to the Compute position for
                    // RetargetStages.
                    result.final_infos[static_cast<size_t>(Shader::SwStage::Compute)] =
                        b.finals[0];
                } else {
                    for (size_t slot = 0; slot < kMaxShaderStages; ++slot) {
                        result.final_infos[slot] = b.finals[slot];
                    }
                }
                if (b.compute) {
                    result.compute = std::make_unique<ComputePipeline>(
                        instance, scheduler, desc_heap, profile, *pipeline_cache, b.compute_key,
                        *b.infos[0], b.modules[0]);
                } else {
                    result.graphics = CreateGraphicsPipeline(
                        instance, scheduler, desc_heap, profile, b.key, *pipeline_cache, b.infos,
                        b.runtime_infos, b.fetch_shader, b.modules, b.record, true);
                }
                {
                    // Handover to the GPU thread: the worker does not touch the pipeline maps
                    // itself, so they need no lock against these jobs.
                    std::scoped_lock lock{s.done_lock};
                    s.done_queue.push_back(std::move(result));
                }
                s.builds_ns += WarmSinceNs(start);
                ++s.completed;
                return true;
            });
        }
        if (now - s.last_progress_line >= kProgressLinePeriodNs) {
            s.last_progress_line = now;
            std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done "
                        "%u/%u, batches %u, reading %u\n",
                        WarmSeconds(WarmSinceNs(s.start)), s.read.load(), s.submitted.load(),
                        s.completed.load(), s.processed.load(), s.total.load(), s.batches,
                        s.reading.load() ? 1u : 0u);
            std::fflush(stdout);
        }
        bool queues_empty = false;
        {
            std::scoped_lock read_lock{s.read_lock};
            std::scoped_lock done_lock{s.done_lock};
            queues_empty = s.read_queue.empty() && s.done_queue.empty();
        }
        if (!s.reading && queues_empty && s.pool->Idle()) {
            // Results pushed before the pool went idle are in the done queue: checked above.
            FinishBackgroundWarmUp(s);
        }
    }
    const uint64_t spent = WarmSinceNs(now);
    // Covers pumps that did work; calls that returned at the top are not in these figures.
    s.pump_ns += spent;
    s.pump_max_ns = std::max(s.pump_max_ns, spent);
}

// Prints the summary and the timing profile, then closes the warm-up. The state object is kept, so
// the counters can still be queried. Times marked thread-s or item-s are sums over parallel work
// and can exceed the wall time.
void PipelineCache::FinishBackgroundWarmUp(BackgroundWarmUp& s) {
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads)\n",
                s.loaded, s.total.load(), WarmSeconds(WarmSinceNs(s.start)), s.threads);
    LOG_INFO("Render", "Preloaded {} pipelines in the background", s.loaded);
    std::fflush(stdout);
    PrintPipelineBinaryStats();
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, "
                "modules %.3f s (%u); GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; "
                "builds %.3f thread-s, read queue %.3f item-s, build queue %.3f item-s\n",
                WarmSeconds(s.reader_wall_ns), WarmSeconds(s.entries_ns),
                WarmSeconds(s.shader_io_ns), WarmSeconds(s.modules_ns), s.modules_created.load(),
                WarmSeconds(s.pump_ns), static_cast<double>(s.pump_max_ns) / 1e6,
                static_cast<double>(s.gap_max_ns) / 1e6, s.batches, WarmSeconds(s.builds_ns),
                WarmSeconds(s.read_queue_ns), WarmSeconds(s.build_queue_ns));
    const PipelineBinaryStats& bin = PipelineBinaryCounters();
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f "
                "thread-s, binary handles %.3f thread-s, driver restore %.3f thread-s, driver "
                "compile %.3f thread-s\n",
                WarmSeconds(bin.key_time), WarmSeconds(bin.lookup_time),
                WarmSeconds(bin.handle_time), WarmSeconds(bin.restore_time),
                WarmSeconds(bin.compile_time));
    const PipelineLookupCounters& counters = GetPipelineLookupCounters();
    // At least 1, so the averages below do not divide by zero when nothing was built.
    const uint64_t built = std::max<uint64_t>(1, bin.compile_count + bin.restore_count);
    // Adds the builds made by lookups to those made by the pool. With 200 pipelines, 5000 ms in
    // all and 3000 ms in the driver, the line reads 25 ms each, 15 in the driver and 10 for the
    // rest.
    const double total_ms = static_cast<double>(counters.build_ns + s.builds_ns) / 1e6;
    const double driver_ms = static_cast<double>(bin.driver_time) / 1e6;
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the "
                "rest %.1f ms), %.1f s in all\n",
                static_cast<uint32_t>(built), total_ms / static_cast<double>(built),
                driver_ms / static_cast<double>(built),
                (total_ms - driver_ms) / static_cast<double>(built), total_ms / 1e3);
    std::fflush(stdout);
    // From here on PumpWarmUp returns at its first test.
    s.finished = true;
    ReportWarmUpProgress(0, 0);
}

// The order matters: the flag stops the reader at its next check, the notify wakes a hook waiting
// on the flag, and Drain comes before the reset because the jobs hold references into the state.
// Pipelines already taken over stay in the maps; results still queued are discarded.
void PipelineCache::CancelBackgroundWarmUp() {
    if (!background_warmup) {
        return;
    }
    background_warmup->cancel = true;
    background_warmup->cancel.notify_all();
    background_warmup->pool->Drain();
    background_warmup.reset();
    ReportWarmUpProgress(0, 0);
}

// False also when no background warm-up was started or it was cancelled, since the state is gone
// then.
bool PipelineCache::BackgroundWarmUpFinished() const {
    return background_warmup && background_warmup->finished;
}

// Blocks while the reading flag is true and returns at once if it is already false. Afterwards the
// records are queued, but their pipelines still need PumpWarmUp to be submitted and taken over.
void PipelineCache::WaitForWarmUpReader() {
    if (background_warmup) {
        background_warmup->reading.wait(true);
    }
}

// Counts modules created by the reader, including duplicates that were not published. It falls
// back to 0 once the warm-up is cancelled.
uint32_t PipelineCache::WarmUpModulesCreated() const {
    return background_warmup ? background_warmup->modules_created.load() : 0;
}

// Counts pipelines the pump put into the maps, not those a lookup had built first, so it can stay
// below the total even when nothing was refused.
uint32_t PipelineCache::WarmUpLoaded() const {
    return background_warmup ? background_warmup->loaded : 0;
}

} // namespace Vulkan
