/*
 * Creates graphics pipelines through a disk store of driver-made pipeline binaries.
 * CreateGraphicsPipelineWithBinaries asks the driver for the pipeline's key, looks for saved
 * entries under it and lets Restore rebuild the pipeline from them. On a miss or a refusal it
 * compiles with the capture flag, and Capture reads out the binaries to be saved for the next run.
 * Trouble with the store is only counted: creation continues with a compile, in some cases a plain
 * one that uses the caller's pipeline cache. Driver calls go through the PipelineBinaryDriver
 * interface, and timings and outcomes add up in the counters from PipelineBinaryCounters.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binaries.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "common/env.h"
#include "video_core/cache_storage/blob_store.h"

namespace Vulkan {

namespace {

using BinaryClock = std::chrono::steady_clock;

// The clock is steady, so the difference cannot be negative and the cast to unsigned keeps its
// value.
uint64_t BinaryElapsedNs(BinaryClock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(BinaryClock::now() - start).count());
}

// The variable is read once, on the first call; changing the environment later has no effect in
// this process.
bool PipelineCacheSwitch() {
    static const bool on = EnvFlag("DUSKREND_PIPELINE_CACHE", true);
    return on;
}

// A size beyond the key array yields an empty key instead of a read past its end. The main path
// checks KeyOk first, so it does not meet that case.
BinaryBytes KeyBytes(const VkPipelineBinaryKeyKHR& key) {
    return BinaryBytes(key.key, key.keySize <= VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR ? key.keySize
                                                                                   : 0);
}

// An empty key is refused as well, because it could not tell one pipeline from another.
bool KeyOk(const VkPipelineBinaryKeyKHR& key) {
    return key.keySize >= 1 && key.keySize <= kPipelineBinaryMaxKey;
}

// Binary handles destroyed whichever way the step ends.
struct BinaryHandles {
    // Held by reference, so the driver must outlive this object.
    PipelineBinaryDriver& driver;
    std::vector<VkPipelineBinaryKHR> handles;
    ~BinaryHandles() {
        for (const VkPipelineBinaryKHR handle : handles) {
            // Slots are filled with null before a create call, so those the driver never wrote are
            // passed over here.
            if (handle != VK_NULL_HANDLE) {
                driver.DestroyPipelineBinary(handle);
            }
        }
    }
};

// Restores the pipeline from stored binaries; null when the driver refused them.
VkPipeline Restore(PipelineBinaryDriver& driver, const VkGraphicsPipelineCreateInfo& info,
                   const std::vector<PipelineBinaryEntry>& entries) {
    PipelineBinaryStats& stats = PipelineBinaryCounters();
    // keys[i] and datas[i] describe the same entry; Vulkan takes them as two parallel arrays.
    std::vector<VkPipelineBinaryKeyKHR> keys(entries.size());
    std::vector<VkPipelineBinaryDataKHR> datas(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        keys[i].sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR;
        keys[i].keySize = static_cast<uint32_t>(entries[i].key.size());
        // Precondition: each entry's key fits the fixed-size array in the key struct.
        std::memcpy(keys[i].key, entries[i].key.data(), entries[i].key.size());
        datas[i].dataSize = entries[i].data.size();
        // Points into the entry without copying, so `entries` must stay unchanged until the
        // binaries are created. The cast is there because the Vulkan field is not const, although
        // the data is only input here.
        datas[i].pData = const_cast<uint8_t*>(entries[i].data.data());
    }
    const VkPipelineBinaryKeysAndDataKHR keys_and_data{
        .binaryCount = static_cast<uint32_t>(entries.size()),
        .pPipelineBinaryKeys = keys.data(),
        .pPipelineBinaryData = datas.data(),
    };
    const VkPipelineBinaryCreateInfoKHR create{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR,
        .pKeysAndDataInfo = &keys_and_data,
    };
    // Owns the handles on every return path. After a successful restore they are destroyed too,
    // since a pipeline does not need its binaries once it is created.
    BinaryHandles made{driver, std::vector<VkPipelineBinaryKHR>(entries.size(), VK_NULL_HANDLE)};
    VkPipelineBinaryHandlesInfoKHR handles{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR,
        .pipelineBinaryCount = static_cast<uint32_t>(entries.size()),
        .pPipelineBinaries = made.handles.data(),
    };
    const auto handle_start = BinaryClock::now();
    const VkResult handle_result = driver.CreatePipelineBinaries(create, &handles);
    stats.handle_time.fetch_add(BinaryElapsedNs(handle_start));
    if (handle_result != VK_SUCCESS) {
        stats.rejected.fetch_add(1);
        return VK_NULL_HANDLE;
    }
    // Keeps the number of handles the driver reports, which is also the count passed on below.
    made.handles.resize(handles.pipelineBinaryCount);
    // The chain becomes restore, binary_info, flags2, then the caller's own pNext. Vulkan ignores
    // the flags in the create info when this struct is present, so they are repeated here, without
    // the capture bit.
    const VkPipelineCreateFlags2CreateInfoKHR flags2{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR,
        .pNext = info.pNext,
        .flags = info.flags,
    };
    const VkPipelineBinaryInfoKHR binary_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR,
        .pNext = &flags2,
        .binaryCount = static_cast<uint32_t>(made.handles.size()),
        .pPipelineBinaries = made.handles.data(),
    };
    VkGraphicsPipelineCreateInfo restore = info;
    restore.pNext = &binary_info;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const auto start = BinaryClock::now();
    // Vulkan demands a null pipeline cache when binaries are supplied.
    const VkResult result = driver.CreateGraphicsPipeline(VK_NULL_HANDLE, restore, &pipeline);
    const uint64_t elapsed = BinaryElapsedNs(start);
    stats.driver_time.fetch_add(elapsed);
    stats.restore_time.fetch_add(elapsed);
    stats.restore_count.fetch_add(1);
    // Anything but VK_SUCCESS counts as a refusal, including positive codes that are not errors.
    // The time and the restore count above have been added by then, so they cover refused attempts
    // too.
    if (result != VK_SUCCESS) {
        stats.rejected.fetch_add(1);
        if (pipeline != VK_NULL_HANDLE) {
            driver.DestroyPipeline(pipeline);
        }
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

// The binaries of a pipeline compiled with the capture flag; nothing on any failure.
std::optional<std::vector<PipelineBinaryEntry>> Capture(PipelineBinaryDriver& driver,
                                                        VkPipeline pipeline,
                                                        BinaryHandles& made) {
    const VkPipelineBinaryCreateInfoKHR create{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR,
        .pipeline = pipeline,
    };
    // With no output array, the first call only reports how many binaries there are.
    VkPipelineBinaryHandlesInfoKHR handles{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR,
    };
    if (driver.CreatePipelineBinaries(create, &handles) != VK_SUCCESS ||
        handles.pipelineBinaryCount < 1 ||
        handles.pipelineBinaryCount > kPipelineBinaryMaxEntries) {
        return std::nullopt;
    }
    // Sized before its address is taken, because assign may reallocate. The handles live in the
    // caller's `made`, so they are released even when this function returns early.
    made.handles.assign(handles.pipelineBinaryCount, VK_NULL_HANDLE);
    handles.pPipelineBinaries = made.handles.data();
    if (driver.CreatePipelineBinaries(create, &handles) != VK_SUCCESS ||
        handles.pipelineBinaryCount != made.handles.size()) {
        // Cuts the list to what the driver says it wrote: with 3 slots and a reported 2, two
        // handles remain to be destroyed. The min keeps a larger count from growing the list.
        made.handles.resize(std::min<size_t>(made.handles.size(), handles.pipelineBinaryCount));
        return std::nullopt;
    }
    std::vector<PipelineBinaryEntry> entries(made.handles.size());
    uint64_t total = 0;
    for (size_t i = 0; i < made.handles.size(); ++i) {
        const VkPipelineBinaryDataInfoKHR data_info{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR,
            .pipelineBinary = made.handles[i],
        };
        VkPipelineBinaryKeyKHR key{.sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
        size_t size = 0;
        // A null data pointer asks for the size and key alone, so both are checked before memory
        // is allocated.
        if (driver.GetPipelineBinaryData(data_info, &key, &size, nullptr) != VK_SUCCESS ||
            size < 1 || size > kPipelineBinaryMaxFile || !KeyOk(key)) {
            return std::nullopt;
        }
        total += size;
        // Checked on each round, before the buffer is allocated. As every size is at most the
        // limit, the sum never exceeds twice the limit and cannot run away.
        if (total > kPipelineBinaryMaxFile) {
            return std::nullopt;
        }
        entries[i].key.assign(key.key, key.key + key.keySize);
        entries[i].data.resize(size);
        // The second call must return exactly the announced size; a shorter result would otherwise
        // be saved with stale zero bytes at its end.
        if (driver.GetPipelineBinaryData(data_info, &key, &size, entries[i].data.data()) !=
                VK_SUCCESS ||
            size != entries[i].data.size()) {
            return std::nullopt;
        }
    }
    return entries;
}

} // namespace

// Like the other device methods, forwards to the dispatcher's function pointer and returns the raw
// result, so callers see positive status codes too.
VkResult DevicePipelineBinaryDriver::CreateGraphicsPipeline(
    VkPipelineCache cache, const VkGraphicsPipelineCreateInfo& info, VkPipeline* pipeline) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateGraphicsPipelines(device, cache, 1, &info,
                                                                   nullptr, pipeline);
}

void DevicePipelineBinaryDriver::DestroyPipeline(VkPipeline pipeline) {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyPipeline(device, pipeline, nullptr);
}

// `info` is a pointer because Vulkan accepts null here, meaning the global key of the device
// rather than the key of one pipeline.
VkResult DevicePipelineBinaryDriver::GetPipelineKey(const VkPipelineCreateInfoKHR* info,
                                                    VkPipelineBinaryKeyKHR* key) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPipelineKeyKHR(device, info, key);
}

// Serves both directions: `info` names either stored keys and data, as in Restore, or a captured
// pipeline, as in Capture.
VkResult DevicePipelineBinaryDriver::CreatePipelineBinaries(
    const VkPipelineBinaryCreateInfoKHR& info, VkPipelineBinaryHandlesInfoKHR* handles) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineBinariesKHR(device, &info, nullptr,
                                                                     handles);
}

VkResult DevicePipelineBinaryDriver::GetPipelineBinaryData(const VkPipelineBinaryDataInfoKHR& info,
                                                           VkPipelineBinaryKeyKHR* key,
                                                           size_t* size, void* data) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPipelineBinaryDataKHR(device, &info, key, size,
                                                                    data);
}

VkResult DevicePipelineBinaryDriver::ReleaseCapturedPipelineData(
    const VkReleaseCapturedPipelineDataInfoKHR& info) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkReleaseCapturedPipelineDataKHR(device, &info, nullptr);
}

void DevicePipelineBinaryDriver::DestroyPipelineBinary(VkPipelineBinaryKHR binary) {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyPipelineBinaryKHR(device, binary, nullptr);
}

// An empty path when the store is not open; pipeline creation takes that as the signal to leave
// the binaries alone.
std::filesystem::path PipelineBinaryFolder() {
    const Storage::BlobStore& store = Storage::BlobStore::Instance();
    return store.IsOpen() ? store.Root() / "pipeline-binaries" : std::filesystem::path{};
}

// Wraps the device in a driver that lives for this call only. Stored binaries are looked up by the
// driver's key for the pipeline.
std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    vk::Device device, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey&,
    const vk::PipelineBinaryKeyKHR& global_key, const std::filesystem::path& folder) {
    DevicePipelineBinaryDriver driver(device);
    return CreateGraphicsPipelineWithBinaries(driver, pipeline_cache, create_info, global_key,
                                              folder);
}

std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    PipelineBinaryDriver& driver, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info_hpp,
    const vk::PipelineBinaryKeyKHR& global_key_hpp, const std::filesystem::path& folder) {
    PipelineBinaryStats& stats = PipelineBinaryCounters();
    // The vk:: structs have the same layout as their C counterparts, which Vulkan-Hpp guarantees,
    // so the reference can be reinterpreted without a copy.
    const VkGraphicsPipelineCreateInfo& info =
        *reinterpret_cast<const VkGraphicsPipelineCreateInfo*>(&create_info_hpp);
    const VkPipelineBinaryKeyKHR& global_key =
        *reinterpret_cast<const VkPipelineBinaryKeyKHR*>(&global_key_hpp);
    const VkPipelineCache cache = static_cast<VkPipelineCache>(pipeline_cache);
    // Compiles with the caller's cache and untouched create info, capturing nothing. Driver time
    // is added either way; `counted` decides whether the call also enters the compile statistics.
    const auto plain = [&](bool counted) {
        VkPipeline pipeline = VK_NULL_HANDLE;
        const auto start = BinaryClock::now();
        const VkResult result = driver.CreateGraphicsPipeline(cache, info, &pipeline);
        const uint64_t elapsed = BinaryElapsedNs(start);
        stats.driver_time.fetch_add(elapsed);
        if (counted) {
            stats.compile_time.fetch_add(elapsed);
            stats.compile_count.fetch_add(1);
        }
        return std::make_pair(result, pipeline);
    };
    // Prints the statistics whenever hits and compiles together reach a multiple of 256, for
    // example 200 hits and 56 compiles. Callers therefore raise their counter before calling this.
    const auto finish = [&](VkResult result, VkPipeline pipeline) {
        const uint64_t made = stats.hits.load() + stats.compiled.load();
        if (made != 0 && made % 256 == 0) {
            PrintPipelineBinaryStats();
        }
        return std::make_pair(static_cast<vk::Result>(result), vk::Pipeline(pipeline));
    };

    // Without a global key, a folder or the switch, this is an ordinary creation: neither hits nor
    // compiles are counted and no statistics are printed.
    if (global_key.keySize == 0 || folder.empty() || !PipelineCacheSwitch()) {
        const auto [result, pipeline] = plain(false);
        return {static_cast<vk::Result>(result), vk::Pipeline(pipeline)};
    }

    // The capture bit exists only among the 64-bit flags, so it has to travel in this chained
    // struct. The caller's flags are widened and kept.
    const VkPipelineCreateFlags2CreateInfoKHR capture_flags{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR,
        .pNext = info.pNext,
        .flags = VkPipelineCreateFlags2KHR{info.flags} | VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR,
    };
    VkGraphicsPipelineCreateInfo capture_info = info;
    capture_info.pNext = &capture_flags;
    // The key is taken from the same capture_info that is compiled on a miss, so a key and the
    // binaries saved under it describe one and the same pipeline.
    const VkPipelineCreateInfoKHR key_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR,
        .pNext = &capture_info,
    };
    VkPipelineBinaryKeyKHR pipeline_key{.sType = VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
    const auto key_start = BinaryClock::now();
    const VkResult key_result = driver.GetPipelineKey(&key_info, &pipeline_key);
    stats.key_time.fetch_add(BinaryElapsedNs(key_start));
    // Without usable keys nothing can be looked up or saved, so the compile is a plain one.
    if (key_result != VK_SUCCESS || !KeyOk(global_key) || !KeyOk(pipeline_key)) {
        stats.cache_errors.fetch_add(1);
        stats.compiled.fetch_add(1);
        const auto [result, pipeline] = plain(true);
        return finish(result, pipeline);
    }
    const BinaryBytes gkey = KeyBytes(global_key);
    const BinaryBytes pkey = KeyBytes(pipeline_key);
    // The path depends on the pipeline key alone; the global key is handed to the load and save
    // calls.
    const std::filesystem::path canonical = CanonicalBinaryPath(folder, pkey);

    try {
        const auto lookup_start = BinaryClock::now();
        std::optional<std::vector<PipelineBinaryEntry>> entries =
            LoadPipelineBinaries(canonical, gkey, pkey, 0);
        if (!entries) {
            // The first candidate that loads is saved again under the canonical path with prefix
            // 0, so the next lookup can succeed at once. The result of that save is ignored,
            // because the entries are already in memory.
            for (const auto& [path, prefix] : PrefixedBinaryCandidates(folder, pkey)) {
                entries = LoadPipelineBinaries(path, gkey, pkey, prefix);
                if (entries) {
                    SavePipelineBinaries(canonical, gkey, pkey, 0, *entries);
                    break;
                }
            }
        }
        stats.lookup_time.fetch_add(BinaryElapsedNs(lookup_start));
        if (entries) {
            const VkPipeline restored = Restore(driver, info, *entries);
            // A hit is counted only once the driver has accepted the binaries. A refusal falls
            // through to the compile and adds one to `rejected` and one to `compiled`.
            if (restored != VK_NULL_HANDLE) {
                stats.hits.fetch_add(1);
                return finish(VK_SUCCESS, restored);
            }
        }
    } catch (const std::exception&) {
        // File system or memory failure in the lookup: compile instead.
        stats.cache_errors.fetch_add(1);
    }

    stats.compiled.fetch_add(1);
    VkPipeline pipeline = VK_NULL_HANDLE;
    const auto compile_start = BinaryClock::now();
    // The cache is null because Vulkan forbids one together with the capture flag.
    const VkResult compile_result = driver.CreateGraphicsPipeline(VK_NULL_HANDLE, capture_info,
                                                                  &pipeline);
    const uint64_t compile_elapsed = BinaryElapsedNs(compile_start);
    stats.driver_time.fetch_add(compile_elapsed);
    stats.compile_time.fetch_add(compile_elapsed);
    stats.compile_count.fetch_add(1);
    // Retries without capture, so a driver that fails only on the flag still delivers a pipeline.
    // Such a pipeline adds 2 to compile_count but 1 to compiled.
    if (compile_result != VK_SUCCESS) {
        stats.cache_errors.fetch_add(1);
        if (pipeline != VK_NULL_HANDLE) {
            driver.DestroyPipeline(pipeline);
        }
        const auto [result, fallback] = plain(true);
        return finish(result, fallback);
    }
    {
        BinaryHandles made{driver, {}};
        // The pipeline is usable from here on. Failing to read or save its binaries costs only a
        // compile next time, so exceptions end here as a counted error.
        try {
            const std::optional<std::vector<PipelineBinaryEntry>> captured =
                Capture(driver, pipeline, made);
            if (!captured) {
                stats.cache_errors.fetch_add(1);
            } else if (SavePipelineBinaries(canonical, gkey, pkey, 0, *captured)) {
                stats.saved.fetch_add(1);
            } else {
                stats.cache_errors.fetch_add(1);
            }
        } catch (const std::exception&) {
            stats.cache_errors.fetch_add(1);
        }
        // The driver holds the captured data until it is released, so this runs whether or not the
        // save succeeded. It comes after Capture, since nothing can be captured from the pipeline
        // afterwards.
        const VkReleaseCapturedPipelineDataInfoKHR release{
            .sType = VK_STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO_KHR,
            .pipeline = pipeline,
        };
        if (driver.ReleaseCapturedPipelineData(release) != VK_SUCCESS) {
            stats.cache_errors.fetch_add(1);
        }
    }
    return finish(VK_SUCCESS, pipeline);
}

} // namespace Vulkan
