// The pipeline cache's per-stage program lookup and module compilation.
#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

// Rethrowing is how the stored exception's type is reached. `error` must hold an exception; one
// not derived from std::exception gets the fixed text.
std::string ProgramErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown compiler error";
    }
}

// Past a hit, the next stage's resources start behind this one's.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    // With 3 buffers, 2 images, 1 sampler and a `ud_mask` of 0b1011, `unified` grows by 6,
    // `buffer` by 3 and `user_data` by 3.
    bindings.unified += static_cast<uint32_t>(info.buffers.size() + info.images.size() +
                                              info.samplers.size());
    bindings.buffer += static_cast<uint32_t>(info.buffers.size());
    bindings.user_data += static_cast<uint32_t>(std::popcount(info.ud_mask));
}

// The hash is the caller's: a worker must not read the program's own info.
StageLookupResult ResultOf(const Shader::Info& info, uint64_t hash, const Program& program,
                           size_t permutation) {
    // `permutation` must be an index in the list. The result points at `info`, so that record has
    // to outlive it.
    const ProgramModule& entry = program.modules[permutation];
    return {&info, entry.module, entry.spec.fetch_shader_data, StageHash(hash, permutation)};
}

} // namespace

std::vector<uint32_t> RecompileModule(Shader::IR::Pools& pools, std::span<const uint32_t> code,
                                      Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                                      const Shader::Profile& profile,
                                      Shader::Backend::Bindings bindings,
                                      const Shader::StageExtras& extras) {
    const Shader::IR::Program program =
        Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings, extras);
}

void PipelineCache::SetModuleTranslator(ModuleTranslator translator_) {
    // Noted before an empty translator is replaced below; afterwards `translator_` holds a
    // callable either way.
    custom_translator = static_cast<bool>(translator_);
    if (!translator_) {
        translator_ = [this](std::span<const uint32_t> code, Shader::Info& info,
                             const Shader::RuntimeInfo& runtime_info,
                             const Shader::Profile& profile, Shader::Backend::Bindings bindings) {
            return RecompileModule(ir_pools, code, info, runtime_info, profile, bindings,
                                   stage_extras);
        };
    }
    translator = std::move(translator_);
    // Remembered lookups lead to pipelines whose modules came from the previous translator.
    lookup_memo.Clear();
}

void PipelineCache::SetFlatRefresh(FlatRefresh refresh) {
    // Empty: RefreshFlat reads everything itself, with no call through the wrapper.
    flat_refresh = std::move(refresh);
    lookup_memo.Clear();
}

namespace {

// The GPU thread and every preparation worker look up the same few programs every draw.
BinaryInfoMemo& ThreadBinaryInfoMemo() {
    // One memo per thread needs no lock. FindBinaryInfo and FindBinaryInfoAt share it on the
    // calling thread.
    thread_local BinaryInfoMemo memo;
    return memo;
}

} // namespace

std::optional<BinaryInfo> PipelineCache::FindBinaryInfo(uint64_t code_address) {
    return ThreadBinaryInfoMemo().Find(code_address);
}

std::optional<BinaryInfo> PipelineCache::FindBinaryInfoAt(uint64_t code_address,
                                                          uint32_t& slot) {
    return ThreadBinaryInfoMemo().FindAt(code_address, slot);
}

// Takes no lock, so the caller must keep the map from changing during the search. The program is
// held by pointer: its address survives growth of the map, but not its own erasure or replacement.
const Program* PipelineCache::FindProgram(uint64_t hash) const {
    const auto it = programs.find(hash);
    return it == programs.end() ? nullptr : it->second.get();
}

// Turns every exception from dumping, translating or module creation into a null module, which the
// caller must record as a failure. Compile count and time cover successes only. On success
// `last_spirv` holds this module's words until the next compilation, so the stage's records must
// be saved before then.
vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info,
                                              const Shader::RuntimeInfo& runtime_info,
                                              std::span<const uint32_t> code, size_t permutation,
                                              const Shader::Backend::Bindings& bindings) {
    const auto start = std::chrono::steady_clock::now();
    // Copied first because the translator gets `info` to modify; the dumps, the log and the
    // module's name all use the values from before.
    const Shader::HwStage stage = info.hw_stage;
    const uint64_t hash = info.pgm_hash;
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", Shader::NameOf(stage), hash,
             permutation != 0 ? "(permutation)" : "");
    vk::ShaderModule module;
    try {
        Shader::DumpShader(code, hash, stage, static_cast<uint32_t>(permutation), "bin");
        std::vector<uint32_t> spirv = translator(code, info, runtime_info, profile, bindings);
        Shader::DumpShader(spirv, hash, stage, static_cast<uint32_t>(permutation), "spv");
        module = CompileSPV(spirv, instance.GetDevice());
        // Kept for the stage's records, written once its specialisation is known.
        last_spirv = std::move(spirv);
    } catch (...) {
        // No compile worker exists to retry it, so the GPU thread's compilation is guarded.
        LOG_ERROR("Render.Vulkan", "duskrend: shader {:#x}/{} failed on the GPU thread too: {}",
                  hash, permutation, ProgramErrorText(std::current_exception()));
        return {};
    }
    SetObjectName(instance.GetDevice(), module, GetShaderName(stage, hash, permutation));
    compile_count.fetch_add(1);
    if (IsDiskShadersActive()) {
        ++disk_stats.compiled;
    }
    compile_time_ns.fetch_add(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count()));
    return module;
}

// Gives nothing when the constructor throws out_of_range; other exceptions pass through. The
// message appears once per program: the exchange lets just one caller see false, even when several
// workers reach it together under the shared lock.
std::optional<Shader::StageSpecialization> PipelineCache::MakeSpecialization(
    const Program& program, const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
    const Shader::Backend::Bindings& start) const {
    try {
        // Built in place: the specialisation is large and a copy costs more than its checks.
        return std::optional<Shader::StageSpecialization>(
            std::in_place, info, runtime_info, profile, start, device_facts.guest_msaa_off);
    } catch (const std::out_of_range& e) {
        // More resources than a permutation can describe: the stage cannot be drawn.
        if (!program.binding_overflow_said.exchange(true)) {
            LOG_ERROR("Render.Vulkan", "{} shader {:#x}: over {} resource bindings ({})",
                      Shader::NameOf(info.hw_stage), info.pgm_hash,
                      Shader::StageSpecialization::kMaxBindings, e.what());
        }
        return std::nullopt;
    }
}

// Compiles permutation 0 first and specialises afterwards, from the record the translation worked
// on. The compilation runs before the lock is taken, so that workers can keep looking up other
// programs meanwhile.
StageLookupResult PipelineCache::NewProgram(Shader::HwStage hw, Shader::SwStage sw,
                                            const Shader::ShaderParams& params,
                                            const Shader::RuntimeInfo& runtime_info,
                                            Shader::Backend::Bindings& bindings) {
    auto owned = std::make_unique<Program>(hw, sw, params);
    Program& program = *owned;
    const vk::ShaderModule module =
        CompileModule(program.info, runtime_info, params.code, 0, bindings);
    std::optional<Shader::StageSpecialization> spec;
    if (module) {
        RefreshFlat(program.info);
        spec = MakeSpecialization(program, program.info, runtime_info, bindings);
        if (!spec) {
            // The program's list never received this module, so nothing else would destroy it.
            instance.GetDevice().destroyShaderModule(module);
        }
    }
    std::unique_lock lock{publish_mutex};
    if (!spec) {
        // The failed program still enters the map: GetProgram then answers with an empty result
        // instead of compiling it again at every draw.
        program.failed = 1;
        programs.insert_or_assign(params.hash, std::move(owned));
        return {};
    }
    program.InsertModule(module, std::move(*spec), 0);
    SaveStageRecords(program.info, program.modules[0].spec, 0, last_spirv);
    // Workers treat a program without a published copy as missing, so the copy is made under the
    // same lock that makes the program visible.
    program.Publish();
    programs.insert_or_assign(params.hash, std::move(owned));
    // Comes after the specialisation, which needs the bindings this stage starts at. `program`
    // stays good after the move, since only the owning pointer moved.
    AdvanceBindings(program.info, bindings);
    return ResultOf(program.info, params.hash, program, 0);
}

// Tries the cheap answers first: a program already in the map, its specialisation memo, the
// permutation list, the disk store, and only then a compilation. An empty result means that this
// draw gets no module, either because it failed or because it is not ready. AdvanceBindings runs
// only for a permutation that is returned, so a failed stage does not shift the next one's
// resources.
StageLookupResult PipelineCache::GetProgram(GraphicsKeyContext& context, Shader::HwStage hw,
                                            uint32_t slot, const Shader::ShaderParams& params,
                                            Shader::Backend::Bindings& bindings) {
    if (context.lookup_state) {
        return GetProgramOnWorker(context, hw, slot, params, bindings);
    }
    const auto sw = static_cast<Shader::SwStage>(slot);
    const Shader::RuntimeInfo runtime_info = BuildRuntimeInfo(context, hw, sw);
    // The disk is asked only for programs the map lacks. A successful load must have put the
    // program in the map, as `at` below throws otherwise.
    if (!disk_index.empty() && CanReadStoredPrograms() && !programs.contains(params.hash) &&
        LoadProgramFromDisk(params.hash)) {
        // The stored record does not know where this run placed the code.
        programs.at(params.hash)->info.pgm_base =
            reinterpret_cast<uintptr_t>(params.code.data());
    }

    // Graphics stages compile on the workers; compute and tessellation draws on this thread.
    const bool async = compile_pool && hw != Shader::HwStage::Compute && context.regs &&
                       !IsStageEnabled((*context.regs)[PipelineRegs::VGT_SHADER_STAGES_EN],
                                       Shader::HwStage::Hull);
    // A first permutation is queued once; later draws find it in `pending` and just wait on it.
    // Programs that failed, or that are left to this thread, go past the queue.
    if (async) {
        Program& queued = ProgramFor(hw, sw, params);
        if (queued.modules.empty() && !queued.failed && !queued.gpu_thread_only) {
            if (queued.pending.empty()) {
                QueueShader(queued, hw, sw, params, runtime_info, bindings, 0, true, nullptr);
            }
            // The list is oldest first, so its front is the first permutation's compilation. It is
            // null when nothing was queued.
            AsyncShaderCompilation* first =
                queued.pending.empty() ? nullptr : queued.pending.front().get();
            if (!WaitForShader(queued, first)) {
                return {};
            }
        }
    }
    auto it = programs.find(params.hash);
    if (it != programs.end() && !it->second->pending.empty() && it->second->modules.empty()) {
        // A synchronous lookup finishes what the workers hold before it decides.
        for (const auto& pending : it->second->pending) {
            WaitForCompilation(*pending);
        }
        PublishShaders(false);
    }
    // A program left without a permutation is made again on this thread (guarded).
    if (it != programs.end() && it->second->modules.empty() && !it->second->failed &&
        it->second->pending.empty()) {
        // Workers search the map under the shared lock, so erasing needs the exclusive one.
        std::unique_lock lock{publish_mutex};
        programs.erase(it);
        it = programs.end();
    }
    if (it == programs.end()) {
        return NewProgram(hw, sw, params, runtime_info, bindings);
    }
    Program& program = *it.value();
    if (program.failed || program.modules.empty()) {
        return {};
    }
    // A program can have modules and no published copy; until it gets one, workers report it as
    // missing.
    if (!program.published_info) {
        std::unique_lock lock{publish_mutex};
        program.Publish();
    }
    // Set before the refresh so that the flat data come from this draw. A null pointer gets a
    // length of 0.
    program.info.user_data = {params.user_data, params.user_data ? Shader::kMaxUserData : 0};
    RefreshFlat(program.info);
    // A permutation with its own record binds by that record, refreshed from this draw.
    const auto result_of = [&](size_t index) {
        Shader::Info* own = program.modules[index].own_info.get();
        RefreshOwnInfo(own, program.info);
        // The next stage's start must follow the record that is really bound: one with 4 buffers
        // where the program's first has 3 moves `buffer` by 4.
        const Shader::Info& record = own ? *own : program.info;
        AdvanceBindings(record, bindings);
        return ResultOf(record, params.hash, program, index);
    };
    // A memo hit saves building the specialisation. The generation ties the remembered index to
    // the present module list, and the index is still checked against the list and for a module
    // before use.
    if (const std::optional<size_t> memo =
            specialization_memo_on ? program.specialization_memo.Find(program.info, runtime_info, bindings,
                                                  program.modules_generation)
                         : std::nullopt;
        memo && *memo < program.modules.size() && program.modules[*memo].module) {
        ++specialization_memo_hits;
        NoteDiskModuleUse(program.modules[*memo].module);
        return result_of(*memo);
    }
    ++specialization_refreshes;
    std::optional<Shader::StageSpecialization> spec =
        MakeSpecialization(program, program.info, runtime_info, bindings);
    if (!spec) {
        return {};
    }
    // The match is stored in the memo, so that the next draw with the same facts need not build a
    // specialisation.
    if (const std::optional<size_t> hit = program.FindPermutation(*spec)) {
        NoteDiskModuleUse(program.modules[*hit].module);
        program.specialization_memo.Store(program.info, runtime_info, bindings,
                                          program.modules_generation,
                                          device_facts.guest_msaa_off, *hit);
        return result_of(*hit);
    }
    // A warm-up put the program in the map with some of its permutations: the store may hold
    // this one too.
    if (!disk_index.empty() && CanReadStoredPrograms() && disk_index.contains(params.hash) &&
        LoadProgramFromDisk(params.hash)) {
        // The load may have added modules, so the same specialisation is searched for once more.
        if (const std::optional<size_t> hit = program.FindPermutation(*spec)) {
            NoteDiskModuleUse(program.modules[*hit].module);
            return result_of(*hit);
        }
    }
    // Checked only after the list and the store had their chance; a specialisation that failed
    // here before is not compiled again.
    if (program.IsFailedSpec(*spec)) {
        return {};
    }
    // A specialisation listed here was already failed by the workers, so it is not queued again
    // but compiled below on this thread.
    const auto listed = std::find(program.gpu_thread_specs.begin(),
                                  program.gpu_thread_specs.end(), *spec);
    if (async && listed == program.gpu_thread_specs.end()) {
        // A compilation already under way for this specialisation is waited on instead of being
        // queued twice.
        AsyncShaderCompilation* inflight = FindPendingPermutation(program, *spec);
        if (!inflight) {
            const uint64_t queued_index = NextPermutationIndex(program);
            if (QueueShader(program, hw, sw, params, runtime_info, bindings, queued_index, false,
                            &*spec)) {
                // New compilations go to the end of the list, so the one just queued is the last.
                inflight = program.pending.back().get();
            }
        }
        if (!WaitForShader(program, inflight)) {
            return {};
        }
        // The wait can end without a module for this specialisation; then control falls through to
        // the compilation on this thread.
        if (const std::optional<size_t> hit = program.FindPermutation(*spec)) {
            program.specialization_memo.Store(program.info, runtime_info, bindings,
                                              program.modules_generation,
                                              device_facts.guest_msaa_off, *hit);
            return result_of(*hit);
        }
    }
    if (listed != program.gpu_thread_specs.end()) {
        program.gpu_thread_specs.erase(listed);
    }
    const auto index = static_cast<size_t>(NextPermutationIndex(program));
    // A later permutation translates into a scratch record: the program's own stays as its
    // first translation left it.
    Shader::Info scratch{hw, sw, params};
    const vk::ShaderModule module = CompileModule(scratch, runtime_info, params.code, index,
                                                  bindings);
    if (!module) {
        // Remembered so that IsFailedSpec stops the next draw with this specialisation before it
        // compiles.
        program.failed_specs.push_back(std::move(*spec));
        return {};
    }
    std::shared_ptr<Shader::Info> own;
    // Without a record of its own the permutation binds by the program's, which fits only while
    // the user-data mask and the resource counts agree.
    if (NeedsOwnRecord(program.info, scratch)) {
        own = std::make_shared<Shader::Info>(std::move(scratch));
    }
    {
        // Workers read the list under the shared lock, and inserting can move its elements. The
        // compilation above stays outside the lock.
        std::unique_lock lock{publish_mutex};
        program.InsertModule(module, std::move(*spec), index, std::move(own));
    }
    // The specialisation and the record were moved into the list, so they are read back from
    // there. `last_spirv` is still that of the compilation above.
    SaveStageRecords(program.info, program.modules[index].spec, index, last_spirv,
                     program.modules[index].own_info.get());
    program.last_match = index;
    // Stored after the insertion, which raised `modules_generation`; an entry made with the
    // earlier number would not match the new list.
    program.specialization_memo.Store(program.info, runtime_info, bindings,
                                      program.modules_generation, device_facts.guest_msaa_off,
                                      index);
    return result_of(index);
}

// Answers without the lock from what this worker kept at its last lookup in the slot, as long as
// the mutex's serial is unchanged. Nothing returned means that the locked lookup should try. An
// empty StageLookupResult is a final answer: the stage is missing.
std::optional<StageLookupResult> PipelineCache::GetKeptProgramOnWorker(
    ProgramLookupState& state, Shader::HwStage hw, uint32_t slot,
    const Shader::ShaderParams& params, const Shader::RuntimeInfo& runtime_info,
    Shader::Backend::Bindings& bindings) {
    if (slot >= state.kept_programs.size()) {
        return std::nullopt;
    }
    const ProgramLookupState::KeptProgram& kept = state.kept_programs[slot];
    // Serial 0 marks a slot with nothing kept; GetProgramOnWorker writes it before each new
    // search.
    if (kept.serial == 0 || kept.hash != params.hash || kept.serial != publish_mutex.Serial()) {
        return std::nullopt;
    }
    const auto info_it = state.infos.find(kept.program);
    const auto memo_it = state.memos.find(kept.program);
    if (info_it == state.infos.end() || !info_it->second || memo_it == state.memos.end() ||
        !memo_it->second) {
        return std::nullopt;
    }
    Shader::Info& info = *info_it->second;
    info.pgm_base = reinterpret_cast<uintptr_t>(params.code.data());
    info.user_data = {params.user_data, params.user_data ? Shader::kMaxUserData : 0};
    // A failed refresh ends the lookup here, since the locked path would do the same refresh on
    // the same record.
    if (!RefreshFlat(info)) {
        state.missing = true;
        return StageLookupResult{};
    }
    const std::optional<size_t> hit =
        memo_it->second->Find(info, runtime_info, bindings, kept.modules_generation);
    // An empty optional differs from every index, so a memo miss and another permutation both take
    // the locked path. `bindings` is still untouched at this point.
    if (hit != kept.permutation) {
        return std::nullopt;
    }
    AdvanceBindings(info, bindings);
    // Added only while there is room, so the list never grows past its capacity here.
    if (state.stages.size() < state.stages.capacity()) {
        state.stages.push_back(
            {kept.program, params.hash, hw, info.pgm_base, info.flat_buffer, slot});
    }
    return StageLookupResult{&info, kept.module, kept.fetch_shader,
                             StageHash(params.hash, kept.permutation)};
}

// Looks a stage up for a worker without compiling or changing the program. What it cannot answer
// it marks in `state.missing` and returns empty. The worker uses its own copies of the record and
// the memo, because the GPU thread rewrites the program's at every draw.
StageLookupResult PipelineCache::GetProgramOnWorker(GraphicsKeyContext& context,
                                                    Shader::HwStage hw, uint32_t slot,
                                                    const Shader::ShaderParams& params,
                                                    Shader::Backend::Bindings& bindings) {
    ProgramLookupState& state = *context.lookup_state;
    const auto sw = static_cast<Shader::SwStage>(slot);
    const Shader::RuntimeInfo runtime_info = BuildRuntimeInfo(context, hw, sw);
    // A worker mostly meets the program its last draw used in this slot.
    if (std::optional<StageLookupResult> kept =
            GetKeptProgramOnWorker(state, hw, slot, params, runtime_info, bindings)) {
        return std::move(*kept);
    }
    std::shared_lock lock{publish_mutex};
    // Read under the lock, so that it belongs to the same state of the map as everything kept
    // below.
    const uint64_t serial = publish_mutex.Serial();
    // A slot beyond the kept array writes into this local, so the code below needs no second case.
    ProgramLookupState::KeptProgram scratch;
    ProgramLookupState::KeptProgram& kept =
        slot < state.kept_programs.size() ? state.kept_programs[slot] : scratch;
    // Cleared before the search: an early return must not leave the former program looking
    // current.
    kept.serial = 0;
    const auto it = programs.find(params.hash);
    if (it == programs.end() || !it->second->published_info) {
        state.missing = true;
        return {};
    }
    const Program& program = *it->second;
    std::unique_ptr<Shader::Info>& copy = state.infos[&program];
    if (!copy) {
        // Copied once for each program and worker state; later draws only renew the code address,
        // the user data and the flat data.
        copy = std::make_unique<Shader::Info>(*program.published_info);
    }
    Shader::Info& info = *copy;
    info.pgm_base = reinterpret_cast<uintptr_t>(params.code.data());
    info.user_data = {params.user_data, params.user_data ? Shader::kMaxUserData : 0};
    if (!RefreshFlat(info)) {
        state.missing = true;
        return {};
    }
    std::unique_ptr<SpecializationMemo>& memo = state.memos[&program];
    if (!memo) {
        memo = std::make_unique<SpecializationMemo>();
    }
    std::optional<size_t> hit =
        memo->Find(info, runtime_info, bindings, program.modules_generation);
    if (!hit || *hit >= program.modules.size() || !program.modules[*hit].module) {
        const std::optional<Shader::StageSpecialization> spec =
            MakeSpecialization(program, info, runtime_info, bindings);
        // The read-only search is needed because other workers may be reading this program too,
        // and `last_match` must not be written under a shared lock.
        hit = spec ? program.FindPermutationReadOnly(*spec) : std::nullopt;
        if (hit) {
            memo->Store(info, runtime_info, bindings, program.modules_generation,
                        device_facts.guest_msaa_off, *hit);
        } else {
            memo->Clear();
        }
    }
    // A permutation with its own record is looked up on the GPU thread, which refreshes it.
    if (!hit || program.modules[*hit].own_info) {
        state.missing = true;
        return {};
    }
    AdvanceBindings(info, bindings);
    if (state.stages.size() < state.stages.capacity()) {
        state.stages.push_back({&program, params.hash, hw, info.pgm_base, info.flat_buffer, slot});
    }
    const ProgramModule& entry = program.modules[*hit];
    // Filled in only after everything succeeded. The module and the fetch shader data are kept as
    // well, so the next lookup of the same program can answer without touching the module list.
    kept = {serial,         params.hash, &program, program.modules_generation,
            *hit,           entry.module, entry.spec.fetch_shader_data};
    return ResultOf(info, params.hash, program, *hit);
}

bool PipelineCache::KeepWorkerStages(GraphicsKeyContext& context) {
    // Without the lock while every stage's program is the one the worker kept; the lock only
    // when the program map changed since.
    if (const std::optional<bool> kept = KeepWorkerStagesWith(context, false)) {
        return *kept;
    }
    std::shared_lock lock{publish_mutex};
    // The locked pass gives a plain yes or no; the fallback value only satisfies the optional.
    return KeepWorkerStagesWith(context, true).value_or(false);
}

// Checks whether the stages a worker found still give the same key for the registers as they read
// now. True means that every stage does, false that one differs or cannot be checked. An empty
// answer comes only from the unlocked pass, when the kept data are out of date and the map has to
// be read under the lock.
std::optional<bool> PipelineCache::KeepWorkerStagesWith(GraphicsKeyContext& context,
                                                        bool locked) {
    ProgramLookupState& state = *context.lookup_state;
    const AmdGpu::Liverpool::Regs& r = *context.regs;
    const uint64_t serial = publish_mutex.Serial();
    for (ProgramLookupState::Stage& stage : state.stages) {
        const uint64_t address = PipelineRegs::ProgramAddress(r, stage.hw);
        if (address != stage.address) {
            return false;
        }
        // The same address can hold other code by now, so the binary's hash is compared as well as
        // the address.
        const std::optional<BinaryInfo> binary = FindBinaryInfo(address);
        if (!binary || binary->hash != stage.hash || stage.slot >= state.kept_programs.size()) {
            return false;
        }
        ProgramLookupState::KeptProgram& kept = state.kept_programs[stage.slot];
        const Program* program = nullptr;
        uint64_t generation = 0;
        if (locked) {
            const auto it = programs.find(stage.hash);
            // The map may hold a newer program under this hash. The worker's record and memo are
            // filed by the program's address, so it must be the very same object.
            if (it == programs.end() || it->second.get() != stage.program ||
                !it->second->published_info) {
                return false;
            }
            program = it->second.get();
            generation = program->modules_generation;
        } else {
            // Without the lock the program itself is not read; these comparisons use only the kept
            // values.
            if (kept.serial != serial || kept.hash != stage.hash ||
                kept.program != stage.program) {
                return std::nullopt;
            }
            program = kept.program;
            generation = kept.modules_generation;
        }
        const auto info = state.infos.find(program);
        const auto memo = state.memos.find(program);
        if (info == state.infos.end() || memo == state.memos.end() || !memo->second) {
            return false;
        }
        Shader::Info& copy = *info->second;
        // The worker's copy is pointed at the present registers before the refresh, so the facts
        // compared next are those of this draw.
        copy.pgm_base = address;
        copy.user_data = {&r.reg_array[PipelineRegs::RegsOf(stage.hw).user_data],
                          Shader::kMaxUserData};
        if (!RefreshFlat(copy)) {
            return false;
        }
        // Gets neither runtime information nor bindings, so a change in those cannot show in its
        // answer.
        const std::optional<size_t> permutation = memo->second->FindSameFacts(copy, generation);
        if (!permutation) {
            return false;
        }
        if (locked) {
            // The same limits as in GetProgramOnWorker: a permutation with its own record is left
            // to the GPU thread.
            if (*permutation >= program->modules.size() ||
                !program->modules[*permutation].module ||
                program->modules[*permutation].own_info) {
                return false;
            }
            const ProgramModule& entry = program->modules[*permutation];
            // Renewed with the present serial, so that the next check can pass without the lock.
            kept = {serial,       stage.hash,   program,
                    generation,   *permutation, entry.module,
                    entry.spec.fetch_shader_data};
        } else if (*permutation != kept.permutation) {
            // Another permutation's module can be read only from the program's list, which needs
            // the lock.
            return std::nullopt;
        }
        // The key was built with one permutation of each stage. If the index went from 0 to 1, the
        // hash no longer agrees and the key cannot be kept.
        if (StageHash(stage.hash, *permutation) != context.key.stage_hashes[stage.slot]) {
            return false;
        }
        // Stages are renewed one by one, so when a later stage returns false, the earlier ones
        // already hold this draw's flat data.
        stage.flat_buffer.assign(copy.flat_buffer.begin(), copy.flat_buffer.end());
    }
    // Relaxed is enough for a bare count: no other data is read on the strength of it.
    worker_keys_kept.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace Vulkan
