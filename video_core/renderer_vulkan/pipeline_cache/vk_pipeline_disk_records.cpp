// The pipeline cache's side of the disk shader store: the profile check, the writers called by
// the lookups, and the loaders that rebuild programs and pipelines from stored records. A
// record that cannot be used is a miss: one line, the blob removed, the work done again.
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common/env.h"
#include "common/gpu_log.h"
#include "common/serdes.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_disk_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up_pool.h"

namespace Vulkan {

namespace {

using Storage::BlobType;

// Stored indices come from a file: far past any real permutation count they would only make
// the program's list huge.
constexpr uint64_t kMaxStoredPermutation = 1024;

// What a queued foreground build needs of the loader's context.
struct GraphicsWarmUpJob {
    // The loader clears key_context as soon as the job is queued, so everything the worker reads
    // later is copied in here.
    GraphicsPipelineKey key;
    // Raw pointers to a program's info or to a permutation's own record, both held through the
    // cache's programs map, so those entries must stay alive until the job has run.
    std::array<const Shader::Info*, kMaxShaderStages> infos;
    std::array<Shader::RuntimeInfo, kMaxShaderStages> runtime_infos;
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    std::array<vk::ShaderModule, kMaxShaderStages> modules;
    PipelineCreationRecord record;
};

bool DiskCacheSwitch() {
    // A function-local static: the variable is read at the first call and the answer holds for the
    // rest of the run.
    static const bool on = EnvFlag("DUSKREND_PIPELINE_CACHE", true);
    return on;
}

} // namespace

// The main record goes first and its own record only if that was taken. A refusal of the second
// one therefore leaves info with its walker already set, so the caller has to drop the whole
// record, as LoadStage does.
std::string AttachStoredWalkers(Shader::Info& info, StageMetadata& meta) {
    const auto attach = [](Shader::Info& target, const std::vector<uint8_t>& code) {
        // A record without walker code is no error: the target's srt_walker stays as it was and
        // the empty string means success.
        if (code.empty()) {
            return std::string();
        }
        // The code is handed over together with the target's flat_buffer_size, so the info must
        // have been read from its record before this runs.
        Shader::AppendedSrtWalker appended =
            Shader::AppendSrtWalkerCode(code, target.flat_buffer_size);
        target.srt_walker = appended.walker;
        return appended.walker ? std::string() : std::move(appended.error);
    };
    std::string error = attach(info, meta.walker_code);
    if (error.empty() && meta.own_info) {
        error = attach(*meta.own_info, meta.own_walker_code);
    }
    return error;
}

// A store set on this cache wins over the process-wide instance. Readers and writers both go
// through here, so they meet the same store.
Storage::BlobStore& PipelineCache::BlobStore() const {
    return blob_store ? *blob_store : Storage::BlobStore::Instance();
}

// The type is the numeric value of a BlobType. The loaders pass 0 with metadata names, 1 with
// SPIR-V names and 2 with pipeline key names, so renumbering that enum would make them remove the
// wrong blobs.
void PipelineCache::RefuseStoredBlob(uint32_t type, const std::string& name, std::string_view why) {
    const auto kind = static_cast<BlobType>(type);
    {
        // The warm-up reader and an on-demand load may meet the same blob: one line for it.
        std::scoped_lock lock{refused_lock};
        // Name and extension are joined, so one name refused as two kinds counts twice. A repeat
        // of the same pair returns before both the log line and the removal.
        if (!refused_blobs.insert(fmt::format("{}.{}", name, Storage::GetBlobFileExtension(kind)))
                 .second) {
            return;
        }
    }
    LOG_WARNING("Render.Vulkan", "Stored {} {} refused ({}): it is compiled again",
                Storage::GetBlobFileExtension(kind), name, why);
    // By now refused_lock is released, so the store's work does not hold up other threads that are
    // refusing blobs.
    BlobStore().Remove(kind, name);
}

// True only if the store is open and was written under an equal profile. False covers the switch
// being off, a store that did not open, a first run and a store just cleared, so in each of these
// cases there is nothing to load.
bool PipelineCache::CheckCacheProfile() {
    if (!DiskCacheSwitch()) {
        return false;
    }
    Storage::BlobStore& store = BlobStore();
    store.Open();
    if (!store.IsOpen()) {
        return false;
    }
    // The profile is stored and compared as raw bytes, so a change in its layout counts as an
    // incompatibility just as a changed value does.
    const std::span<const uint8_t> current(reinterpret_cast<const uint8_t*>(&profile),
                                           sizeof(profile));
    std::vector<uint8_t> stored;
    store.Load(BlobType::Data, "profile", stored);
    // No stored profile is taken as a first run: the current one is written and the store is not
    // cleared.
    if (stored.empty()) {
        store.Save(BlobType::Data, "profile", current);
        return false;
    }
    // The size is tested before memcmp so that the comparison cannot read past the stored bytes. A
    // wrong size falls through to the same rebuild as differing contents.
    if (stored.size() != sizeof(profile)) {
        LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})",
                    stored.size(), sizeof(profile));
    } else if (std::memcmp(stored.data(), current.data(), sizeof(profile) - 1) == 0) {
        // The last byte is always zero and is not compared.
        return true;
    }
    LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: rebuilding it");
    store.Clear();
    // Saved after the clear, since in the other order the new profile would be wiped along with
    // the old blobs.
    store.Save(BlobType::Data, "profile", current);
    return false;
}

// Writes the two blobs that LoadStage later needs. The metadata is named by the stage hash and
// leads to the SPIR-V, which is named by program hash and permutation. It is also built from the
// SPIR-V words, so a load can check that the two belong together.
void PipelineCache::SaveStageRecords(const Shader::Info& info,
                                     const Shader::StageSpecialization& spec,
                                     uint64_t permutation, std::span<const uint32_t> spirv,
                                     const Shader::Info* own_info) {
    Storage::BlobStore& store = BlobStore();
    if (!store.IsOpen() || spirv.empty()) {
        return;
    }
    const uint64_t stage_hash = StageHash(info.pgm_hash, permutation);
    store.Save(BlobType::Spirv, SpirvBlobName(info.pgm_hash, permutation), spirv);
    store.Save(BlobType::Metadata, MetadataBlobName(stage_hash),
               BuildMetadataRecord(info, spec, stage_hash, permutation, spirv,
                                   CurrentShaderVariant(), own_info));
}

void PipelineCache::SaveGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                          const PipelineCreationRecord& record) {
    Storage::BlobStore& store = BlobStore();
    // The name comes from the key's hash, and LoadGraphicsPipeline derives it again to catch a
    // record filed under another key. ShouldSavePipelineKey is asked only when the store is open.
    if (store.IsOpen() && ShouldSavePipelineKey(GraphicsKeyBlobName(key.Hash()))) {
        store.Save(BlobType::PipelineKey, GraphicsKeyBlobName(key.Hash()),
                   BuildGraphicsKeyRecord(key, record));
    }
}

void PipelineCache::SaveComputeKeyRecord(ComputePipelineKey key) {
    Storage::BlobStore& store = BlobStore();
    // A compute key is also the stage hash of its single stage: LoadComputePipeline passes it
    // straight to LoadStageBlob, so the key alone is enough to find the shader.
    if (store.IsOpen() && ShouldSavePipelineKey(ComputeKeyBlobName(key))) {
        store.Save(BlobType::PipelineKey, ComputeKeyBlobName(key), BuildComputeKeyRecord(key));
    }
}

bool PipelineCache::LoadPipelineStage(Serialization::Archive& archive, uint32_t slot) {
    // With no blob name, a record that cannot be read is dropped silently, as there is no name to
    // report or remove.
    return LoadStage(archive, slot, nullptr);
}

bool PipelineCache::LoadStageBlob(uint64_t stage_hash, uint32_t slot) {
    const std::string name = MetadataBlobName(stage_hash);
    std::vector<uint8_t> bytes;
    BlobStore().Load(BlobType::Metadata, name, bytes);
    // A missing blob is a plain miss, not a refusal, so nothing is logged or removed.
    if (bytes.empty()) {
        return false;
    }
    Serialization::Archive archive(std::move(bytes));
    return LoadStage(archive, slot, &name);
}

// Turns one metadata record into a filled slot of key_context: read, check, fetch the SPIR-V, make
// or reuse the module, then enter it in programs. Each failure returns before the first write to
// key_context, so a false result leaves the context as it was.
bool PipelineCache::LoadStage(Serialization::Archive& archive, uint32_t slot,
                              const std::string* blob_name) {
    if (slot >= kMaxShaderStages) {
        return false;
    }
    Storage::BlobStore& store = BlobStore();
    // Built with the same arguments for every record, as ReadStageMetadata then fills its info. It
    // lives on the heap because it becomes the cached program if the hash is not known yet.
    auto loaded = std::make_unique<Program>(Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                                            Shader::ShaderParams{});
    StageMetadata meta;
    if (!ReadStageMetadata(archive, CurrentShaderVariant(), loaded->info, meta)) {
        // Another version or device variant, or damage: this run writes it again.
        if (blob_name) {
            RefuseStoredBlob(0, *blob_name, "another version, variant or a damaged record");
        }
        return false;
    }
    const uint64_t hash = loaded->info.pgm_hash;
    // Rebuilt from what was read rather than taken from blob_name, which may be null.
    const std::string meta_name = MetadataBlobName(StageHash(hash, meta.permutation));
    // The limit itself is still accepted: 1024 passes and 1025 is refused. The check has to come
    // before the index reaches InsertModule.
    if (meta.permutation > kMaxStoredPermutation) {
        RefuseStoredBlob(0, meta_name, "permutation index out of range");
        return false;
    }
    if (const std::string error = AttachStoredWalkers(loaded->info, meta); !error.empty()) {
        RefuseStoredBlob(0, meta_name, error);
        return false;
    }
    const std::string spirv_name = SpirvBlobName(hash, meta.permutation);
    std::vector<uint32_t> words;
    store.Load(BlobType::Spirv, spirv_name, words);
    // Absent SPIR-V is a miss too, and the metadata blob stays in the store.
    if (words.empty()) {
        return false;
    }
    // Both blobs go, because the metadata records the hash of exactly these words and is of no use
    // without them.
    if (!SpirvMatches(words, meta.spirv_hash)) {
        RefuseStoredBlob(1, spirv_name, "SPIR-V damaged or not the recorded module");
        RefuseStoredBlob(0, meta_name, "its SPIR-V is damaged");
        return false;
    }
    const auto make_module = [&]() -> vk::ShaderModule {
        // codeSize is in bytes while the vector holds 32-bit words, so 300 words give 1200.
        const auto [result, module] = instance.GetDevice().createShaderModule(
            vk::ShaderModuleCreateInfo{.codeSize = words.size() * 4, .pCode = words.data()});
        if (result != vk::Result::eSuccess) {
            RefuseStoredBlob(1, spirv_name, vk::to_string(result));
            return {};
        }
        return module;
    };

    // Guards the programs map and the programs in it. It is released around each make_module call,
    // so the driver's work does not block other threads that need the map.
    std::unique_lock lock{publish_mutex};
    auto it = programs.find(hash);
    Program* program = nullptr;
    vk::ShaderModule module{};
    const size_t index = static_cast<size_t>(meta.permutation);
    // An entry with a null program counts as absent, and insert_or_assign below replaces it.
    if (it == programs.end() || !it->second) {
        lock.unlock();
        module = make_module();
        if (!module) {
            return false;
        }
        lock.lock();
        // The raw pointer is taken before the move into the map, since loaded is empty afterwards.
        program = loaded.get();
        program->Publish();
        programs.insert_or_assign(hash, std::move(loaded));
    } else {
        program = it->second.get();
        // The spec has to refer to the kept program's info, because in this branch loaded is
        // destroyed on return.
        meta.spec.info = &program->info;
        const std::optional<size_t> found = program->FindPermutationReadOnly(meta.spec);
        // The index is part of the stage hash and of the blob names, so a record cannot move to
        // another place. If it says 3 and the same specialization already sits at 1, it is
        // skipped.
        if (found && *found != index) {
            LOG_WARNING("Render.Vulkan",
                        "Cached permutation {} of {}_{:x} conflicts with index {}, skipping "
                        "preload",
                        index, Shader::NameOf(program->info.hw_stage), hash, *found);
            return false;
        }
        if (found) {
            // Same specialization at the same index: its module is reused and no second one is
            // created.
            module = program->modules[index].module;
        } else {
            // Another permutation already holds the stored index: the record is of no use.
            if (index < program->modules.size() && program->modules[index].module) {
                LOG_WARNING("Render.Vulkan",
                            "Cached permutation {} of {}_{:x} is taken by another one, skipping "
                            "preload",
                            index, Shader::NameOf(program->info.hw_stage), hash);
                return false;
            }
            lock.unlock();
            module = make_module();
            if (!module) {
                return false;
            }
            lock.lock();
        }
    }
    meta.spec.info = &program->info;
    // Copied before InsertModule, which may take the spec's contents by move.
    key_context.runtime_infos[slot] = meta.spec.runtime_info;
    // True only for a reused module, as a newly made handle is not in the list yet. After
    // InsertModule, modules must reach up to index, because it is read below without a bounds
    // check.
    if (!program->modules.empty() && index < program->modules.size() &&
        program->modules[index].module == module) {
        // Reused: the permutation is already in place.
    } else {
        program->InsertModule(module, std::move(meta.spec), index, std::move(meta.own_info));
    }
    // The context holds one fetch shader for all stages, so a stage without one must not erase
    // what another stage has set.
    if (meta.fetch_shader) {
        key_context.fetch_shader = std::move(meta.fetch_shader);
    }
    // A permutation with its own record binds by it, as when it was compiled.
    const Shader::Info* own = program->modules[index].own_info.get();
    key_context.infos[slot] = own ? own : &program->info;
    key_context.modules[slot] = module;
    return true;
}

// Any kind other than kKeyRecordCompute is read as a graphics record. On failure OpenKeyRecord has
// to set why, since RefuseStoredBlob takes a string_view, which cannot be built from null.
bool PipelineCache::LoadStoredKey(const std::string& name, std::vector<uint8_t> bytes) {
    Serialization::Archive archive;
    uint32_t kind = 0;
    const char* why = nullptr;
    if (!OpenKeyRecord(std::move(bytes), archive, kind, why)) {
        RefuseStoredBlob(2, name, why);
        return false;
    }
    return kind == kKeyRecordCompute ? LoadComputePipeline(archive, &name)
                                     : LoadGraphicsPipeline(archive, &name);
}

bool PipelineCache::LoadComputePipeline(Serialization::Archive& archive,
                                        const std::string* blob_name) {
    ComputePipelineKey key = 0;
    // The record must be read to its last byte, and the key must lead back to the blob's own name,
    // which catches a record stored under a wrong name.
    if (!archive.Read(key) || archive.Remaining() != 0 ||
        (blob_name && *blob_name != ComputeKeyBlobName(key))) {
        RefuseStoredBlob(2, blob_name ? *blob_name : ComputeKeyBlobName(key),
                         "a damaged record or another key's");
        return false;
    }
    const std::string key_name = blob_name ? *blob_name : ComputeKeyBlobName(key);
    if (compute_pipelines.contains(key)) {
        // Two blobs holding one key: the first one loaded stays.
        RefuseStoredBlob(2, key_name, "key already loaded");
        return false;
    }
    // key_context is shared state of the cache, so every exit after the stage load has been tried
    // empties it, or the next load would start with this one's shaders.
    const auto clear = [&] {
        key_context.infos = {};
        key_context.modules = {};
        key_context.fetch_shader.reset();
    };
    if (!LoadStageBlob(key, 0)) {
        clear();
        return false;
    }
    compute_key = key;
    if (warmup_pool) {
        // A placeholder keeps a second blob of this key out; the job's pipeline replaces it.
        compute_pipelines.emplace(key, nullptr);
        // Copied into locals because clear() below may run before the worker does.
        const Shader::Info* info = key_context.infos[0];
        const vk::ShaderModule module = key_context.modules[0];
        warmup_pool->Enqueue([this, key, info, module] {
            if (build_hook) {
                build_hook(key);
            }
            auto built = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                           *pipeline_cache, key, *info, module);
            // The pipeline is built outside the lock and handed over through the deferred list.
            // The worker leaves compute_pipelines alone, so that map stays with the loading side.
            std::scoped_lock lock{deferred_lock};
            deferred_compute.emplace_back(key, std::move(built));
            return true;
        });
        clear();
        // With a pool, true means queued, not built.
        return true;
    }
    std::unique_ptr<ComputePipeline> pipeline;
    try {
        pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                     *pipeline_cache, key, *key_context.infos[0],
                                                     key_context.modules[0]);
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Vulkan", "duskrend: stored compute pipeline {:#x} failed: {}", key,
                  e.what());
        clear();
        return false;
    }
    compute_pipelines.emplace(key, std::move(pipeline));
    clear();
    return true;
}

bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& archive,
                                         const std::string* blob_name) {
    PipelineCreationRecord record;
    GraphicsPipelineKey key{};
    if (!ReadGraphicsKeyRecord(archive, key, record) || archive.Remaining() != 0 ||
        (blob_name && *blob_name != GraphicsKeyBlobName(key.Hash()))) {
        // Without a blob name there is nothing to remove, and a key from a damaged record cannot
        // be relied on to give one, so only the size is logged.
        if (blob_name) {
            RefuseStoredBlob(2, *blob_name, "a damaged record or another key's");
        } else {
            LOG_WARNING("Render.Vulkan", "Stored graphics key record refused: {} bytes, damaged",
                        archive.Bytes().size());
        }
        return false;
    }
    const std::string key_name = blob_name ? *blob_name : GraphicsKeyBlobName(key.Hash());
    if (graphics_pipelines.contains(key)) {
        RefuseStoredBlob(2, key_name, "key already loaded");
        return false;
    }
    // On NVIDIA a pipeline without a fragment stage gets a generated discard stage, which the
    // record does not keep.
    if (profile.is_nvidia && key.stage_hashes[0] == 0) {
        RefuseStoredBlob(2, key_name, "its discard stage cannot be rebuilt");
        return false;
    }
    const auto clear = [&] {
        key_context.infos = {};
        key_context.modules = {};
        key_context.fetch_shader.reset();
    };
    // One stage that fails gives up the pipeline. If slot 2 is missing, the programs loaded for
    // slots 0 and 1 remain in programs and can serve later loads.
    for (uint32_t slot = 0; slot < kMaxShaderStages; ++slot) {
        if (key.stage_hashes[slot] == 0) {
            continue;
        }
        if (!LoadStageBlob(key.stage_hashes[slot], slot)) {
            clear();
            return false;
        }
    }
    key_context.key = key;
    if (warmup_pool) {
        // As for compute, the null entry makes a second blob of this key fail the contains test
        // above while the job is pending.
        graphics_pipelines.emplace(key, nullptr);
        // Held by pointer so that the lambda, whose captures are const, can still pass the record
        // on as mutable, as the pipeline's constructor wants it.
        auto job = std::make_shared<GraphicsWarmUpJob>(GraphicsWarmUpJob{
            key, key_context.infos, key_context.runtime_infos, key_context.fetch_shader,
            key_context.modules, std::move(record)});
        warmup_pool->Enqueue([this, job] {
            if (build_hook) {
                build_hook(job->key.Hash());
            }
            // The last argument marks a build from disk: generated SPIR-V and the multisample
            // state are taken from the record instead of being worked out again.
            auto built = CreateGraphicsPipeline(instance, scheduler, desc_heap, profile, job->key,
                                                *pipeline_cache, job->infos, job->runtime_infos,
                                                job->fetch_shader, job->modules, job->record, true);
            std::scoped_lock lock{deferred_lock};
            deferred_graphics.emplace_back(job->key, std::move(built));
            return true;
        });
        clear();
        return true;
    }
    std::unique_ptr<GraphicsPipeline> pipeline;
    try {
        pipeline = CreateGraphicsPipeline(instance, scheduler, desc_heap, profile, key,
                                          *pipeline_cache, key_context.infos,
                                          key_context.runtime_infos, key_context.fetch_shader,
                                          key_context.modules, record, true);
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Vulkan", "duskrend: stored graphics pipeline {:#x} failed: {}",
                  key.Hash(), e.what());
        clear();
        return false;
    }
    // Entered only after a successful build, so a failed one leaves no entry behind.
    graphics_pipelines.emplace(key, std::move(pipeline));
    clear();
    return true;
}

} // namespace Vulkan
