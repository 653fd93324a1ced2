// Shader permutations compiled on the worker pools: the capture (translation and
// specialisation, which read guest state while the GPU thread waits), the compilation (SPIR-V
// emission and the module, which the GPU thread does not wait for), publication into the
// programs, the frame-based wait rule, and the recycling of IR pools.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/gpu_log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

// Shared by the GPU thread, the capture job and the compile job; the GPU thread reads it only
// after the capture ended, and after the compile job ended.
struct AsyncShaderCompilation {
    // The value only marks completion; RunCompile leaves its output in this struct.
    AsyncJob<bool> job;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    std::vector<uint32_t> code;
    // The info's user_data is a view of this array, so that view must be cleared in any info that
    // outlives this object.
    std::array<uint32_t, Shader::kMaxUserData> user_data{};
    std::vector<uint32_t> spirv;
    std::unique_ptr<Shader::IR::Pools> pools;
    std::optional<Shader::IR::Program> ir_program;
    Shader::StageSpecialization specialization;
    // The fetch shader as the capture saw it: the compile job answers from it.
    Shader::FetchShaderSnapshot fetch_snapshot;
    Shader::Backend::Bindings bindings{};
    vk::ShaderModule module{};
    // The slot in the program's modules that the result will take, reserved while the job is
    // pending.
    uint64_t permutation = 0;
    // Set when the result also supplies the program's info, not just one more module.
    bool first_compile = false;
    Program* program = nullptr;
    uint64_t queued_frame = 0;

    AsyncShaderCompilation(Shader::HwStage hw, Shader::SwStage sw,
                           const Shader::ShaderParams& params)
        : info{hw, sw, params} {}
};

namespace {

uint64_t AsyncElapsedNs(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Marks that no wait is being timed; 0 would not do, as it can be a real frame number.
constexpr uint64_t kFrameUnset = ~uint64_t{0};

} // namespace

// The search takes no lock, so programs may only be inserted by the thread that calls this. The
// insertion locks publish_mutex against code that holds it while reading. The stages matter only
// for a new hash; a known one returns the existing program whatever is passed.
Program& PipelineCache::ProgramFor(Shader::HwStage hw, Shader::SwStage sw,
                                   const Shader::ShaderParams& params) {
    auto it = programs.find(params.hash);
    if (it == programs.end()) {
        std::unique_lock lock{publish_mutex};
        it = programs.emplace(params.hash, std::make_unique<Program>(hw, sw, params)).first;
    }
    return *it.value();
}

std::unique_ptr<Shader::IR::Pools> PipelineCache::AcquirePools() {
    std::scoped_lock lock{retained_mutex};
    if (retained_pools.empty()) {
        return std::make_unique<Shader::IR::Pools>();
    }
    std::unique_ptr<Shader::IR::Pools> pools = std::move(retained_pools.back());
    retained_pools.pop_back();
    GetPipelineLookupCounters().reused_pools.fetch_add(1);
    return pools;
}

// Accepts null, which callers pass when no pools were taken. The contents are released before the
// lock, so that work does not hold up other threads, and pools beyond the limit are destroyed with
// the parameter.
void PipelineCache::ReleasePools(std::unique_ptr<Shader::IR::Pools> pools) {
    if (!pools) {
        return;
    }
    pools->ReleaseContents();
    std::scoped_lock lock{retained_mutex};
    if (retained_pools.size() < kMaxRetainedPools) {
        // RunCompile calls this after its module is made; a failed allocation let through here
        // would turn a finished compile into a failed job.
        try {
            retained_pools.push_back(std::move(pools));
        } catch (...) {
            // Keeping them is only a saving; they are destroyed instead.
        }
    }
}

size_t PipelineCache::RetainedPools() {
    std::scoped_lock lock{retained_mutex};
    return retained_pools.size();
}

// Runs on the capture pool while QueueShader waits. It leaves in c what RunCompile needs: either
// the finished words or an IR program with its pools, plus the specialization and the fetch shader
// snapshot.
void PipelineCache::RunCapture(AsyncShaderCompilation& c) {
    const auto start = std::chrono::steady_clock::now();
    if (custom_translator) {
        // A replaced translator has no IR step: it gives the words at once.
        c.spirv = translator(c.code, c.info, c.runtime_info, profile, c.bindings);
    } else {
        ReleasePools(std::move(c.pools));
        c.pools = AcquirePools();
        c.ir_program.emplace(
            Shader::TranslateProgram(c.code, *c.pools, c.info, c.runtime_info, profile));
    }
    // Comes after translation, which works on the same info. FindPendingPermutation compares
    // against this value, and PublishShaders stores it with the module.
    c.specialization = Shader::StageSpecialization(c.info, c.runtime_info, profile, c.bindings,
                                                   device_facts.guest_msaa_off);
    Shader::FetchShaderSnapshot::Capture(c.fetch_snapshot, c.info);
    GetPipelineLookupCounters().capture_ns.fetch_add(AsyncElapsedNs(start));
}

// Runs on the compile pool with no thread held up for it, so it works from the copies in c and not
// from the caller's parameters, which may be gone by now.
void PipelineCache::RunCompile(AsyncShaderCompilation& c) {
    // Stays in force for the whole function, so fetch shader reads during emission are answered
    // from the capture.
    const Shader::FetchShaderSnapshotScope snapshot{c.fetch_snapshot};
    const auto start = std::chrono::steady_clock::now();
    const auto stage = c.info.hw_stage;
    const auto permutation = static_cast<uint32_t>(c.permutation);
    if (build_hook) {
        build_hook(StageHash(c.info.pgm_hash, c.permutation));
    }
    // The same line as a compile on the caller's thread: runs count their compiles by it.
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", Shader::NameOf(stage),
             c.info.pgm_hash, permutation != 0 ? "(permutation, async)" : "(async)");
    // Empty when a replaced translator already gave the words in RunCapture.
    if (c.ir_program) {
        c.spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, c.runtime_info, *c.ir_program,
                                                    c.bindings, stage_extras);
    }
    Shader::DumpShader(c.code, c.info.pgm_hash, stage, permutation, "bin");
    Shader::DumpShader(c.spirv, c.info.pgm_hash, stage, permutation, "spv");
    c.module = CompileSPV(c.spirv, instance.GetDevice());
    // The program goes before the pools it was built in, because another capture may take them as
    // soon as they are released.
    c.ir_program.reset();
    ReleasePools(std::move(c.pools));
    GetPipelineLookupCounters().worker_ns.fetch_add(AsyncElapsedNs(start));
}

// Copies the inputs, waits for the capture, then starts the compile job and returns without
// waiting for it. True means the permutation is pending and PublishShaders will deal with its end;
// false means nothing is pending and the caller still has no shader.
bool PipelineCache::QueueShader(Program& program, Shader::HwStage hw, Shader::SwStage sw,
                                const Shader::ShaderParams& params,
                                Shader::RuntimeInfo runtime_info,
                                Shader::Backend::Bindings bindings, uint64_t permutation,
                                bool first_compile, const Shader::StageSpecialization* spec) {
    // Turns a full or stopped pool away before the cost of a capture. It is no promise of room:
    // the pool can fill during the capture, so the later start is checked too.
    if (!compile_pool || compile_pool->IsStopped() ||
        compile_pool->QueuedJobs() >= compile_pool->Capacity()) {
        return false;
    }
    PipelineLookupCounters& counters = GetPipelineLookupCounters();
    const auto snapshot_start = std::chrono::steady_clock::now();
    // Shared because the job's callable and both pending lists hold it; the last one to let go
    // destroys it.
    auto compilation = std::make_shared<AsyncShaderCompilation>(hw, sw, params);
    AsyncShaderCompilation& c = *compilation;
    c.runtime_info = runtime_info;
    // The compile job reads the words after this call has returned, so it needs its own copy.
    c.code.assign(params.code.begin(), params.code.end());
    // Keeps the address of the original words, not that of the copy in c.code.
    c.info.pgm_base = reinterpret_cast<uintptr_t>(params.code.data());
    if (params.user_data) {
        std::copy_n(params.user_data, Shader::kMaxUserData, c.user_data.begin());
    }
    // Points at the copy made above, which stays all zeros when no user data was given.
    c.info.user_data = {c.user_data.data(), c.user_data.size()};
    c.bindings = bindings;
    if (spec) {
        c.specialization = *spec;
    }
    c.permutation = permutation;
    c.first_compile = first_compile;
    c.program = &program;
    c.queued_frame = CurrentFrameCounter();
    counters.snapshot_ns.fetch_add(AsyncElapsedNs(snapshot_start));

    AsyncJob<bool> capture;
    if (!capture.Start(
            *capture_pool,
            [this, compilation] {
                RunCapture(*compilation);
                return true;
            },
            false)) {
        return false;
    }
    // The capture reads guest memory through the runtime's host view only, so nothing it does
    // waits for this thread.
    const auto wait_start = std::chrono::steady_clock::now();
    // After this the capture's writes are visible here and no other thread touches c, so it can be
    // read and handed on.
    capture.Wait();
    counters.capture_wait_ns.fetch_add(AsyncElapsedNs(wait_start));
    // Empty when the capture threw; the failure path below then takes the text from Error().
    if (capture.TryGet()) {
        const bool started = c.job.Start(
            *compile_pool,
            [this, compilation] {
                RunCompile(*compilation);
                return true;
            },
            true);
        // The pool filled up or stopped during the capture, so the captured work is dropped and
        // its pools go back for reuse.
        if (!started) {
            ReleasePools(std::move(c.pools));
            return false;
        }
        // Lookups search the program's list and PublishShaders walks the common one; RemovePending
        // must take an entry out of both.
        program.pending.push_back(compilation);
        // The pending entry carries its own queued_frame, so the program's own wait clock is
        // cleared.
        program.wait_start_frame = kFrameUnset;
        pending_shaders.push_back(std::move(compilation));
        ++shaders_queued;
        if (IsDiskShadersActive()) {
            ++disk_stats.compiled;
        }
        return true;
    }
    ReleasePools(std::move(c.pools));
    // A failed first compile marks the whole program for the GPU thread; a failed later one marks
    // only its specialization, so other permutations can still be queued.
    if (first_compile) {
        program.gpu_thread_only = true;
    } else if (spec) {
        Shader::StageSpecialization retry = *spec;
        // The copy may point at another info, while this list lives in the program and must refer
        // to the program's own.
        retry.info = &program.info;
        program.gpu_thread_specs.push_back(std::move(retry));
    }
    LOG_ERROR("Render.Vulkan",
              "duskrend: shader {:#x}/{} capture failed: {}; retrying on the GPU thread",
              params.hash, permutation, capture.Error());
    return false;
}

// Fills the gap with the last entry, so order is not kept: removing index 1 of 5 moves entry 4
// into slot 1. The local shared pointer keeps the compilation alive while both lists drop it.
void PipelineCache::RemovePending(size_t index) {
    const std::shared_ptr<AsyncShaderCompilation> compilation = pending_shaders[index];
    auto& list = compilation->program->pending;
    const auto it = std::find(list.begin(), list.end(), compilation);
    if (it != list.end()) {
        list.erase(it);
    }
    pending_shaders[index] = std::move(pending_shaders.back());
    pending_shaders.pop_back();
}

// Walks the pending compilations and moves ended ones into their programs. With wait set it blocks
// for each job in turn; otherwise it leaves running ones for a later call. The index advances only
// past a running job, since a removal puts an unvisited entry in the same slot.
void PipelineCache::PublishShaders(bool wait) {
    for (size_t i = 0; i < pending_shaders.size();) {
        AsyncShaderCompilation& c = *pending_shaders[i];
        Program& program = *c.program;
        const uint64_t hash = program.info.pgm_hash;
        if (wait) {
            c.job.Wait();
        }
        if (c.job.TryGet()) {
            SetObjectName(instance.GetDevice(), c.module,
                          GetShaderName(c.info.hw_stage, hash,
                                        static_cast<uint32_t>(c.permutation)));
            {
                // Info and module change under one lock, so code holding publish_mutex does not
                // see one without the other.
                std::unique_lock lock{publish_mutex};
                if (c.first_compile) {
                    program.info = std::move(c.info);
                    // The view still points into c, which is about to be removed.
                    program.info.user_data = {};
                    program.Publish();
                }
                std::shared_ptr<Shader::Info> own;
                // A later permutation keeps its own info only when NeedsOwnRecord says the
                // program's cannot serve for it.
                if (!c.first_compile && NeedsOwnRecord(program.info, c.info)) {
                    own = std::make_shared<Shader::Info>(std::move(c.info));
                    own->user_data = {};
                }
                // The capture built the specialization against c.info, which does not outlive c,
                // so it is pointed at the program's info before it is stored.
                c.specialization.info = &program.info;
                program.InsertModule(c.module, std::move(c.specialization),
                                     static_cast<size_t>(c.permutation), std::move(own));
                // The handle now belongs to the program.
                c.module = vk::ShaderModule{};
            }
            // The specialization and perhaps the info were moved out of c, so they are read back
            // from the program; saving happens after the lock is released.
            SaveStageRecords(program.info, program.modules[c.permutation].spec, c.permutation,
                             c.spirv, program.modules[c.permutation].own_info.get());
            RemovePending(i);
            continue;
        }
        // Must follow TryGet, which is what collects the error and sets the failed state; a job
        // still running shows neither result.
        if (c.job.Failed()) {
            if (c.first_compile) {
                program.gpu_thread_only = true;
            } else {
                c.specialization.info = &program.info;
                program.gpu_thread_specs.push_back(c.specialization);
            }
            LOG_ERROR("Render.Vulkan",
                      "duskrend: shader {:#x}/{} compilation failed: {}; retrying on the GPU "
                      "thread",
                      hash, c.permutation, c.job.Error());
            RemovePending(i);
            continue;
        }
        ++i;
    }
}

// Allows a shader to be missing for the rest of the frame it was queued in, then blocks. Queued in
// frame 10 and asked for in frame 10, the difference is 0 and the answer is false; in frame 11 it
// is 1, so the job is waited for. LookupMustComplete skips the grace. With no pending job the
// first call starts the program's clock, and a later frame returns true without blocking.
bool PipelineCache::WaitForShader(Program& program, AsyncShaderCompilation* pending) {
    const bool must_complete = LookupMustComplete();
    const uint64_t frame = CurrentFrameCounter();
    uint64_t start = pending ? pending->queued_frame : program.wait_start_frame;
    if (start == kFrameUnset) {
        start = frame;
        if (!pending) {
            program.wait_start_frame = frame;
        }
    }
    if (frame - start < 1 && !must_complete) {
        return false;
    }
    if (pending) {
        PipelineLookupCounters& counters = GetPipelineLookupCounters();
        counters.build_waits.fetch_add(1);
        const auto wait_start = std::chrono::steady_clock::now();
        pending->job.Wait();
        counters.build_wait_ns.fetch_add(AsyncElapsedNs(wait_start));
        ++shader_waits;
        // Stores the awaited result along with any others that have ended. This can destroy the
        // compilation, so pending must not be used afterwards.
        PublishShaders(false);
    }
    program.wait_start_frame = kFrameUnset;
    return true;
}

AsyncShaderCompilation* PipelineCache::FindPendingPermutation(
    const Program& program, const Shader::StageSpecialization& spec) {
    for (const std::shared_ptr<AsyncShaderCompilation>& c : program.pending) {
        // The specialization can be read while the job runs: the capture wrote it before the entry
        // was listed, and RunCompile leaves it alone.
        if (!c->first_compile && c->specialization == spec) {
            return c.get();
        }
    }
    return nullptr;
}

void PipelineCache::WaitForCompilation(AsyncShaderCompilation& compilation) {
    compilation.job.Wait();
}

// Chooses a slot that neither a stored module nor a pending job holds, so jobs may end in any
// order without colliding. With 3 modules and slots 3 and 4 pending, the result is 5.
uint64_t PipelineCache::NextPermutationIndex(const Program& program) const {
    const auto used = [&program](uint64_t index) {
        return std::any_of(program.pending.begin(), program.pending.end(),
                           [index](const std::shared_ptr<AsyncShaderCompilation>& c) {
                               return c->permutation == index;
                           });
    };
    const uint64_t n = program.modules.size();
    // In disk mode a slot can exist without a module, so the lowest such slot is used first: if
    // slot 1 of 3 is empty and not pending, the result is 1.
    if (disk_mode) {
        for (uint64_t i = 0; i < n; ++i) {
            if (!program.modules[i].module && !used(i)) {
                return i;
            }
        }
    }
    uint64_t index = n;
    while (used(index)) {
        ++index;
    }
    return index;
}

} // namespace Vulkan
