/*
 * Holds what graphics and compute pipelines share: building the pipeline layout, naming,
 * statistics, destruction and the binding done for a draw or dispatch. BindResources records push
 * constants first, then takes one of three routes: pushed descriptors, a kept descriptor set for
 * draws, or a newly committed set for dispatches. Draws are filtered through the scheduler's bound
 * state, so unchanged bindings record nothing. A derived class has to set the layouts and the
 * descriptor mode before BindResources is called.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// The five graphics stage bits, vertex 0x1 through fragment 0x10; compute, 0x20, lies outside.
// Vulkan wants the pushed stages to agree with the range in the layout, so graphics layouts need
// this same mask.
constexpr vk::ShaderStageFlags kGraphicsPushStages{0x1F};

} // namespace

// Keeps references only, so the instance, scheduler, heap and profile must outlive the pipeline.
// The Vulkan handles start out null.
Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

// Handles that were never created are null and skipped, so a partly built pipeline can be
// destroyed. Vulkan requires the GPU to be done with these objects by then; nothing here waits for
// it.
Pipeline::~Pipeline() {
    const vk::Device device = instance.GetDevice();
    if (desc_layout) {
        device.destroyDescriptorSetLayout(desc_layout);
    }
    if (pipeline_layout) {
        device.destroyPipelineLayout(pipeline_layout);
    }
    if (pipeline) {
        device.destroyPipeline(pipeline);
    }
}

void Pipeline::UpdateSet(vk::DescriptorSet set,
                         std::span<const vk::WriteDescriptorSet> set_writes) const {
    // The caller's writes are const, hence a copy to patch; up to 16 fit the inline buffer without
    // a heap allocation. A shallow copy is enough, because Vulkan reads the pointed-to arrays
    // before the update returns.
    DescriptorWrites writes(set_writes.begin(), set_writes.end());
    for (vk::WriteDescriptorSet& write : writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(static_cast<uint32_t>(writes.size()), writes.data(),
                                              0, nullptr);
}

void Pipeline::BindResources(std::span<const vk::WriteDescriptorSet> set_writes,
                             const Shader::PushData& push_data) const {
    const vk::PipelineLayout layout = pipeline_layout;
    const vk::ShaderStageFlags push_stages =
        is_compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute} : kGraphicsPushStages;
    // A draw records only what differs from the previous draw's bindings; a dispatch's pushes
    // are not followed and leave the draws' forgotten.
    BoundDrawState& bound = scheduler.GetBoundState();
    if (is_compute) {
        bound.Forget();
    }
    const auto* push_bytes = reinterpret_cast<const uint8_t*>(&push_data);
    // CreatePipelineLayout sizes its range with the same function, so the pushed bytes cover
    // exactly that range.
    const uint32_t push_size = Shader::PushDataSize(profile.buffer_windows);
    if (is_compute) {
        // push_data is captured by value, so the command does not depend on the caller's object.
        scheduler.Record([layout, push_stages, push_data, push_size](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushConstants(layout, push_stages, 0, push_size, &push_data);
        });
    } else {
        scheduler.PushDrawConstants(layout, push_stages, std::span(push_bytes, push_size));
    }
    // The push constants are recorded by now, so a shader without descriptors needs nothing more.
    if (set_writes.empty()) {
        return;
    }
    const vk::PipelineBindPoint bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    if (uses_push_descriptors) {
        if (!is_compute && !bound.PushDescriptors(layout, set_writes)) {
            return;
        }
        // This command keeps bare pointers to the caller's writes, which works only while
        // recording is immediate; deferred recording takes the copying route below.
        if (!scheduler.RecordsDeferred()) {
            const vk::WriteDescriptorSet* writes = set_writes.data();
            const auto count = static_cast<uint32_t>(set_writes.size());
            scheduler.Record([bind_point, layout, writes, count](vk::CommandBuffer cmdbuf) {
                cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, writes);
            });
            return;
        }
        // The writes and their arrays go into the record chunk with one reservation, so the
        // command still reads them after the caller has reused its own.
        uint64_t reserve = 64 * set_writes.size() + 64;
        // Three writes with 1, 1 and 4 descriptors reserve 64 * 3 + 64 = 256 bytes, then 88, 88
        // and 256 more: 688 in total.
        for (const vk::WriteDescriptorSet& write : set_writes) {
            reserve += 56 * uint64_t{write.descriptorCount} + 32;
        }
        scheduler.ReserveRecordData(reserve);
        // The writes are placed first and their arrays patched in the chunk: no copy of the
        // list on the way.
        const size_t count = set_writes.size();
        vk::WriteDescriptorSet* const writes =
            scheduler.PlaceRoom<vk::WriteDescriptorSet>(count);
        std::copy_n(set_writes.data(), count, writes);
        // The copied writes still point at the caller's arrays until this loop redirects them to
        // copies in the chunk. Null pointers stay null.
        for (vk::WriteDescriptorSet& write : std::span(writes, count)) {
            const size_t infos = write.descriptorCount;
            if (write.pBufferInfo && infos != 0) {
                write.pBufferInfo = scheduler.PlaceArray(std::span(write.pBufferInfo, infos));
            }
            if (write.pImageInfo && infos != 0) {
                write.pImageInfo = scheduler.PlaceArray(std::span(write.pImageInfo, infos));
            }
            if (write.pTexelBufferView) {
                write.pTexelBufferView =
                    scheduler.PlaceArray(std::span(write.pTexelBufferView, infos));
            }
        }
        scheduler.Record([bind_point, layout, writes, count = static_cast<uint32_t>(count)](
                             vk::CommandBuffer cmdbuf) {
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, writes);
        });
        return;
    }
    if (!is_compute) {
        // A draw whose descriptors equal a set built earlier in this command buffer binds it.
        KeptDescriptorSets& kept = desc_heap.Kept();
        // A set found here is bound as it stands, without a descriptor update; only a miss has to
        // obtain and fill one.
        vk::DescriptorSet set = kept.Find(scheduler.CurrentTick(), set_layout_id, set_writes);
        if (!set) {
            // A spent set the GPU is done with, else a new one.
            set = kept.Reuse(set_layout_id, scheduler.GetMasterSemaphore()->KnownGpuTick());
            if (!set) {
                set = desc_heap.Commit(desc_layout);
            }
            // The set is filled before it is kept, so a later draw that finds it gets complete
            // contents. Keep receives only the handle; the tick, layout id and writes went to
            // Find.
            UpdateSet(set, set_writes);
            kept.Keep(set);
        }
        if (bound.BindDescriptorSet(layout, set)) {
            scheduler.Record([layout, set](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, 1, &set, 0,
                                          nullptr);
            });
        }
        return;
    }
    bound.ForgetDescriptors();
    // Dispatches bypass the kept sets: each one commits a set, fills it and records the bind
    // unconditionally.
    const vk::DescriptorSet set = desc_heap.Commit(desc_layout);
    UpdateSet(set, set_writes);
    scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0, 1, &set, 0, nullptr);
    });
}

std::string Pipeline::GetDebugName() const {
    std::string name;
    for (const Shader::Info* stage : stages) {
        if (!stage) {
            continue;
        }
        // The comma goes in front of every name but the first, so absent stages leave no empty
        // fields.
        if (!name.empty()) {
            name += ',';
        }
        name += GetShaderName(stage->hw_stage, stage->pgm_hash);
    }
    return name;
}

void Pipeline::ReportWaveStats() const {
    const DeviceCapabilities& caps = instance.GetCapabilities();
    // Needs the capability, a created pipeline and a loaded entry point; if one is missing, the
    // report is silently dropped.
    if (!caps.pipeline_executable_properties || !pipeline ||
        !instance.GetFeatures().pipeline_executable_properties.pipelineExecutableInfo) {
        return;
    }
    const std::unique_ptr<WaveStatsQueries> queries =
        MakeDeviceWaveStatsQueries(instance.GetDevice(), pipeline, caps.amd_shader_info);
    std::filesystem::path folder;
    try {
        folder = UserPathFor(UserPathKind::Shader) / "wave_dumps";
    } catch (const std::exception&) {
        // No user folder: dumps are skipped, the summary still prints.
    }
    // The qualification picks the free function; unqualified, the name would resolve to this
    // member.
    Vulkan::ReportWaveStats(WaveStatsBook::Process(), *queries, is_compute, folder, stdout);
}

// Needs desc_layout to exist already, since it becomes set 0, the index BindResources binds to.
// `kind` only feeds the failure message and the object name.
void Pipeline::CreatePipelineLayout(vk::ShaderStageFlags push_stages, std::string_view kind,
                                    std::string_view debug_name) {
    const vk::PushConstantRange push_range{
        .stageFlags = push_stages,
        .offset = 0,
        .size = Shader::PushDataSize(profile.buffer_windows),
    };
    const vk::PipelineLayoutCreateInfo layout_info{
        .setLayoutCount = 1,
        .pSetLayouts = &desc_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    const vk::Device device = instance.GetDevice();
    const auto [result, layout] = device.createPipelineLayout(layout_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create {} pipeline layout: {}", kind,
               vk::to_string(result));
    pipeline_layout = layout;
    SetObjectName(device, pipeline_layout, fmt::format("{} PipelineLayout {}", kind, debug_name));
}

} // namespace Vulkan
