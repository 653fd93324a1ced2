#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"

#include <algorithm>

#include "common/gpu_log.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

constexpr uint64_t kBindAllCommands = 0x10000;
constexpr uint64_t kBindShaderRead = 0x20;
const vk::DescriptorImageInfo kNullImageInfo{{}, {}, vk::ImageLayout::eGeneral};

bool IsDepthFormat(const VideoCore::ImageInfo& info) {
    return info.IsDepth();
}

// Starts loading the set bound after `slot` last time, and its first images.
void LoadSetAhead(const TextureSetMemo& memo, const TextureSetMemo::Slot& slot,
                  TextureBindOps& ops) {
    const TextureSetMemo::Ahead& ahead = memo.LoadAhead(slot);
    for (uint32_t i = 0; i < ahead.image_count; ++i) {
        ops.LoadAhead(ahead.images[i], ahead.backings[i]);
    }
}

// Makes the slot just bound from the successor of the one bound before it.
void FollowSet(TextureSetMemo& memo, TextureSetMemo::Slot& slot,
               std::span<const TextureSetMemo::Record> records, TextureBindOps& ops) {
    std::array<const void*, TextureSetMemo::kAheadImages> images{};
    std::array<const void*, TextureSetMemo::kAheadImages> backings{};
    const size_t count = std::min<size_t>(records.size(), TextureSetMemo::kAheadImages);
    for (size_t i = 0; i < count; ++i) {
        if (records[i].image != kNoImageId) {
            images[i] = ops.ImageLines(records[i].image);
            backings[i] = records[i].backing;
        }
    }
    memo.Follow(slot, std::span(images.data(), count), std::span(backings.data(), count));
}

} // namespace

TextureBinder::TextureBinder()
    : pool(std::make_unique<
           std::array<VideoCore::ImageRequest, BindingCapacity::kPoolDescriptions>>()) {}

TextureBinder::~TextureBinder() = default;

VideoCore::ImageRequest* TextureBinder::PoolCopy(const VideoCore::ImageRequest& request) {
    if (pool_used == BindingCapacity::kPoolDescriptions) {
        return nullptr;
    }
    VideoCore::ImageRequest* copy = &(*pool)[pool_used++];
    *copy = request;
    return copy;
}

TextureSetMemo::Slot* TextureBinder::ReuseTextureSet(const StageTextures& stage,
                                                     std::span<const uint64_t> keys,
                                                     TextureBindOps& ops, TextureBindLists& lists,
                                                     TextureSetMemo::Slot** candidate) {
    // Runs inside lock-free reads: no image it names is freed while it runs, and the
    // generation it checks is read after they began.
    *candidate = nullptr;
    bool plain = true;
    for (const TextureResource& image : stage.images) {
        plain &= !image.flags.written && image.bind_kind == 0;
    }
    const TextureSetMemo::StageFacts facts{
        .stage = stage.stage,
        .image_count = static_cast<uint32_t>(stage.images.size()),
        .disabled = (ops.DisabledMask() & TextureSetMemo::kDisableBit) != 0 || ops.CaptureActive(),
        .plain_images = plain,
    };
    const TextureSetMemo::Lookup found = set_memo.Find(facts, keys, ops.Generation());
    if (found.answer == TextureSetMemo::Answer::Miss) {
        *candidate = found.slot;
        return nullptr;
    }
    if (found.answer == TextureSetMemo::Answer::Refused) {
        return nullptr;
    }
    TextureSetMemo::Slot& slot = *found.slot;
    const std::span<TextureSetMemo::Record> records = slot.Records();
    LoadSetAhead(set_memo, slot, ops);
    // Touched first, under one lock: a prepared image is one touched in this cache tick. A
    // touch is the same in one tick, so the slot's images are touched once per tick, and only
    // those no other draw touched in it yet: a frame that takes turns among its textures takes
    // the lock once a texture rather than once a set.
    const uint64_t tick = ops.CacheTick();
    if (slot.touch_tick != tick) {
        std::array<uint32_t, TextureSetMemo::kMaxImages> touched;
        uint32_t touched_count = 0;
        for (const TextureSetMemo::Record& record : records) {
            if (record.image != kNoImageId && !ops.IsImagePrepared(record.image)) {
                touched[touched_count++] = record.image;
            }
        }
        if (touched_count != 0) {
            ops.TouchAll(std::span(touched.data(), touched_count));
        }
        slot.touch_tick = tick;
    }
    // Without the lock too: of what this reads, other threads' lock holders change only the
    // image's flags and touch tick, which the image keeps atomic.
    for (const TextureSetMemo::Record& record : records) {
        if (record.image == kNoImageId) {
            continue;
        }
        const TextureImageState image = ops.Image(record.image);
        if (ops.Backing(record.image) != record.backing ||
            (*image.bind_state & (VideoCore::NeedsRebind | VideoCore::Target)) ||
            !ops.IsImagePrepared(record.image)) {
            // The full bind that follows prepares the images (an upload of rewritten memory,
            // a new backing) and fills the slot again, so the next draw of the set hits.
            set_memo.FailImageCheck(slot);
            *candidate = &slot;
            return nullptr;
        }
    }
    if (lists.infos.size() + records.size() > lists.infos.capacity() ||
        lists.bound_images.size() + records.size() > lists.bound_images.capacity()) {
        ReportBindingOverflow("image infos", BindingCapacity::kImageInfos);
        return nullptr;
    }
    // Written without the lock. The binding bits, the usage and the GPU tick are written only
    // by the recording thread (its lookups under the lock), the layout only by barriers it
    // queues. On the helper, the recording thread joins the task before it takes the lock or
    // queues a barrier; other threads' lock holders change only flags and watches, which the
    // check above reads. A released image keeps its slot until the GPU is done with this tick.
    const uint64_t gpu_tick = ops.Tick();
    // No image changed state since this set's last hit moved its images to a read layout:
    // their transitions would queue and change nothing, and their layouts are as recorded.
    const uint64_t serial = ops.LayoutSerial();
    const bool layouts_hold = serial != kNoLayoutSerial && slot.layout_serial == serial;
    for (TextureSetMemo::Record& record : records) {
        if (record.image == kNoImageId) {
            lists.infos.push_back(kNullImageInfo);
            continue;
        }
        // Touched by the check above.
        const TextureImageState image = ops.Image(record.image);
        *image.last_use_tick = gpu_tick;
        *image.bind_state |= VideoCore::Bound;
        lists.bound_images.push_back(record.image);
        *image.usage |= VideoCore::TextureUsage;
        if (!layouts_hold) {
            const vk::ImageLayout layout = IsDepthFormat(*image.info)
                                               ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                               : vk::ImageLayout::eShaderReadOnlyOptimal;
            lists.barrier |= ops.Transition(record.image, layout, kBindAllCommands,
                                            kBindShaderRead, record.range);
            record.layout = ops.CurrentLayout(record.image);
        }
        lists.infos.push_back({{}, record.view, record.layout});
    }
    // Read after the transitions: the state they left is the one a later hit relies on.
    slot.layout_serial = ops.LayoutSerial();
    set_memo.CountHit();
    // The frame's order of sets repeats: the link and its hints are usually in place.
    if (!set_memo.FollowAgain(slot)) {
        FollowSet(set_memo, slot, records, ops);
    }
    return &slot;
}

bool TextureBinder::BindTextures(const StageTextures& stage, TextureBindOps& ops,
                                 uint32_t& binding, TextureBindLists& lists, bool on_helper) {
    // On the helper the whole bind reads remembered images without the lock.
    const LockFreeImageReads helper_reads(ops, on_helper);
    const size_t image_count = stage.images.size();
    std::array<uint64_t, BindingCapacity::kImageBindings> key_storage;
    std::span<const uint64_t> keys = stage.image_keys;
    if (keys.size() != image_count && image_count <= key_storage.size()) {
        for (size_t i = 0; i < image_count; ++i) {
            key_storage[i] = TsharpImageKey(stage.tsharps[i], stage.images[i].flags);
        }
        keys = std::span<const uint64_t>(key_storage.data(), image_count);
    }

    TextureSetMemo::Slot* candidate = nullptr;
    // On the helper too: a hit marks its images used once a cache tick and otherwise takes no
    // texture-cache lock, so the draw's release needs none either.
    const size_t first_memo_info = lists.infos.size();
    TextureSetMemo::Slot* reused = nullptr;
    {
        // The helper's bind announced its reads already.
        const LockFreeImageReads reads(ops, !on_helper);
        reused = ReuseTextureSet(stage, keys, ops, lists, &candidate);
    }
    if (TextureSetMemo::Slot* slot = reused) {
        for (size_t i = 0; i < image_count; ++i) {
            if (lists.writes.size() == lists.writes.capacity()) {
                ReportBindingOverflow("descriptor writes", 128);
                return false;
            }
            lists.writes.push_back({binding++, 1, vk::DescriptorType::eSampledImage,
                                    static_cast<uint32_t>(first_memo_info + i)});
        }
        return BindSamplers(stage, ops, binding, lists, slot);
    }

    // A set is remembered only from lookups that registered nothing: the next bind then looks
    // its images up once more and remembers them, which the helper's eligibility needs.
    const uint64_t start_generation = ops.Generation();
    bindings.clear();
    element_counts.clear();
    pool_used = 0;
    view_memo.BeginPass();
    const uint64_t mask = ops.DisabledMask();

    const auto add_binding = [&](const Binding& b) {
        if (bindings.size() == bindings.capacity()) {
            ReportBindingOverflow("image bindings", BindingCapacity::kImageBindings);
            return false;
        }
        bindings.push_back(b);
        return true;
    };
    const auto add_null = [&](bool written) {
        VideoCore::ImageRequest* request = PoolCopy(VideoCore::ImageRequest{});
        if (request == nullptr) {
            ReportBindingOverflow("image descriptions", BindingCapacity::kPoolDescriptions);
            return false;
        }
        return add_binding({kNoImageId, request, nullptr, written});
    };

    if (image_count > BindingCapacity::kImageBindings) {
        ReportBindingOverflow("image bindings", BindingCapacity::kImageBindings);
        return false;
    }
    for (size_t i = 0; i < image_count; ++i) {
        const TextureResource& resource = stage.images[i];
        const Tsharp& tsharp = stage.tsharps[i];
        const bool written = resource.flags.written;
        const TsharpFields fields = CheckTsharp(tsharp);
        uint32_t views = TextureViewCount(resource.bind_kind, tsharp);
        if (fields.kind == TsharpKind::Valid && views == 0) {
            LOG_WARNING("Render.Vulkan",
                        "Per-mip T# at {:#x} has its last level below its base; bound as the "
                        "null image",
                        fields.address);
        }
        TextureViewEntry* entry = nullptr;
        if (fields.kind == TsharpKind::Valid && views != 0) {
            entry = view_memo.Find(tsharp, resource.flags, keys[i], mask);
            if (entry == nullptr) {
                ReportBindingOverflow("texture-view overflow entries",
                                      BindingCapacity::kOverflowEntries);
                return false;
            }
        }
        if (entry == nullptr || !entry->usable) {
            if (!add_null(written)) {
                return false;
            }
            element_counts.push_back(1);
            continue;
        }
        for (uint32_t j = 0; j < views; ++j) {
            const uint64_t generation = ops.Generation();
            Binding b{kNoImageId, nullptr, nullptr, written};
            if (resource.bind_kind != 0 || entry->remembered_generation != generation ||
                (mask & kNoRememberBit)) {
                VideoCore::ImageRequest* request = PoolCopy(entry->request);
                if (request == nullptr) {
                    ReportBindingOverflow("image descriptions",
                                          BindingCapacity::kPoolDescriptions);
                    return false;
                }
                const uint32_t base = entry->request.view.range.base_level;
                if (resource.bind_kind == 1) {
                    request->view.range.base_level = base + j;
                    request->view.range.level_count = 1;
                } else if (resource.bind_kind == 2) {
                    request->view.range.base_level = base + resource.mip_offset;
                    request->view.range.level_count = 1;
                }
                b.request = request;
                b.image = ops.FindImage(*request);
                // Refused (not in mapped memory): not remembered, asked again in the next draw.
                if (b.image == kNoImageId) {
                    if (!add_binding(b)) {
                        return false;
                    }
                    continue;
                }
                if (resource.bind_kind == 0 && ops.Generation() == generation &&
                    !view_memo.IsClaimed(*entry)) {
                    entry->remembered_generation = generation;
                    entry->remembered_image = b.image;
                    entry->remembered_request = *request;
                    entry->view_cache = VideoCore::BindingViewCache{};
                }
            } else {
                view_memo.Claim(*entry);
                b.image = entry->remembered_image;
                b.request = &entry->remembered_request;
                b.entry = entry;
                *ops.Image(b.image).last_use_tick = ops.Tick();
            }
            TextureImageState image = ops.Image(b.image);
            if (*image.linked_image != kNoImageId) {
                if (ops.AliasUsable(*image.linked_image, *image.linked_generation)) {
                    b.image = *image.linked_image;
                    image = ops.Image(b.image);
                } else {
                    *image.linked_image = kNoImageId;
                }
            }
            ops.Touch(b.image);
            MarkTextureBound(*image.bind_state, written);
            if (!add_binding(b)) {
                return false;
            }
        }
        element_counts.push_back(views);
    }

    std::array<TextureSetMemo::Record, TextureSetMemo::kMaxImages> records{};
    bool memo_valid = true;
    const uint32_t first_info = static_cast<uint32_t>(lists.infos.size());
    for (size_t n = 0; n < bindings.size(); ++n) {
        Binding& b = bindings[n];
        if (lists.infos.size() == lists.infos.capacity()) {
            ReportBindingOverflow("image infos", BindingCapacity::kImageInfos);
            return false;
        }
        if (b.image == kNoImageId) {
            lists.infos.push_back(kNullImageInfo);
            continue;
        }
        TextureImageState image = ops.Image(b.image);
        if (*image.bind_state & VideoCore::NeedsRebind) {
            *image.bind_state &= ~(VideoCore::Bound | VideoCore::Target | VideoCore::NeedsRebind |
                                   VideoCore::ForceGeneral);
            VideoCore::ImageRequest* request = PoolCopy(*b.request);
            if (request == nullptr) {
                ReportBindingOverflow("image descriptions", BindingCapacity::kPoolDescriptions);
                return false;
            }
            b.request = request;
            b.image = ops.FindImage(*request);
            b.entry = nullptr;
            memo_valid = false;
            if (b.image == kNoImageId) {
                lists.infos.push_back(kNullImageInfo);
                continue;
            }
            image = ops.Image(b.image);
        }
        if (lists.bound_images.size() == lists.bound_images.capacity()) {
            ReportBindingOverflow("bound images", BindingCapacity::kBoundImages);
            return false;
        }
        lists.bound_images.push_back(b.image);
        ops.Touch(b.image);
        const vk::ImageView view = ops.FindTexture(
            b.image, *b.request, b.entry ? &b.entry->view_cache : nullptr, !on_helper);
        const uint32_t bits = *image.bind_state;
        const ImageTransition t = TextureTransition(bits, IsDepthFormat(*image.info), b.written,
                                                    ops.FeedbackLoopSupported());
        // A garbage T# names levels or layers past the image: the view is clamped, and so are
        // its barriers.
        lists.barrier |= ops.Transition(
            b.image, t.layout, t.stage, t.access,
            t.whole_image ? std::nullopt
                          : std::optional{VideoCore::ClampRangeToImage(
                                b.request->view.range, image.info->levels, image.info->layers)});
        *image.usage |= b.written ? VideoCore::StorageUsage : VideoCore::TextureUsage;
        if (ops.CaptureActive()) {
            ops.RecordTexture(*image.info, b.written);
        }
        lists.infos.push_back({{}, view, ops.CurrentLayout(b.image)});
        if (n < TextureSetMemo::kMaxImages) {
            records[n] = {.image = b.image,
                          .layout = lists.infos.back().imageLayout,
                          .view = view,
                          .backing = ops.Backing(b.image),
                          .range = b.request->view.range};
        }
        if ((bits & (VideoCore::Target | VideoCore::ForceGeneral)) || b.written) {
            memo_valid = false;
        }
    }

    if (candidate != nullptr) {
        if (memo_valid && bindings.size() == image_count &&
            ops.Generation() == start_generation) {
            set_memo.Store(*candidate, ops.Generation(),
                           std::span<const TextureSetMemo::Record>(records.data(), image_count));
            FollowSet(set_memo, *candidate, candidate->Records(), ops);
            LoadSetAhead(set_memo, *candidate, ops);
        } else {
            set_memo.Drop(*candidate);
            candidate = nullptr;
        }
    }

    uint32_t info = first_info;
    for (size_t i = 0; i < image_count; ++i) {
        if (lists.writes.size() == lists.writes.capacity()) {
            ReportBindingOverflow("descriptor writes", 128);
            return false;
        }
        const uint32_t count = element_counts[i];
        lists.writes.push_back({binding, count,
                                stage.images[i].flags.written ? vk::DescriptorType::eStorageImage
                                                              : vk::DescriptorType::eSampledImage,
                                info});
        binding += count;
        info += count;
    }
    return BindSamplers(stage, ops, binding, lists, candidate);
}

bool TextureBinder::BindSamplers(const StageTextures& stage, TextureBindOps& ops,
                                 uint32_t& binding, TextureBindLists& lists,
                                 TextureSetMemo::Slot* remembered) {
    const size_t count = stage.ssharps.size();
    if (lists.infos.size() + count > lists.infos.capacity() ||
        lists.writes.size() + count > lists.writes.capacity()) {
        ReportBindingOverflow("image infos", BindingCapacity::kImageInfos);
        return false;
    }
    const auto use_of = [&](size_t i) {
        const bool compare = i < stage.sampler_compare.size() && stage.sampler_compare[i] != 0;
        return SamplerUse{stage.ssharps[i], compare ? 0.0f : extra_lod_bias, compare ? 1u : 0u};
    };
    const auto push = [&](vk::Sampler sampler) {
        lists.writes.push_back({binding++, 1, vk::DescriptorType::eSampler,
                                static_cast<uint32_t>(lists.infos.size())});
        lists.infos.push_back({sampler, {}, vk::ImageLayout::eGeneral});
    };
    TextureSetMemo::Slot* const slot =
        count <= TextureSetMemo::kMaxSamplers ? remembered : nullptr;
    if (slot != nullptr) {
        bool same = slot->samplers_known && slot->sampler_count == count &&
                    slot->sampler_epoch == ops.SamplerEpoch();
        const SamplerUse* uses = slot->SamplerUses();
        for (size_t i = 0; same && i < count; ++i) {
            same = use_of(i) == uses[i];
        }
        if (same) {
            // Samplers unused for some ticks are dropped: these are marked used once a tick.
            const uint64_t tick = ops.CacheTick();
            if (slot->sampler_tick != tick) {
                ops.TouchSamplers(std::span(uses, count));
                slot->sampler_tick = tick;
            }
            const vk::Sampler* samplers = slot->Samplers();
            for (size_t i = 0; i < count; ++i) {
                push(samplers[i]);
            }
            return true;
        }
        slot->samplers_known = false;
        // Read first: a sampler dropped while these are found moves the epoch past them.
        slot->sampler_epoch = ops.SamplerEpoch();
        slot->sampler_tick = ops.CacheTick();
        slot->HoldSamplers(static_cast<uint32_t>(count));
    }
    for (size_t i = 0; i < count; ++i) {
        const SamplerUse use = use_of(i);
        const vk::Sampler sampler = ops.GetSampler(use.ssharp, use.compare != 0, use.lod_bias);
        if (slot != nullptr) {
            slot->SamplerUses()[i] = use;
            slot->Samplers()[i] = sampler;
        }
        push(sampler);
    }
    if (slot != nullptr) {
        slot->samplers_known = true;
    }
    return true;
}

bool CanBindTexturesInParallel(const ParallelBindFacts& facts) {
    constexpr uint64_t kHelperOffBits = (1ull << 10) | (1ull << 30) | (1ull << 34);
    return facts.graphics && facts.helper_exists && !facts.capture_active &&
           (facts.disabled_mask & kHelperOffBits) == 0 && !facts.per_mip_or_fixed_mip_image &&
           !facts.written_plain_buffer;
}

bool TextureBinder::CanBindOnHelper(const StageTextures& stage, TextureBindOps& ops) {
    const LockFreeImageReads reads(ops);
    const uint64_t mask = ops.DisabledMask();
    for (size_t i = 0; i < stage.images.size(); ++i) {
        const TextureResource& resource = stage.images[i];
        if (resource.flags.written) {
            return false;
        }
        const Tsharp& tsharp = stage.tsharps[i];
        if (DecodeTsharp(tsharp).kind != TsharpKind::Valid) {
            continue;
        }
        const uint64_t key = i < stage.image_keys.size() ? stage.image_keys[i]
                                                          : TsharpImageKey(tsharp, resource.flags);
        const TextureViewEntry* entry = view_memo.Find(tsharp, resource.flags, key, mask);
        if (entry == nullptr || !entry->usable ||
            entry->remembered_generation != ops.Generation()) {
            return false;
        }
        uint32_t id = entry->remembered_image;
        const TextureImageState image = ops.Image(id);
        if (*image.linked_image != kNoImageId &&
            ops.AliasUsable(*image.linked_image, *image.linked_generation)) {
            id = *image.linked_image;
        }
        if ((*ops.Image(id).bind_state & VideoCore::NeedsRebind) || !ops.IsImagePrepared(id)) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
