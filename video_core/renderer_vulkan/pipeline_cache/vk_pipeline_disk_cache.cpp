// The pipeline cache's on-demand use of the disk store: the start-up check of the store's
// profile and "disk_shaders" marker, the index of stored programs, the prefetch thread that
// reads them ahead, the program load at first lookup, the key-write filter, the statistics line
// and the pipeline-binary conversion thread.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/env.h"
#include "common/gpu_log.h"
#include "common/serdes.h"
#include "common/thread.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_disk_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

namespace Vulkan {

namespace {

using Storage::BlobType;

// Stored permutations above this are left out of the index, so the module table of a program
// loaded from disk is resized to 64 entries at most.
constexpr uint32_t kMaxIndexedPermutation = 63;
constexpr int64_t kDiskStatsPeriodNs = 5'000'000'000;

// Taken from the steady clock, so a change of the system time can't stretch or shorten the
// statistics period.
int64_t DiskNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DiskShadersOffAtRunTime() {
    return (gpu_disabled_optimizations_mask() & kDisableDiskShaders) != 0;
}

// DUSKREND_DISK_SHADERS set to anything but '1', 't' or 'y', or the runtime core's bit.
bool DiskShadersSwitchedOff() {
    const char* disk_env = std::getenv("DUSKREND_DISK_SHADERS");
    return (disk_env && !EnvStartsTrue(disk_env)) || DiskShadersOffAtRunTime();
}

// The marker is a single byte. 1 says the store is kept for on-demand reads; 0 says a run had disk
// shaders off, which makes the next start that uses them clear the store.
void SaveDiskShadersMarker(Storage::BlobStore& store, uint8_t value) {
    store.Save(BlobType::Data, "disk_shaders", std::span(&value, 1));
}

// Pipeline binaries are the driver's own store, kept apart from the shader store: the switch
// leaves them in use, and the line says so where the device has them.
void PrintDiskShadersOff(const Instance& instance) {
    const bool binaries = instance.GetPipelineBinaryKey().keySize != 0;
    std::printf("Pipeline startup: disk shaders off; stored shaders and pipeline keys are not read "
                "and the next start rebuilds them%s\n",
                binaries ? "; the driver's pipeline binaries are still used "
                           "(DUSKREND_PIPELINE_BINARIES=0 turns them off)"
                         : "");
    std::fflush(stdout);
}

bool EnvVerbose() {
    return EnvStartsTrue(std::getenv("DUSKREND_VERBOSE"));
}

// "{hash:#018x}_{index}": the hash (a "0x" prefix accepted) and the decimal index, both whole.
bool ParseSpirvBlobName(std::string_view name, uint64_t& hash, uint32_t& index) {
    // The last underscore splits the name: "0x00000000deadbeef_12" gives hash 0xdeadbeef and index
    // 12.
    const size_t underscore = name.rfind('_');
    if (underscore == std::string_view::npos) {
        return false;
    }
    std::string_view hex = name.substr(0, underscore);
    // std::from_chars takes no "0x" prefix, even in base 16, so it has to go first.
    if (hex.starts_with("0x") || hex.starts_with("0X")) {
        hex.remove_prefix(2);
    }
    const std::string_view dec = name.substr(underscore + 1);
    const auto [hex_end, hex_error] = std::from_chars(hex.data(), hex.data() + hex.size(), hash,
                                                      16);
    const auto [dec_end, dec_error] = std::from_chars(dec.data(), dec.data() + dec.size(), index);
    // Comparing the end pointers refuses trailing characters, as in an index of "12a", which
    // from_chars alone would read as 12. The outputs may already be written when this returns
    // false, so a caller must not use them then.
    return !hex.empty() && !dec.empty() && hex_error == std::errc{} &&
           dec_error == std::errc{} && hex_end == hex.data() + hex.size() &&
           dec_end == dec.data() + dec.size();
}

} // namespace

// Looks at the first character only, in lower case: "1", "true" and "yes" count as true, "on" and
// "True" do not. Null, meaning an unset variable, is false, so a caller whose default is on has to
// test for null itself.
bool EnvStartsTrue(const char* value) {
    return value && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
}

// disk_mode is decided at start-up and stays set, so the run-time bit is asked as well to follow a
// later switch-off.
bool PipelineCache::IsDiskShadersActive() const {
    return disk_mode && !DiskShadersOffAtRunTime();
}

bool PipelineCache::CanReadStoredPrograms() const {
    // The index exists in on-demand mode and beside either warm-up.
    return !DiskShadersOffAtRunTime() && BlobStore().IsOpen();
}

// Start-up for on-demand mode. The profile check comes first, because the marker is believed only
// when the profile was accepted; otherwise it stays empty and the store is rebuilt. With disk
// shaders switched off, disk_mode stays false and nothing is indexed.
void PipelineCache::StartupDiskCache() {
    const bool accepted = CheckCacheProfile();
    Storage::BlobStore& store = BlobStore();
    if (store.IsOpen()) {
        if (DiskShadersSwitchedOff()) {
            SaveDiskShadersMarker(store, 0);
            PrintDiskShadersOff(instance);
        } else {
            std::vector<uint8_t> marker;
            if (accepted) {
                store.Load(BlobType::Data, "disk_shaders", marker);
            }
            // Exactly one byte of value 1 is needed. A missing marker, a 0 or a longer record all
            // lead to the rebuild below.
            if (marker.size() == 1 && marker[0] == 1) {
                IndexDiskStore();
                const char* prefetch_env = std::getenv("DUSKREND_SHADER_PREFETCH");
                if (!prefetch_env || EnvStartsTrue(prefetch_env)) {
                    StartShaderPrefetch();
                }
            } else {
                // The profile the check may just have queued lands before the folder is emptied.
                store.WaitIdle();
                store.Clear();
                // Clearing took the profile and the marker along, so both are written back.
                // Without the marker the next start would clear the store once more.
                store.Save(BlobType::Data, "profile",
                           std::span(reinterpret_cast<const uint8_t*>(&profile), sizeof(profile)));
                SaveDiskShadersMarker(store, 1);
                std::printf("Pipeline startup: shader store rebuilt for on-demand reads\n");
                std::fflush(stdout);
            }
            // Also set after a rebuild. The index is empty then, so lookups miss, but new pipeline
            // keys still go through the filter and are counted.
            disk_mode = true;
        }
    }
    StartBinaryConversion();
    if (EnvVerbose()) {
        std::printf("Pipeline startup: on demand, no bulk warm-up (%zu saved programs)\n",
                    disk_index.size());
        std::fflush(stdout);
    }
}

// Returns true only when a warm-up may read the store: it is open, disk shaders are on, the last
// run did not mark them off, and the profile was accepted.
bool PipelineCache::OpenStoreForWarmUp() {
    const bool accepted = CheckCacheProfile();
    Storage::BlobStore& store = BlobStore();
    if (!store.IsOpen()) {
        return false;
    }
    if (DiskShadersSwitchedOff()) {
        SaveDiskShadersMarker(store, 0);
        // Tells TickDiskStatistics that the 0 is already stored, so it doesn't write it again.
        disk_off_marked = true;
        PrintDiskShadersOff(instance);
        return false;
    }
    std::vector<uint8_t> marker;
    store.Load(BlobType::Data, "disk_shaders", marker);
    // Only an explicit 0 forces the rebuild here. A store with no marker, or with a 1, goes on to
    // the profile check.
    if (marker.size() == 1 && marker[0] == 0) {
        // The last run had disk shaders off: this start rebuilds, as an on-demand start does. The
        // marker goes with the rest, so that an on-demand start still rebuilds on its own terms.
        store.WaitIdle();
        store.Clear();
        store.Save(BlobType::Data, "profile",
                   std::span(reinterpret_cast<const uint8_t*>(&profile), sizeof(profile)));
        std::printf("Pipeline startup: shader store rebuilt (disk shaders were off)\n");
        std::fflush(stdout);
        return false;
    }
    if (!accepted) {
        return false;
    }
    // disk_mode may be false on this path; this flag lets TickDiskStatistics still record a
    // switch-off made during the run.
    warm_up_store_read = true;
    return true;
}

void PipelineCache::IndexDiskStore() {
    Storage::BlobStore& store = BlobStore();
    disk_index.max_load_factor(1.0f);
    for (const std::string& name : store.ListBlobs(BlobType::Spirv)) {
        uint64_t hash = 0;
        uint32_t index = 0;
        // Names that don't parse, a zero hash and an index out of range are skipped without a
        // message.
        if (ParseSpirvBlobName(name, hash, index) && hash != 0 &&
            index <= kMaxIndexedPermutation) {
            disk_index[hash].push_back(index);
        }
    }
    for (auto it = disk_index.begin(); it != disk_index.end(); ++it) {
        std::vector<uint32_t>& indices = it.value();
        // Sorted and made unique, so 3, 0, 3 becomes 0, 3. Two spellings of one index, such as
        // "_1" and "_01", would otherwise be read twice. The order also matters to
        // LoadProgramFromDisk, where the first accepted record becomes the base of a new program.
        std::sort(indices.begin(), indices.end());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    }
    // Seeds the filter in ShouldSavePipelineKey, so keys from earlier runs are not written again.
    for (std::string& name : store.ListBlobs(BlobType::PipelineKey)) {
        saved_key_names.insert(std::move(name));
    }
}

// Null when the program isn't indexed. The pointer leads into the index itself, and
// LoadProgramFromDisk erases the entry, so it must not be kept across a load.
const std::vector<uint32_t>* PipelineCache::FindDiskIndexEntry(uint64_t program_hash) const {
    const auto it = disk_index.find(program_hash);
    return it == disk_index.end() ? nullptr : &it->second;
}

// Set it before StartShaderPrefetch: the prefetch thread reads the hook without a lock.
void PipelineCache::SetPrefetchHook(std::function<void(std::stop_token, size_t)> hook) {
    prefetch_hook = std::move(hook);
}

void PipelineCache::StartShaderPrefetch() {
    if (disk_index.empty()) {
        return;
    }
    // The thread gets its own copy of the index, because LoadProgramFromDisk erases entries from
    // disk_index without a lock while the thread runs.
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> work(disk_index.begin(),
                                                                  disk_index.end());
    prefetch = std::make_unique<ShaderPrefetch>();
    prefetch->ready.max_load_factor(1.0f);
    prefetch->claimed.max_load_factor(1.0f);
    prefetch->thread = std::jthread([this, work = std::move(work)](std::stop_token stop) mutable {
        RunShaderPrefetch(stop, std::move(work));
    });
}

// Reads the programs one by one and leaves them in the ready table for LoadProgramFromDisk. The
// claimed set settles races: once a lookup has claimed a hash, the thread neither reads nor
// delivers it.
void PipelineCache::RunShaderPrefetch(
    std::stop_token stop, std::vector<std::pair<uint64_t, std::vector<uint32_t>>> work) {
    NameCurrentThread("duskrend:ShaderPrefetch");
    ApplyThreadPriorityLevel(0);
    const auto start = std::chrono::steady_clock::now();
    const auto n = static_cast<uint32_t>(work.size());
    uint64_t programs_read = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (prefetch_hook) {
            prefetch_hook(stop, i);
        }
        if (stop.stop_requested()) {
            // A stopped run reports 0 of 0, whereas a finished one reports n of n after the loop.
            ReportPrefetchProgress(0, 0);
            return;
        }
        ReportPrefetchProgress(i, n);
        const uint64_t hash = work[i].first;
        {
            std::scoped_lock lock{prefetch->lock};
            if (prefetch->claimed.contains(hash)) {
                continue;
            }
        }
        // Read with the lock released, so a lookup on another thread doesn't wait for this disk
        // access.
        std::vector<ProgramBlobs> records = ReadProgramBlobs(hash, work[i].second);
        for (const ProgramBlobs& record : records) {
            bytes += record.metadata.size() + record.spirv.size() * 4;
        }
        std::scoped_lock lock{prefetch->lock};
        // Asked again because a lookup may have claimed the program during the read. Storing the
        // records then would leave them in the table with nobody to take them, as the lookup has
        // read its own copy.
        if (!prefetch->claimed.contains(hash)) {
            prefetch->ready[hash] = std::move(records);
            ++programs_read;
        }
    }
    ReportPrefetchProgress(n, n);
    if (EnvVerbose()) {
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        std::printf("Disk shaders: prefetch read %llu programs (%.1f MB) in %.0f ms\n",
                    static_cast<unsigned long long>(programs_read),
                    static_cast<double>(bytes) / (1024.0 * 1024.0), ms);
        std::fflush(stdout);
    }
}

// Used by both the prefetch thread and the lookup. A permutation counts only if its metadata and
// its SPIR-V are both there; half a pair is dropped, so the result can be shorter than the list
// asked for, in the same order.
std::vector<PipelineCache::ProgramBlobs> PipelineCache::ReadProgramBlobs(
    uint64_t program_hash, std::span<const uint32_t> permutations) const {
    const Storage::BlobStore& store = BlobStore();
    std::vector<ProgramBlobs> out;
    for (const uint32_t p : permutations) {
        ProgramBlobs record;
        record.permutation = p;
        store.Load(BlobType::Metadata, MetadataBlobName(StageHash(program_hash, p)),
                   record.metadata);
        store.Load(BlobType::Spirv, SpirvBlobName(program_hash, p), record.spirv);
        if (!record.metadata.empty() && !record.spirv.empty()) {
            out.push_back(std::move(record));
        }
    }
    return out;
}

// Waits for the thread to finish without asking it to stop. The ready table stays, so later
// lookups can still take their records from it.
void PipelineCache::WaitForPrefetch() {
    if (prefetch && prefetch->thread.joinable()) {
        prefetch->thread.join();
    }
}

// Takes a program's records from the prefetch or from disk, checks each one, makes its module,
// then extends the program already in the map or publishes a new one. True means at least one
// module went into use. The index entry is erased at the end either way, so a program whose
// records were refused isn't tried again.
bool PipelineCache::LoadProgramFromDisk(uint64_t program_hash) {
    const auto index_it = disk_index.find(program_hash);
    if (index_it == disk_index.end()) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<ProgramBlobs> records;
    bool taken = false;
    if (prefetch) {
        // Taking the records or claiming the hash happens under one lock, so the thread has either
        // delivered already or will see the claim and drop its copy.
        std::scoped_lock lock{prefetch->lock};
        if (const auto ready = prefetch->ready.find(program_hash);
            ready != prefetch->ready.end()) {
            records = std::move(ready.value());
            prefetch->ready.erase(ready);
            taken = true;
        } else {
            prefetch->claimed.insert(program_hash);
        }
    }
    if (!taken) {
        records = ReadProgramBlobs(program_hash, index_it->second);
    }

    const vk::Device device = instance.GetDevice();
    // A program a warm-up already put in the map gets only the stored permutations it lacks.
    Program* existing = nullptr;
    if (const auto it = programs.find(program_hash); it != programs.end() && it->second) {
        existing = it->second.get();
    }
    std::unique_ptr<Program> program;
    std::vector<vk::ShaderModule> made;
    size_t highest = 0;
    // Compilations in flight choose their own indices: the store's must not collide with them.
    if (existing && (!existing->pending.empty() || existing->failed)) {
        // With no records the loop does nothing and the function returns false, but the index
        // entry still goes.
        records.clear();
    }
    for (ProgramBlobs& record : records) {
        if (existing && record.permutation < existing->modules.size() &&
            existing->modules[record.permutation].module) {
            continue;
        }
        const std::string meta_name =
            MetadataBlobName(StageHash(program_hash, record.permutation));
        const std::string spirv_name = SpirvBlobName(program_hash, record.permutation);
        // Receives the decoded info. It becomes the new program if this is the first accepted
        // record of a program not in the map; otherwise it is thrown away with the iteration.
        auto scratch = std::make_unique<Program>(Shader::HwStage::Pixel,
                                                 Shader::SwStage::Fragment,
                                                 Shader::ShaderParams{});
        StageMetadata meta;
        Serialization::Archive archive(std::move(record.metadata));
        if (!ReadStageMetadata(archive, CurrentShaderVariant(), scratch->info, meta)) {
            RefuseStoredBlob(0, meta_name, "another version, variant or a damaged record");
            continue;
        }
        // A record can be intact and still sit under the wrong name, so its contents must agree
        // with the name it was loaded by.
        if (meta.permutation != record.permutation || scratch->info.pgm_hash != program_hash) {
            RefuseStoredBlob(0, meta_name, "it names another program or permutation");
            continue;
        }
        if (!SpirvMatches(record.spirv, meta.spirv_hash)) {
            // Both halves are refused, because the metadata describes exactly this module and is
            // of no use without it.
            RefuseStoredBlob(1, spirv_name, "SPIR-V damaged or not the recorded module");
            RefuseStoredBlob(0, meta_name, "its SPIR-V is damaged");
            continue;
        }
        Program* target = existing ? existing : program.get();
        if (target) {
            // The spec must point at the info of the program that will own it, since scratch is
            // gone after this iteration.
            meta.spec.info = &target->info;
            if (existing && existing->FindPermutationReadOnly(meta.spec)) {
                continue; // compiled in this run already, under another index
            }
            // The program's own record came with the first record; only this one's is new.
            meta.walker_code.clear();
        }
        if (const std::string error = AttachStoredWalkers(scratch->info, meta); !error.empty()) {
            RefuseStoredBlob(0, meta_name, error);
            continue;
        }
        const auto [result, module] = device.createShaderModule(vk::ShaderModuleCreateInfo{
            .codeSize = record.spirv.size() * 4, .pCode = record.spirv.data()});
        if (result != vk::Result::eSuccess) {
            RefuseStoredBlob(1, spirv_name, vk::to_string(result));
            continue;
        }
        if (!target) {
            program = std::move(scratch);
            target = program.get();
        }
        // Repeated for the first record of a new program, which had no target when the spec was
        // compared above.
        meta.spec.info = &target->info;
        {
            // Only a program already in the map is shared. A new one is known to this function
            // alone until it is emplaced, so it needs no lock yet.
            std::unique_lock lock{publish_mutex, std::defer_lock};
            if (existing) {
                lock.lock(); // the draw-preparation workers read it
            }
            target->InsertModule(module, std::move(meta.spec), record.permutation,
                                 std::move(meta.own_info));
        }
        made.push_back(module);
        highest = std::max<size_t>(highest, record.permutation);
        ++disk_stats.permutations_read;
    }
    bool loaded = false;
    if (existing) {
        disk_modules.insert(made.begin(), made.end());
        loaded = !made.empty();
    } else if (program) {
        // Stored permutations can have gaps. If 0 and 5 were accepted, highest is 5 and the table
        // needs at least 6 slots.
        if (program->modules.size() < highest + 1) {
            program->modules.resize(highest + 1);
        }
        // Published before it enters the map, so a thread that finds it there finds it complete.
        program->Publish();
        std::unique_lock lock{publish_mutex};
        // If the hash got into the map in the meantime, that program stays and the one built here
        // is dropped.
        if (!programs.contains(program_hash)) {
            programs.emplace(program_hash, std::move(program));
            disk_modules.insert(made.begin(), made.end());
            ++disk_stats.programs_read;
            loaded = true;
        }
    }
    if (!loaded) {
        // Modules that found no owner are destroyed here. For an existing program the list is
        // empty at this point, since a single module would have set loaded.
        for (const vk::ShaderModule module : made) {
            device.destroyShaderModule(module);
        }
    }
    disk_index.erase(program_hash);
    disk_stats.disk_read_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
    return loaded;
}

bool PipelineCache::NoteDiskModuleUse(vk::ShaderModule module) {
    if (!disk_modules.empty() && disk_modules.contains(static_cast<VkShaderModule>(module))) {
        ++disk_stats.used;
        return true;
    }
    return false;
}

// In on-demand mode a name passes once: the first call inserts it and returns true, a second call
// with the same name returns false. The name is noted before the caller writes the key. Outside
// that mode each key passes.
bool PipelineCache::ShouldSavePipelineKey(const std::string& name) {
    if (!disk_mode || DiskShadersOffAtRunTime()) {
        return true;
    }
    if (saved_key_names.insert(name).second) {
        ++disk_stats.keys_written;
        return true;
    }
    ++disk_stats.keys_already_saved;
    return false;
}

void PipelineCache::TickDiskStatistics() {
    // Records a switch-off during the run, once, in any mode that uses the store. The 0 stays even
    // if the bit is cleared later, so the next start rebuilds.
    if ((disk_mode || warm_up_store_read) && !disk_off_marked && DiskShadersOffAtRunTime()) {
        SaveDiskShadersMarker(BlobStore(), 0);
        disk_off_marked = true;
    }
    // The variable is read at the first call only; later changes to the environment have no
    // effect.
    static const bool enabled = [] {
        const char* verbose = std::getenv("DUSKREND_VERBOSE");
        return verbose && verbose[0] == '1';
    }();
    if (!enabled || !disk_mode) {
        return;
    }
    const int64_t now = DiskNowNs();
    if (now - disk_stats_time < kDiskStatsPeriodNs) {
        return;
    }
    // Moved on even when nothing is printed, so the counters are compared at most once per period.
    disk_stats_time = now;
    if (disk_stats == disk_stats_printed) {
        return;
    }
    disk_stats_printed = disk_stats;
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("Disk shaders: %llu programs, %llu permutations read (%.1f ms GPU thread); %llu "
                "used, %llu compiled; pipeline keys %llu written, %llu already saved\n",
                u(disk_stats.programs_read), u(disk_stats.permutations_read),
                static_cast<double>(disk_stats.disk_read_ns) / 1e6, u(disk_stats.used),
                u(disk_stats.compiled), u(disk_stats.keys_written),
                u(disk_stats.keys_already_saved));
    std::fflush(stdout);
}

void PipelineCache::StartBinaryConversion() {
    // A key size of zero means the device offers no pipeline binaries, which leaves nothing to
    // convert.
    if ((gpu_disabled_optimizations_mask() & kDisableBinaryConversion) != 0 ||
        instance.GetPipelineBinaryKey().keySize == 0) {
        return;
    }
    static const bool cache_flag = EnvFlag("DUSKREND_PIPELINE_CACHE", true);
    if (!cache_flag || !BlobStore().IsOpen()) {
        return;
    }
    const std::filesystem::path folder = BlobStore().Root() / "pipeline-binaries";
    binary_conversion = std::make_unique<BinaryConversion>();
    // Captures the folder by value and not the cache, so the thread touches no cache state. The
    // stop token is captured by reference only for the callback passed to the conversion call.
    binary_conversion->thread = std::jthread([folder](std::stop_token stop) {
        NameCurrentThread("duskrend:BinaryConvert");
        ApplyThreadPriorityLevel(0);
        const auto start = std::chrono::steady_clock::now();
        const auto [files, freed] =
            ConvertPipelineBinariesToShared(folder, [&stop] { return stop.stop_requested(); });
        if (files != 0) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("Pipeline binaries: %llu files moved to shared storage, %.0f MB freed in "
                        "%.1f s\n",
                        static_cast<unsigned long long>(files),
                        static_cast<double>(freed) / (1024.0 * 1024.0), seconds);
            std::fflush(stdout);
        }
    });
}

// The thread reaches its tables through prefetch, so it must be joined before the reset. The
// joinable test covers a thread WaitForPrefetch has joined already. Records not yet taken are
// lost, and later lookups read from disk themselves.
void PipelineCache::StopShaderPrefetch() {
    if (!prefetch) {
        return;
    }
    prefetch->thread.request_stop();
    if (prefetch->thread.joinable()) {
        prefetch->thread.join();
    }
    prefetch.reset();
}

void PipelineCache::StopBinaryConversion() {
    if (!binary_conversion) {
        return;
    }
    // The request reaches the conversion through its callback; the join then waits until the
    // conversion call has returned.
    binary_conversion->thread.request_stop();
    if (binary_conversion->thread.joinable()) {
        binary_conversion->thread.join();
    }
    binary_conversion.reset();
}

} // namespace Vulkan
