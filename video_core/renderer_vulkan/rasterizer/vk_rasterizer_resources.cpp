// Resource binding of a draw or dispatch and its render targets: the colour and depth target
// images found through the render-target memos, every stage's buffers, textures and samplers
// turned into descriptor writes and push data, and the render state the pass begins with.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <emmintrin.h>

#include <boost/container/static_vector.hpp>

#include "common/gpu_log.h"
#include "gpu/shim/capture/frame_capture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_lookup.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Works in three steps that share the draw record: PrepareRenderState resolves the targets and
// notes which images it saw, BindResources turns the stages' resources into descriptor writes and
// push data, and GetRenderState reuses the running pass's state or begins a new one. The order
// matters, because the last step reads the target images noted by the first and checks whether the
// depth target is among the textures bound by the second. The draw entry carries the memos from
// draw to draw, while the record's lists are reset for each bind. A false result from binding
// means there is nothing to submit through this path.
constexpr uint32_t kBindNoImage = 0xFFFFFFFF;
constexpr uint32_t kPaClVportXScale = 0xA10F;
constexpr uint32_t kDbRenderControl = 0xA000;
constexpr uint32_t kTaBcBaseAddr = 0xA020;
constexpr uint32_t kDbDepthView = 0xA002;
constexpr uint32_t kDbHtileDataBase = 0xA005;
constexpr uint32_t kComputeDimX = 0x2E01;
// Bit of gpu_disabled_optimizations_mask: when set, LookupRenderTargets is told to bypass its
// memo. The render-state memo has its own bit below, so either can be switched off alone.
constexpr uint64_t kNoTargetMemos = 1ull << 10;
constexpr uint64_t kNoRenderStateMemo = 1ull << 44;
// Graphics stages fill pipeline slots 0 to 4 and compute sits alone in slot 5, so a pipeline's
// kind decides which slots are looked at.
constexpr size_t kComputeSlot = 5;
constexpr size_t kGraphicsSlots = 5;

// True for any value of the variable, even "0" or an empty one, while FrameStatsOn wants a leading
// '1'. With "0" the bind statistics are therefore still polled but the memo line is not printed.
// Both results are fixed at the first call, so a later change of the environment has no effect.
bool FrameStatsSet() {
    static const bool set = std::getenv("DUSKREND_FRAME_STATS") != nullptr;
    return set;
}

bool FrameStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Sixteen unrolled 16-byte stores: a plain assignment or a loop compiles to `rep stos`, which
// takes longer to start than these stores take to run.
template <size_t... Offsets>
void ClearPushDataAt(char* bytes, std::index_sequence<Offsets...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + Offsets * sizeof(__m128i)),
                      _mm_setzero_si128()),
     ...);
}

void ClearPushData(Shader::PushData& push) {
    // The stores cover whole 16-byte blocks, so with any other size the division below would round
    // down and leave the last bytes holding the previous draw's values.
    static_assert(sizeof(Shader::PushData) % sizeof(__m128i) == 0);
    ClearPushDataAt(reinterpret_cast<char*>(&push),
                    std::make_index_sequence<sizeof(Shader::PushData) / sizeof(__m128i)>{});
}

// True only while a capture is recording. The render-state path tests for "not Idle" instead,
// which is wider and also covers the other states of a capture.
bool CaptureRecording() {
    return FrameCapture::CurrentState() == FrameCapture::State::Capturing;
}

// The texture cache as the render-target memo sees it.
class CacheMemoOps final : public TargetMemoOps {
public:
    CacheMemoOps(VideoCore::TextureCache& cache, Scheduler& scheduler)
        : cache(cache), scheduler(scheduler) {}
    uint64_t Generation() override { return cache.Generation(); }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        return cache.FindImage(request).index;
    }
    // Kept for the lock the caller takes next: one lock per draw for all its targets.
    void MarkUsed(uint32_t id) override {
        // The array holds nine ids, so a tenth call first flushes them under a lock of its own.
        // Those marks go into a throwaway memo, because the draw's memo may only be noted after it
        // has been restamped under the draw's lock.
        if (used_count == used.size()) {
            VideoCore::TextureCache::CacheLock lock(cache);
            ImageUseMemo unused;
            MarkKeptUsed(unused);
        }
        used[used_count++] = id;
    }
    // cache_mutex held; each marked image is noted in the memo.
    void MarkKeptUsed(ImageUseMemo& memo) {
        const uint64_t tick = scheduler.CurrentTick();
        for (uint32_t i = 0; i < used_count; ++i) {
            // An id may have been kept before the lock was taken, so it is checked again here. A
            // dead one is skipped and gets no note, which makes a later KeptMarkedIn fail for it
            // rather than trust it.
            if (cache.IsLive(VideoCore::ImageId{used[i]})) {
                VideoCore::Image& image = cache.GetImage(used[i]);
                image.last_gpu_tick = tick;
                memo.Note(used[i], (image.flags & VideoCore::TargetRecheckFlags) != 0, true);
            }
        }
        used_count = 0;
    }
    // Whether the memo has every kept image marked used in its GPU tick already.
    bool KeptMarkedIn(const ImageUseMemo& memo) const {
        for (uint32_t i = 0; i < used_count; ++i) {
            const ImageUseMemo::Entry* entry = memo.Find(used[i]);
            if (entry == nullptr || !entry->gpu_marked) {
                return false;
            }
        }
        return true;
    }
    void DropKept() { used_count = 0; }

private:
    VideoCore::TextureCache& cache;
    Scheduler& scheduler;
    // Colour targets and depth.
    std::array<uint32_t, 9> used{};
    uint32_t used_count = 0;
};

// The capture's record of a pass: the image descriptions of its colour slots and depth target.
void BeginCapturePass(VideoCore::TextureCache& cache, const RenderingTargets& targets,
                      uint32_t count, std::string text) {
    std::array<const VideoCore::ImageInfo*, 8> slots{};
    for (uint32_t k = 0; k < count && k < 8; ++k) {
        const uint32_t id = targets.color[k].image_id;
        // An empty slot stays as a null pointer instead of being closed up, so positions keep
        // matching the colour slots: with three slots and the middle one unbound, the record gets
        // image, null, image.
        slots[k] = id == kBindNoImage ? nullptr : &cache.GetImage(id).info;
    }
    const uint32_t depth_id = targets.depth.image_id;
    const VideoCore::ImageInfo* depth =
        depth_id == kBindNoImage ? nullptr : &cache.GetImage(depth_id).info;
    FrameCapture::BeginPass(slots.data(), std::min<uint32_t>(count, 8), depth, std::move(text),
                            nullptr, nullptr);
}

TargetPipelineFacts TargetFactsOf(const GraphicsPipeline& pipeline) {
    const GraphicsPipelineKey& key = pipeline.GetKey();
    TargetPipelineFacts facts;
    facts.color_mask = key.color_output_mask;
    for (size_t k = 0; k < 8; ++k) {
        // A key holds 0 for a slot without a sample count; raising it to 1 lets later comparisons
        // treat such a slot as single-sampled. The same is done for the pipeline's maximum below.
        facts.sample_counts[k] = std::max<uint8_t>(key.color_samples[k], 1);
    }
    facts.samples = std::max<uint8_t>(key.max_samples, 1);
    return facts;
}

} // namespace

// Fills the fixed arrays with one stage's images and samplers, taking the descriptors from the
// prepared stage when there is one and reading them through the shader info otherwise. Both counts
// are checked before anything is written, so a stage that is too large leaves the previous
// contents as they were and returns false.
bool StageTextureInputs::Read(const Shader::Info& stage, const PreparedStage* prepared) {
    if (stage.images.size() > resources.size() || stage.samplers.size() > ssharps.size()) {
        LOG_ERROR("Render.Vulkan", "Stage {:#x} has {} images and {} samplers; the draw is dropped",
                  stage.pgm_hash, stage.images.size(), stage.samplers.size());
        return false;
    }
    image_count = static_cast<uint32_t>(stage.images.size());
    for (uint32_t i = 0; i < image_count; ++i) {
        const Shader::ImageBinding& image = stage.images[i];
        TextureResource& resource = resources[i];
        resource.flags = {.written = image.is_written != 0,
                          .depth = image.is_depth != 0,
                          .array = image.is_array != 0,
                          .fourth = image.address_pattern == 3};
        resource.bind_kind = image.mip_mode;
        resource.mip_offset = image.mip_level;
        tsharps[i] =
            prepared != nullptr ? prepared->images[i] : Shader::GetImageSharp(image, stage);
    }
    // Only a pointer is kept, so the prepared stage must outlive every use of the view. Null means
    // that no hashes were prepared, and View then passes an empty key span instead of one with
    // image_count entries.
    image_keys = prepared != nullptr ? prepared->image_hashes : nullptr;
    sampler_count = static_cast<uint32_t>(stage.samplers.size());
    for (uint32_t i = 0; i < sampler_count; ++i) {
        const Shader::SamplerBinding& sampler = stage.samplers[i];
        ssharps[i] =
            prepared != nullptr ? prepared->samplers[i] : Shader::GetSamplerSharp(sampler, stage);
        compare[i] = sampler.is_depth;
    }
    return true;
}

// The spans point into this object and own nothing. The draw record reuses one such object for
// stage after stage, so a view is good only until the next Read.
StageTextures StageTextureInputs::View(const Shader::Info& stage) const {
    return StageTextures{
        .stage = &stage,
        .images = std::span(resources.data(), image_count),
        .tsharps = std::span(tsharps.data(), image_count),
        .image_keys = image_keys != nullptr ? std::span(image_keys, image_count)
                                            : std::span<const uint64_t>{},
        .sampler_compare = std::span(compare.data(), sampler_count),
        .ssharps = std::span(ssharps.data(), sampler_count),
    };
}

void Rasterizer::PrepareRenderState(const GraphicsPipeline& pipeline) {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    if ((regs[AmdGpu::Reg::CB_COLOR_CONTROL] & 8) != 0) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    DrawRecordState& record = *draw_record;
    VideoCore::TextureCache& cache = GetTextureCache();
    CacheMemoOps ops(cache, scheduler);
    const bool bypass = (gpu_disabled_optimizations_mask() & kNoTargetMemos) != 0;
    // Set before the lookup because the targets are handed to it as a whole, and the value comes
    // from this draw's registers, not from the image found.
    record.targets.depth.written = GetDepthStencilUsage(regs).depth_write;
    DrawImageList& found = draw_entry->images;
    found.Clear();
    // At most nine ids: the list never fills here.
    LookupRenderTargets(regs, pipeline.GetKey().color_output_mask, record.targets,
                        draw_entry->target_memo, ops, found, bypass);
    record.seen_target_count = 0;
    ImageUseMemo& memo = record.image_use;
    const auto note_seen = [&](uint32_t id, bool recheck) {
        // Ids beyond the array's capacity are dropped. That costs time but not correctness:
        // GetRenderState does not find such an image among the seen ones and takes the cache lock
        // to look at it itself.
        if (record.seen_target_count < record.seen_targets.size()) {
            record.seen_targets[record.seen_target_count++] = {id, recheck};
        }
    };
    // Targets that the last pass under the lock touched and marked used, with nothing changed
    // since, are only flagged as targets: the bit belongs to this thread, as texture binding's.
    {
        const VideoCore::TextureCache::LockFreeReads reads(cache);
        // All three conditions are needed to skip the lock: the memo is current for this cache and
        // tick, the images kept by the lookup are already marked in it, and each target found has
        // a marked entry. Empty slots pass, since they have no image to mark.
        if (memo.Current(cache, scheduler.CurrentTick()) && ops.KeptMarkedIn(memo) &&
            std::all_of(found.Ids().begin(), found.Ids().end(), [&](uint32_t id) {
                const ImageUseMemo::Entry* entry = memo.Find(id);
                return id == kBindNoImage || (entry != nullptr && entry->gpu_marked);
            })) {
            // The marks these ids were kept for already stand in this tick, so the list is emptied
            // without touching the images.
            ops.DropKept();
            for (const uint32_t id : found.Ids()) {
                if (id == kBindNoImage) {
                    continue;
                }
                AppendBoundImage(*draw_bindings, id);
                cache.GetImage(id).bind_state |= VideoCore::Target;
                note_seen(id, memo.Find(id)->recheck);
            }
            return;
        }
    }
    VideoCore::TextureCache::CacheLock lock(cache);
    // The stamp is read under the lock and set before any note is made, so the notes below belong
    // to the state of the cache they were taken from. The next draw compares against this stamp to
    // decide whether it can go without the lock.
    memo.Restamp({cache.LockEpoch(), cache.CacheTick(), scheduler.CurrentTick()});
    ops.MarkKeptUsed(memo);
    for (const uint32_t id : found.Ids()) {
        if (id == kBindNoImage || !cache.IsLive(VideoCore::ImageId{id})) {
            continue;
        }
        AppendBoundImage(*draw_bindings, id);
        VideoCore::Image& image = cache.GetImage(id);
        cache.TouchImageLocked(image);
        image.bind_state |= VideoCore::Target;
        const bool recheck = (image.flags & VideoCore::TargetRecheckFlags) != 0;
        memo.Note(id, recheck, false);
        note_seen(id, recheck);
    }
}

void Rasterizer::FillViewportPushData() {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    const uint32_t vte = regs[AmdGpu::Reg::PA_CL_VTE_CNTL];
    // Returns the register's float when its enable bit is set and the neutral value otherwise:
    // offset 0 and scale 1 leave a coordinate unchanged. With a control value of 0x5, bits 0 and 2
    // are set, so both scales come from the registers and both offsets become 0.
    const auto value = [&](uint32_t reg, uint32_t enable_bit, float off) {
        return ((vte >> enable_bit) & 1) != 0 ? std::bit_cast<float>(regs[reg]) : off;
    };
    Shader::PushData& push = draw_record->push_data;
    ClearPushData(push);
    // XSCALE, XOFFSET, YSCALE, YOFFSET follow each other.
    push.xoffset = value(kPaClVportXScale + 1, 1, 0.0f);
    push.yoffset = value(kPaClVportXScale + 3, 3, 0.0f);
    push.xscale = value(kPaClVportXScale, 0, 1.0f);
    push.yscale = value(kPaClVportXScale + 2, 2, 1.0f);
}

bool Rasterizer::BindResources(const Pipeline& pipeline) {
    // A compute replacement does the dispatch's work itself, so false here means that nothing is
    // left to bind, not that binding failed. It is asked before the record is reset.
    if (pipeline.IsCompute() &&
        CarriedOutByComputeReplacement(static_cast<const ComputePipeline&>(pipeline))) {
        return false;
    }
    DrawRecordState& record = *draw_record;
    // The lists and counters run on across the stages of one draw, so they are reset here once and
    // not per stage. Without this, the previous draw's writes and binding numbers would leak into
    // this one.
    record.write_count = 0;
    record.texture_lists.infos.clear();
    record.texture_lists.bound_images.clear();
    record.texture_lists.writes.clear();
    record.texture_lists.barrier = false;
    record.textures.extra_lod_bias = 0.0f;
    record.bindings = Shader::Backend::Bindings{};
    draw_bindings->buffer_info_count = 0;
    if (FrameStatsSet()) {
        if (const auto line = record.bind_statistics.Poll(record.bind_counts, texture_helper,
                                                          std::chrono::steady_clock::now())) {
            std::fputs(line->c_str(), stdout);
        }
    }
    // Must come before the stages are bound: it clears the whole push-data block, and the user
    // data and buffer values the stages put there later would be lost.
    FillViewportPushData();

    boost::container::static_vector<const Shader::Info*, kPipelineStages> stages;
    if (pipeline.IsCompute()) {
        if (const Shader::Info* stage = pipeline.GetStage(kComputeSlot)) {
            stages.push_back(stage);
        }
    } else {
        for (size_t slot = 0; slot < kGraphicsSlots; ++slot) {
            if (const Shader::Info* stage = pipeline.GetStage(slot)) {
                stages.push_back(stage);
            }
        }
    }
    // Matching is done once for each stage here, and the outcome is noted even when it is null.
    // The buffer and texture steps then look it up and both work from the same choice.
    record.prepared_stages.Clear();
    // Counted once a draw.
    uint64_t prepared_count = 0;
    for (const Shader::Info* stage : stages) {
        const PreparedStage* prepared =
            MatchPreparedStage(record.prepared, *stage, gpu_disabled_optimizations_mask());
        record.prepared_stages.Note(*stage, prepared);
        prepared_count += prepared != nullptr ? 1 : 0;
        // Its texture set is looked up after the buffers are bound: long enough to load it.
        if (prepared != nullptr && prepared->image_count != 0) {
            record.textures.SetMemo().Prefetch(
                stage, std::span(prepared->image_hashes, prepared->image_count));
        }
    }
    if (prepared_count != 0) {
        AddOwnCount(draw_entry->prepared_stages, prepared_count);
    }
    ParallelBindFacts facts{
        .graphics = !pipeline.IsCompute(),
        .helper_exists = texture_helper.Enabled(),
        .capture_active = CaptureRecording(),
        .disabled_mask = gpu_disabled_optimizations_mask(),
    };
    for (const Shader::Info* stage : stages) {
        for (const Shader::ImageBinding& image : stage->images) {
            // The facts gather over all stages, because the choice to fork is made for the draw as
            // a whole: a single image with a mip mode other than 0, or a single written guest
            // buffer, in any stage sets its flag.
            facts.per_mip_or_fixed_mip_image |= image.mip_mode != 0;
        }
        for (const Shader::BufferBinding& buffer : stage->buffers) {
            facts.written_plain_buffer |=
                buffer.buffer_kind == Shader::BufferKind::Guest && buffer.is_written != 0;
        }
    }
    const std::span<const Shader::Info* const> list(stages.data(), stages.size());
    // Has to be computed before helper_exists is forced to true below, since it says whether the
    // textures really go to the helper. The second check uses the changed facts only to choose the
    // order of binding.
    const bool on_helper = CanBindTexturesInParallel(facts);
    // A direct draw that could fork binds its buffers first without the helper too: its hold of
    // guest memory then ends before its textures are bound.
    facts.helper_exists = true;
    const bool buffers_first = record.fork.guest_reads != nullptr &&
                               record.fork.resolve_vertex_buffers &&
                               CanBindTexturesInParallel(facts);
    const bool bound = on_helper || buffers_first ? BindResourcesForked(pipeline, list, on_helper)
                                                  : BindResourcesSerial(pipeline, list);
    if (!bound) {
        return false;
    }
    // Done after binding has finished on either path, so the draw's own image list is filled in
    // one place, by this thread. If the list does not take an image, the whole bind fails.
    for (const uint32_t id : record.texture_lists.bound_images) {
        if (!AppendBoundImage(*draw_bindings, id)) {
            return false;
        }
    }
    draw_bindings->barrier_pending |= record.texture_lists.barrier;
    const bool device_addresses = std::any_of(
        stages.begin(), stages.end(), [](const Shader::Info* stage) { return stage->uses_dma; });
    // A shader that reads through device addresses can reach memory that no binding names, so the
    // deferred ranges are synchronized as a whole instead of per buffer. The flag tells the rest
    // of the draw that this has been done.
    if (device_addresses) {
        GetBufferCache().SynchronizeDeferredRanges();
        record.deferred_ranges_synchronized = true;
    }
    return true;
}

// Binds stage by stage on this thread. The counters in record.bindings carry over from one stage
// to the next, so the order of stages, and of user data, buffers and textures within each, decides
// the binding numbers and must not be changed on its own.
bool Rasterizer::BindResourcesSerial(const Pipeline& pipeline,
                                     std::span<const Shader::Info* const> stages) {
    DrawRecordState& record = *draw_record;
    record.bind_counts.CountSerial();
    for (const Shader::Info* stage : stages) {
        // On the draw-record thread the stage's registers are the queued draw's snapshot.
        PushUd(*stage, Shader::FindSnapshotUserData(*stage).value_or(stage->user_data),
               record.bindings, record.push_data);
        // The texture step is skipped when the buffers fail. What was written so far stays in the
        // record and is discarded by the reset at the next bind.
        if (!BindStageBuffers(pipeline, *stage) || !BindStageTextures(*stage, false)) {
            return false;
        }
    }
    return true;
}

bool Rasterizer::BindStageBuffers(const Pipeline& pipeline, const Shader::Info& stage) {
    DrawRecordState& record = *draw_record;
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    BufferBindingRegs binding_regs{.regs = &regs};
    if (pipeline.IsCompute()) {
        // Compute registers live in the dispatch's block, never in the register file.
        const auto& block = DispatchBlock();
        constexpr uint32_t first = AmdGpu::Liverpool::ComputeRegsFirst;
        // The block starts at the first compute register, so that number is subtracted to turn a
        // register number into an index.
        binding_regs.compute_pgm_rsrc2 = block[AmdGpu::Reg::COMPUTE_PGM_RSRC2 - first];
        binding_regs.compute_groups = {block[kComputeDimX - first], block[kComputeDimX + 1 - first],
                                       block[kComputeDimX + 2 - first]};
    }
    // Limited by both the vector's length and the stage's stated size, so a vector of 64 dwords
    // with a stated size of 48 gives 48, and a stated size above the length cannot read past the
    // end.
    std::span<const uint32_t> flat(stage.flat_buffer.data(),
                                   std::min<size_t>(stage.flat_buffer.size(),
                                                    stage.flat_buffer_size));
    // When a snapshot exists it replaces the span completely, so a draw recorded later reads the
    // values from when it was queued and not those the stage holds by now.
    if (const Shader::StageRegisterSnapshot* snapshot = Shader::FindStageSnapshot(stage)) {
        flat = {snapshot->flat_buffer, snapshot->flat_buffer_count};
    }
    const PreparedStage* prepared = record.prepared_stages.Find(stage);
    const StageBufferInputs inputs{
        .prepared_sharps = prepared != nullptr
                               ? std::span(prepared->buffers, prepared->buffer_count)
                               : std::span<const std::array<uint32_t, 4>>{},
        .flat_user_data = flat,
        .ring = PacketRingView(),
        .buffer_windows = GetPipelineCache().GetProfile().buffer_windows,
        .window_range = instance.GetLimits().maxStorageBufferRange,
    };
    const uint64_t alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    return BindBuffers(stage, inputs, binding_regs, alignment, *binding_services, *draw_bindings,
                       record.bindings, record.push_data, record.writes, record.write_count);
}

bool Rasterizer::BindStageTextures(const Shader::Info& stage, bool on_helper) {
    DrawRecordState& record = *draw_record;
    // Returning early leaves the shared binding counter alone and avoids building the cache
    // operations for a stage that has no use for them.
    if (stage.images.empty() && stage.samplers.empty()) {
        return true;
    }
    if (!record.stage_textures.Read(stage, record.prepared_stages.Find(stage))) {
        return false;
    }
    CacheTextureOps::Hooks hooks;
    if (CaptureRecording()) {
        hooks.capture_active = [] { return true; };
        hooks.record_texture = [](const VideoCore::ImageInfo& info, bool written) {
            FrameCapture::RecordTexture(info, written, 0, 0);
        };
    }
    CacheTextureOps ops(GetTextureCache(), runtime, scheduler, DrawRegs()[kTaBcBaseAddr],
                        instance.GetCapabilities().attachment_feedback_loop, std::move(hooks));
    // The list already holds the writes of earlier stages, so its length is taken before binding:
    // with 5 writes present, only those from index 5 on are appended for this stage, and none is
    // emitted twice.
    const auto first = static_cast<uint32_t>(record.texture_lists.writes.size());
    if (!record.textures.BindTextures(record.stage_textures.View(stage), ops,
                                      record.bindings.unified, record.texture_lists, on_helper)) {
        return false;
    }
    return AppendTextureWrites(first);
}

bool Rasterizer::AppendTextureWrites(uint32_t first) {
    DrawRecordState& record = *draw_record;
    const TextureBindLists& lists = record.texture_lists;
    for (size_t i = first; i < lists.writes.size(); ++i) {
        // Checked before each write, so the fixed array is never overrun. On overflow the function
        // reports it and returns false, which fails the bind.
        if (record.write_count >= record.writes.size()) {
            ReportBindingOverflow("descriptor writes", kMaxDrawDescriptorWrites);
            return false;
        }
        const TextureDescriptorWrite& write = lists.writes[i];
        record.writes[record.write_count++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = write.binding,
            .dstArrayElement = 0,
            .descriptorCount = write.count,
            .descriptorType = write.type,
            .pImageInfo = &lists.infos[write.first_info],
        };
    }
    return true;
}

void Rasterizer::RegisterTargetMetadata() {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    const RenderingTargets& targets = draw_record->targets;
    // The lock covers the whole pass over the targets, so another holder of metadata_mutex sees
    // either none or all of this pass's entries.
    std::scoped_lock lock{metadata_mutex};
    for (uint32_t k = 0; k < 8; ++k) {
        const AmdGpu::ColorBuffer& block = regs.color_buffer(k);
        // The colour block reads its CMASK's clear state only with FAST_CLEAR on. A target
        // without it may still own a CMASK (for FMask compression), but a write there clears
        // nothing: registered, it would turn that write into a clear the game never asked for.
        if (targets.color[k].image_id != kBindNoImage && block.FastClear() && block.cmask != 0) {
            // try_emplace leaves an existing entry alone, so a clear already recorded for this
            // address is not wiped by registering again. The register holds the address in units
            // of 256 bytes and is widened first: 0x01234500 becomes 0x123450000, which no longer
            // fits in 32 bits.
            fast_clear.try_emplace(uint64_t{block.cmask} << 8,
                                   FastClear{block.SliceMax() + 1, 0});
        }
    }
    const uint32_t htile = regs[kDbHtileDataBase];
    if (targets.depth.image_id != kBindNoImage && htile != 0) {
        // The field is an 11-bit index of the last slice, starting at bit 13, so one is added to
        // get a count: a register value of 0x6000 gives 3 and thus 4 slices.
        const uint32_t slices = ((regs[kDbDepthView] >> 13) & 0x7FF) + 1;
        fast_clear.try_emplace(uint64_t{htile} << 8, FastClear{slices, 0});
    }
}

// Tries the cheapest answer first: a repeat of the last hit, then the memo with a full key, then a
// real begin. The reference returned points at state owned by the memo or the draw record, so it
// must be used before either is changed again.
const RenderState& Rasterizer::GetRenderState(const GraphicsPipeline& pipeline) {
    DrawRecordState& record = *draw_record;
    record.render_state_hit = false;
    RenderStateMemo& memo = draw_entry->render_state_memo;
    if (FrameStatsOn() && memo.StatsDue()) {
        const TextureSetMemo::Counters& sets = record.textures.SetMemo().Stats();
        const TextureSetMemoCounters counters{sets.hits,       sets.misses,      sets.other_key,
                                              sets.generation, sets.image_check, sets.other};
        std::fputs(RenderStateMemoStatsText(memo.Hits(), memo.Misses(), counters).c_str(),
                   stdout);
        memo.ResetStats();
    }
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    VideoCore::TextureCache& cache = GetTextureCache();
    // The textures are bound by now: whether one of them is the depth target picks its layout.
    RenderTargetBinding& depth = record.targets.depth;
    const auto& sampled = record.texture_lists.bound_images;
    // The unbound case is tested separately so that a missing depth target cannot count as
    // sampled.
    depth.sampled = depth.image_id != kBindNoImage &&
                    std::find(sampled.begin(), sampled.end(), depth.image_id) != sampled.end();
    const TargetPipelineFacts facts = TargetFactsOf(pipeline);
    // The full path, shared by the memo-off case and a miss. It leaves its outcome in the record:
    // render_state_ok says whether the state may be used, and the dump list is replaced only when
    // a pass was made.
    const auto begin = [&]() -> const RenderState& {
        const DeviceCapabilities& caps = instance.GetCapabilities();
        const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
        const TargetDeviceFacts device{
            .max_width = limits.maxFramebufferWidth,
            .max_height = limits.maxFramebufferHeight,
            .feedback_loop = caps.attachment_feedback_loop,
            .mixed_amd = caps.amd_mixed_attachment_samples,
            .mixed_nv = caps.nv_framebuffer_mixed_samples,
        };
        CacheTargetOps::Hooks hooks{
            .consume_fast_clear = [this](uint64_t address, uint32_t layer) {
                return ConsumeFastClear(address, layer);
            },
            .append_bound_image =
                [this](uint32_t id) { return AppendBoundImage(*draw_bindings, id); },
            .reset_target_memo =
                [this](uint32_t slot) { draw_entry->target_memo.InvalidateSlot(slot); },
            .capture_active =
                [] { return FrameCapture::CurrentState() != FrameCapture::State::Idle; },
            .begin_capture_pass =
                [&cache](const RenderingTargets& targets, uint32_t count, std::string text) {
                    BeginCapturePass(cache, targets, count, std::move(text));
                },
        };
        // A pass begins: from now on a clear of the targets' metadata is pending for the next.
        RegisterTargetMetadata();
        CacheTargetOps ops(cache, runtime, std::move(hooks));
        RenderState& state = record.begun_state;
        const RenderingBeginResult result =
            BeginRenderingFull(state, record.targets, facts, device, regs, ops);
        record.render_state_ok = result.ok;
        if (result.pass) {
            // Clamped to 8 before the copy, so a longer list of ids is cut off instead of running
            // past the waiting slots.
            record.waiting_dump_count =
                static_cast<uint32_t>(std::min<size_t>(result.capture_ids.size(), 8));
            std::copy_n(result.capture_ids.begin(), record.waiting_dump_count,
                        record.waiting_dumps.begin());
        }
        feedback_loop = result.feedback_loop;
        draw_bindings->barrier_pending |= result.barrier_pending;
        return state;
    };
    // The memo also stays off during a capture: a hit skips begin(), and with it the hook that
    // records the pass.
    const bool memo_on = (gpu_disabled_optimizations_mask() & kNoRenderStateMemo) == 0 &&
                         FrameCapture::CurrentState() == FrameCapture::State::Idle;
    if (!memo_on) {
        // Draws made with the memo off never update it, so the kept state is dropped here.
        // Otherwise it could answer for a pass that has since been replaced once the memo is on
        // again.
        memo.Invalidate();
        return begin();
    }
    RenderTargetKey& key = record.render_key;
    // Evaluated twice on a miss, before and after begin(), because it reads the targets and the
    // cache generation as they stand at the moment of the call.
    const auto key_inputs = [&] {
        return MakeRenderKeyInputs(record.targets, facts, cache.Generation(), regs);
    };
    // The kept key answers while nothing it was made from changed.
    const RenderKeyInputs inputs = key_inputs();
    RenderStateMemoCheck check{
        .bypass = false,
        .current = scheduler.IsRendering() ? &scheduler.GetRenderState() : nullptr,
        .db_render_control = regs[kDbRenderControl],
        .pass_serial = scheduler.PassSerial(),
    };
    // The targets this draw's lock saw, as the last hit saw them, all clean: that hit again.
    static_assert(std::tuple_size_v<decltype(record.seen_targets)> <=
                  RenderStateMemo::kTargetImages);
    std::array<uint32_t, RenderStateMemo::kTargetImages> seen_ids{};
    const uint32_t seen_count = record.seen_target_count;
    for (uint32_t i = 0; i < seen_count; ++i) {
        seen_ids[i] = record.seen_targets[i].id;
        check.images_clean &= !record.seen_targets[i].recheck;
    }
    const std::span<const uint32_t> seen_list(seen_ids.data(), seen_count);
    if (const RenderState* hit = memo.FindHitRepeat(inputs, check, seen_list)) {
        // The seen list belongs to one draw, so it is emptied on a hit as well as on the longer
        // path below.
        record.seen_target_count = 0;
        feedback_loop = false;
        record.render_state_ok = true;
        record.render_state_hit = true;
        record.render_state_pass = check.pass_serial;
        return *hit;
    }
    // The loop above combined the flags of all seen targets. The question is now narrower, only
    // about the images the key names, so the answer starts again from clean.
    check.images_clean = true;
    const RenderTargetKey* wanted = memo.HeldKey(inputs);
    if (wanted == nullptr) {
        MakeRenderTargetKey(key, record.targets, facts, cache.Generation(), regs);
        wanted = &key;
    }
    // Every target image was among those seen under this draw's lock.
    bool all_seen = true;
    // Without a running pass, or with either of the two low bits of the register set, no image is
    // examined and no lock is taken. Find still receives both values in the check.
    if (check.current != nullptr && (check.db_render_control & 3) == 0) {
        for (const uint32_t id : wanted->image_ids) {
            if (id == kBindNoImage) {
                continue;
            }
            // Touched and read under this draw's lock already: no second lock.
            const auto seen = std::find_if(
                record.seen_targets.begin(),
                record.seen_targets.begin() + record.seen_target_count,
                [id](const DrawRecordState::SeenTarget& target) { return target.id == id; });
            if (seen != record.seen_targets.begin() + record.seen_target_count) {
                check.images_clean &= !seen->recheck;
                continue;
            }
            // One image that had to be looked up under a lock of its own is enough to keep this
            // hit from being noted as repeatable, because the seen list alone would not vouch for
            // it next time.
            all_seen = false;
            VideoCore::TextureCache::CacheLock lock(cache);
            if (cache.IsLive(VideoCore::ImageId{id})) {
                cache.TouchImageLocked(cache.GetImage(id));
            }
            if ((cache.GetImage(id).flags & VideoCore::TargetRecheckFlags) != 0) {
                check.images_clean = false;
            }
        }
    }
    // Only this draw's targets.
    record.seen_target_count = 0;
    if (const RenderState* hit = memo.Find(*wanted, check)) {
        if (wanted == &key) {
            // These inputs made a key equal to the kept one: the next draw may skip making it.
            memo.AdoptInputs(inputs);
        }
        if (all_seen && check.images_clean) {
            memo.NoteHitRepeat(check.pass_serial, seen_list);
        }
        feedback_loop = false;
        record.render_state_ok = true;
        record.render_state_hit = true;
        record.render_state_pass = check.pass_serial;
        return *hit;
    }
    const RenderState& state = begin();
    if (record.render_state_ok) {
        // The key is made again because begin() may have changed the targets or the cache
        // generation since the first one. Storing the old key would describe a situation the next
        // draw no longer meets. A failed begin is not stored at all.
        MakeRenderTargetKey(key, record.targets, facts, cache.Generation(), regs);
        const RenderKeyInputs made = key_inputs();
        memo.Store(key, state, feedback_loop, &made);
    }
    return state;
}

} // namespace Vulkan
