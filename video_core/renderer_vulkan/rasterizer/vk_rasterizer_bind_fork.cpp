// BindResources' fork: the texture-bind helper binds the stages' textures and samplers while
// this thread binds their buffers and the draw's vertex and index buffers; the stages the helper
// could not take are bound here after the join. Without the helper this thread binds all the
// buffers first, under the draw's hold of guest memory, and the textures after it. The
// descriptor writes come out in the order the serial path gives them: per stage its buffers,
// then its textures.
#include <algorithm>
#include <array>

#include <boost/container/static_vector.hpp>

#include "gpu/shim/capture/frame_capture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr uint64_t kNoForkedVertexBuffersBit = 1ull << 35;
constexpr uint32_t kForkTaBcBaseAddr = 0xA020;

// Written whole for each stage of the draw; the slots past the stage count stay untouched.
struct ForkJob {
    const Shader::Info* stage;
    // Where this thread binds the stage's buffers, and where the textures go.
    Shader::Backend::Bindings buffer_bindings;
    Shader::Backend::Bindings texture_bindings;
    // The stage's texture writes in the texture lists, [first, end).
    uint32_t texture_writes_first;
    uint32_t texture_writes_end;
    // The stage's buffer writes in the draw's writes, [first, end).
    uint32_t buffer_writes_first;
    uint32_t buffer_writes_end;
};

// What the helper task reads and writes; it lives on the recording thread's stack until the join.
struct ForkTask {
    Rasterizer* rasterizer = nullptr;
    // Not zeroed: every draw would clear all the slots to use one or two.
    std::array<ForkJob, kMaxPipeStages> jobs;
    uint32_t job_count = 0;
    // Jobs whose textures the helper bound, in order from the first.
    uint32_t helper_done = 0;
    bool helper_failed = false;
    // The recording thread's register file and stage snapshots, installed on the helper. The
    // table is copied there from the recording thread's own, which nothing changes before the
    // join: no table to zero and fill on every draw.
    const AmdGpu::Liverpool::Regs* registers = nullptr;
    const Shader::StageSnapshotTable* snapshots = nullptr;
    uint64_t border_table_base = 0;
};

} // namespace

bool Rasterizer::BindResourcesForked(const Pipeline& pipeline,
                                     std::span<const Shader::Info* const> stages,
                                     bool on_helper) {
    DrawRecordState& record = *draw_record;
    ForkTask task;
    task.rasterizer = this;
    if (on_helper) {
        // Only the helper thread needs this thread's registers and snapshots installed.
        task.registers = InstalledRegisters();
        task.snapshots = &Shader::CurrentStageSnapshots();
    }
    task.border_table_base = DrawRegs()[kForkTaBcBaseAddr];
    task.job_count = static_cast<uint32_t>(std::min<size_t>(stages.size(), kMaxPipeStages));
    Shader::Backend::Bindings& bindings = record.bindings;
    for (uint32_t j = 0; j < task.job_count; ++j) {
        const Shader::Info& stage = *stages[j];
        const uint32_t buffers = static_cast<uint32_t>(stage.buffers.size());
        const uint32_t all =
            buffers + static_cast<uint32_t>(stage.images.size() + stage.samplers.size());
        PushUd(stage, Shader::FindSnapshotUserData(stage).value_or(stage.user_data), bindings,
               record.push_data);
        ForkJob& job = task.jobs[j];
        job = ForkJob{.stage = &stage,
                      .buffer_bindings = bindings,
                      .texture_bindings = bindings,
                      .texture_writes_first = 0,
                      .texture_writes_end = 0,
                      .buffer_writes_first = 0,
                      .buffer_writes_end = 0};
        job.texture_bindings.unified += buffers;
        job.texture_bindings.buffer += buffers;
        bindings.unified += all;
        bindings.buffer += buffers;
    }

    // The helper binds stage after stage while it may, into the texture lists only.
    if (on_helper) {
        texture_helper.Post(
            [](void* argument) {
                auto& fork = *static_cast<ForkTask*>(argument);
                Rasterizer& self = *fork.rasterizer;
                DrawRecordState& state = *self.draw_record;
                InstallRegisters(fork.registers);
                Shader::CurrentStageSnapshots() = *fork.snapshots;
                CacheTextureOps ops(self.GetTextureCache(), self.runtime, self.scheduler,
                                    fork.border_table_base,
                                    self.instance.GetCapabilities().attachment_feedback_loop, {});
                for (uint32_t j = 0; j < fork.job_count; ++j) {
                    ForkJob& job = fork.jobs[j];
                    const Shader::Info& stage = *job.stage;
                    job.texture_writes_first =
                        static_cast<uint32_t>(state.texture_lists.writes.size());
                    if (!stage.images.empty() || !stage.samplers.empty()) {
                        if (!state.stage_textures.Read(stage)) {
                            break;
                        }
                        const StageTextures view = state.stage_textures.View(stage);
                        if (!state.textures.CanBindOnHelper(view, ops)) {
                            break;
                        }
                        uint32_t unified = job.texture_bindings.unified;
                        if (!state.textures.BindTextures(view, ops, unified, state.texture_lists,
                                                         true)) {
                            fork.helper_failed = true;
                            break;
                        }
                    }
                    job.texture_writes_end =
                        static_cast<uint32_t>(state.texture_lists.writes.size());
                    fork.helper_done = j + 1;
                }
                Shader::CurrentStageSnapshots().count = 0;
                InstallRegisters(nullptr);
            },
            &task);
    }

    // Meanwhile: every stage's buffers, then the vertex and index buffers.
    bool buffers_bound = true;
    for (uint32_t j = 0; j < task.job_count && buffers_bound; ++j) {
        ForkJob& job = task.jobs[j];
        Shader::Backend::Bindings own = job.buffer_bindings;
        std::swap(own, record.bindings);
        job.buffer_writes_first = record.write_count;
        buffers_bound = BindStageBuffers(pipeline, *job.stage);
        job.buffer_writes_end = record.write_count;
        std::swap(own, record.bindings);
    }
    DrawForkData& fork = record.fork;
    if (buffers_bound && fork.resolve_vertex_buffers && fork.pipeline != nullptr &&
        (gpu_disabled_optimizations_mask() & kNoForkedVertexBuffersBit) == 0) {
        ResolveDrawVertexBuffers();
        // Every buffer read is done: the textures need no hold of guest memory.
        if (fork.guest_reads != nullptr) {
            fork.guest_reads->reset();
        }
    }
    if (on_helper) {
        texture_helper.Join();
    }

    const uint32_t by_helper = task.helper_failed ? 0 : task.helper_done;
    if (on_helper) {
        record.bind_counts.CountFork(by_helper, task.job_count);
    } else {
        record.bind_counts.CountSerial();
    }
    if (!buffers_bound || task.helper_failed) {
        return false;
    }
    // The rest on this thread, from where the helper stopped.
    for (uint32_t j = by_helper; j < task.job_count; ++j) {
        ForkJob& job = task.jobs[j];
        const Shader::Info& stage = *job.stage;
        job.texture_writes_first = static_cast<uint32_t>(record.texture_lists.writes.size());
        if (!stage.images.empty() || !stage.samplers.empty()) {
            if (!record.stage_textures.Read(stage, record.prepared_stages.Find(stage))) {
                return false;
            }
            CacheTextureOps ops(GetTextureCache(), runtime, scheduler, task.border_table_base,
                                instance.GetCapabilities().attachment_feedback_loop, {});
            uint32_t unified = job.texture_bindings.unified;
            if (!record.textures.BindTextures(record.stage_textures.View(stage), ops, unified,
                                              record.texture_lists, false)) {
                return false;
            }
        }
        job.texture_writes_end = static_cast<uint32_t>(record.texture_lists.writes.size());
    }

    // Per stage its buffer writes, then its texture writes, as the serial path orders them.
    // The buffer writes up to the end of the first stage with textures are in place already:
    // only those after it move, so they alone are set aside.
    uint32_t settled = 0;
    while (settled < task.job_count &&
           task.jobs[settled].texture_writes_first == task.jobs[settled].texture_writes_end) {
        ++settled;
    }
    if (settled == task.job_count) {
        return true; // no texture writes: the buffer writes are the draw's writes
    }
    const uint32_t first = task.jobs[settled].buffer_writes_end;
    const boost::container::static_vector<vk::WriteDescriptorSet, kMaxDrawDescriptorWrites>
        buffer_writes(record.writes.begin() + first, record.writes.begin() + record.write_count);
    record.write_count = first;
    for (uint32_t j = settled; j < task.job_count; ++j) {
        const ForkJob& job = task.jobs[j];
        for (uint32_t i = std::max(job.buffer_writes_first, first); i < job.buffer_writes_end;
             ++i) {
            record.writes[record.write_count++] = buffer_writes[i - first];
        }
        for (uint32_t i = job.texture_writes_first; i < job.texture_writes_end; ++i) {
            if (record.write_count >= record.writes.size()) {
                ReportBindingOverflow("descriptor writes", kMaxDrawDescriptorWrites);
                return false;
            }
            const TextureDescriptorWrite& write = record.texture_lists.writes[i];
            record.writes[record.write_count++] = vk::WriteDescriptorSet{
                .dstSet = {},
                .dstBinding = write.binding,
                .dstArrayElement = 0,
                .descriptorCount = write.count,
                .descriptorType = write.type,
                .pImageInfo = &record.texture_lists.infos[write.first_info],
            };
        }
    }
    return true;
}

} // namespace Vulkan
