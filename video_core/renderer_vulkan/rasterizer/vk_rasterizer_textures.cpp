/*
 * Turns the raw words of a T# into checked formats, hash keys and image requests, and remembers
 * the results in two memos so that repeated draws skip the work. The view memo works in passes:
 * BeginPass frees the earlier claims, Find returns or builds an entry, and the caller claims it to
 * keep it from being replaced. The set memo covers a whole stage: a miss in Find hands back an
 * unfinished slot that Store completes or Drop releases, and Follow links each bound slot to the
 * next so that LoadAhead can prefetch it. The remaining functions choose image layouts from
 * binding bits and depth state and keep no state of their own.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

// The mask in DecodeTsharp lets 46-bit addresses through, so this limit is what turns down those
// with a bit from 40 to 45 set.
constexpr uint64_t kTsharpAddressLimit = 1ull << 40;

bool IsRejectedDataFormat(uint32_t data) {
    return data == 15 || (data >= 23 && data <= 31) || data == 42 || data == 43;
}

bool IsRejectedNumberFormat(uint32_t number) {
    return number == 8 || number == 14 || number == 15;
}

} // namespace

// Folds formats that are read alike into one and passes the others through. For example (7, 3)
// becomes (6, 5), (4, 0) becomes (4, 4), and (10, 0) stays as it is.
std::pair<uint32_t, uint32_t> RemapTsharpFormats(uint32_t data, uint32_t number) {
    switch (data) {
    case 7:
        data = 6;
        break;
    case 18:
        data = 17;
        break;
    case 8:
        data = 9;
        break;
    default:
        break;
    }
    switch (number) {
    case 0:
        // 32-bit channels read as unorm are integers.
        number = (data == 4 || data == 11 || data == 13 || data == 14) ? 4 : 0;
        break;
    case 2:
        number = 4;
        break;
    case 3:
    case 6:
        number = 5;
        break;
    case 7:
        // Data format 1 is read as number format 4 here; every other data format keeps 7.
        number = data == 1 ? 4 : 7;
        break;
    case 9:
        number = (data >= 38 && data <= 40) ? 0 : 9;
        break;
    case 10:
        number = 0;
        break;
    default:
        break;
    }
    return {data, number};
}

TsharpFields DecodeTsharp(const Tsharp& t) {
    // The first two words hold the address in their low 38 bits, in units of 256 bytes, the data
    // format in bits 52 to 57 and the number format in bits 58 to 61. With t[0] = 0x1000 and t[1]
    // = 0x00A00000 the address is 0x100000, the data format 10 and the number format 0.
    const uint64_t word0 = uint64_t{t[0]} | (uint64_t{t[1]} << 32);
    TsharpFields fields;
    fields.address = (word0 << 8) & 0x3FFFFFFFFF00ull;
    const auto [data, number] =
        RemapTsharpFormats(static_cast<uint32_t>((word0 >> 52) & 0x3F),
                           static_cast<uint32_t>((word0 >> 58) & 0xF));
    fields.data_format = data;
    fields.number_format = number;
    // Tested before the rejections, so a zero address with a rejected format is Null, not Invalid,
    // and CheckTsharp logs nothing for it.
    if (fields.address == 0 || data == 0) {
        fields.kind = TsharpKind::Null;
    } else if (fields.address >= kTsharpAddressLimit || IsRejectedDataFormat(data) ||
               IsRejectedNumberFormat(number)) {
        fields.kind = TsharpKind::Invalid;
    } else {
        fields.kind = TsharpKind::Valid;
    }
    return fields;
}

std::string TsharpRejection(const Tsharp& t, const TsharpFields& fields) {
    // Pitch and width are the raw bit fields, while the formats are the remapped ones: a T# with
    // number format 3 is reported with 5.
    return fmt::format(
        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, num_format={}",
        fields.address, (t[4] >> 13) & 0x3FFF, t[2] & 0x3FFF, fields.data_format,
        fields.number_format);
}

TsharpFields CheckTsharp(const Tsharp& t) {
    const TsharpFields fields = DecodeTsharp(t);
    if (fields.kind == TsharpKind::Invalid) {
        LOG_WARNING("Render.Vulkan", "{}", TsharpRejection(t, fields));
    }
    return fields;
}

uint64_t TsharpImageKey(const Tsharp& t, const TextureViewFlags& flags) {
    constexpr uint64_t kMul = 0xFF51AFD7ED558CCDull;
    // The seed runs from 0 to 7; written and array together give 5. `fourth` is not part of it, so
    // two uses that differ only there share a key, and TextureViewMemo::Find tells them apart by
    // the view key.
    const uint64_t seed = uint64_t{flags.written} + 2 * uint64_t{flags.depth} +
                          4 * uint64_t{flags.array};
    std::array<uint64_t, 4> q;
    std::memcpy(q.data(), t.data(), sizeof(q));
    uint64_t h = seed * 0x9E3779B97F4A7C15ull;
    h = (h ^ q[0]) * kMul;
    for (size_t i = 1; i < 4; ++i) {
        h = (h ^ (h >> 32) ^ q[i]) * kMul;
    }
    // Folds the high half into the low half, because the view memo picks its set from the low 11
    // bits alone.
    return h ^ (h >> 32);
}

uint32_t TextureViewCount(uint32_t bind_kind, const Tsharp& t) {
    if (bind_kind != 1) {
        return 1;
    }
    // Word 3 holds the base level in bits 12 to 15 and the last level in bits 16 to 19: 0x00052000
    // gives base 2 and last 5, so 4 views.
    const int32_t base = static_cast<int32_t>((t[3] >> 12) & 0xF);
    const int32_t last = static_cast<int32_t>((t[3] >> 16) & 0xF);
    return last >= base ? static_cast<uint32_t>(last - base + 1) : 0;
}

bool BuildTextureRequest(const Tsharp& t, const TextureViewFlags& flags,
                         VideoCore::ImageRequest& request) {
    const AmdGpu::ImageResource image{t};
    const VideoCore::TextureUse use{.is_depth = flags.depth,
                                    .is_array = flags.array || flags.fourth,
                                    .is_written = flags.written};
    // Clears what an earlier T# left, so a refusal below leaves a default request and not a stale
    // one.
    request = VideoCore::ImageRequest{};
    // Guest words the description builders would stop on are bound as the null image.
    std::string stop = VideoCore::TextureDescriptorStop(image, use);
    // The view is examined only when the descriptor passed, so the one warning names the first
    // reason found.
    if (stop.empty()) {
        stop = VideoCore::TextureViewStop(image, use);
    }
    if (!stop.empty()) {
        LOG_WARNING("Render.Vulkan", "T# at {:#x} bound as the null image: {}",
                    image.base_address(), stop);
        return false;
    }
    request.info = VideoCore::ImageInfo(image, use);
    request.view = VideoCore::ImageViewInfo(image, use);
    request.view.writable = flags.written;
    request.kind =
        flags.written ? VideoCore::ImageBindKind::Storage : VideoCore::ImageBindKind::Texture;
    // Both descriptions are filled by now, but the result can still be false, so callers must go
    // by the return value and not by whether the request has content.
    return request.info.IsUsable();
}

// ---- Texture-view memo.

TextureViewMemo::TextureViewMemo()
    : sets(std::make_unique<std::array<std::array<TextureViewEntry, kWays>, kSets>>()),
      overflow(std::make_unique<std::array<TextureViewEntry, kOverflow>>()) {}

TextureViewMemo::~TextureViewMemo() = default;

void TextureViewMemo::BeginPass() {
    // A claim is the number of the pass that made it, so raising the number releases every claim
    // without walking the table. Before the first call the pass and the fresh claims are both 0,
    // which makes untouched ways look claimed.
    ++pass;
    overflow_used = 0;
}

bool TextureViewMemo::IsOverflow(const TextureViewEntry* entry) const {
    return entry >= overflow->data() && entry < overflow->data() + kOverflow;
}

TextureViewEntry* TextureViewMemo::Find(const Tsharp& t, const TextureViewFlags& flags,
                                        uint64_t image_key, uint64_t disabled_mask) {
    // Looks in the two ways of the key's set, then picks an entry to rebuild: the less recently
    // used way, the other way, or one from the overflow pool. The pool is not searched, so a T#
    // that landed there is built again on its next Find. Find claims nothing itself: until the
    // caller claims the entry, a later Find in the same pass may overwrite it.
    const uint32_t view_key = TextureViewKey(flags);
    // With the disable bit set the search is skipped and the entry is rebuilt every time, but
    // claimed ways are still left alone.
    const bool reuse = (disabled_mask & kDisableBit) == 0;
    auto& ways = (*sets)[image_key & (kSets - 1)];
    const auto holds = [&](const TextureViewEntry& e) {
        return e.view_key == view_key && e.tsharp == t;
    };
    TextureViewEntry* entry = nullptr;
    if (reuse) {
        for (TextureViewEntry& way : ways) {
            // A match is returned even when it is already claimed, since sharing it changes
            // nothing in it.
            if (holds(way)) {
                entry = &way;
                break;
            }
        }
    }
    if (entry == nullptr) {
        // Equal stamps, as in a fresh set, choose way 0.
        const uint32_t older = ways[1].lru < ways[0].lru ? 1 : 0;
        if (!IsClaimed(ways[older])) {
            entry = &ways[older];
        } else if (!IsClaimed(ways[older ^ 1])) {
            entry = &ways[older ^ 1];
        } else if (overflow_used < kOverflow) {
            entry = &(*overflow)[overflow_used++];
            // A pool entry from an earlier pass holds nothing this pass may reuse.
            entry->view_key = kNoImageId;
        } else {
            return nullptr;
        }
    }
    entry->lru = ++stamp;
    // True only for a way matched above; an entry picked for replacement holds something else and
    // goes on to be rebuilt.
    if (reuse && holds(*entry)) {
        return entry;
    }
    entry->tsharp = t;
    entry->view_key = view_key;
    // An unusable T# is remembered too, so its warning is not logged again while the entry stays.
    entry->usable = BuildTextureRequest(t, flags, entry->request);
    // The image and views remembered for the previous T# must not be taken for this one's; the
    // generation ~0 marks that no image is known.
    entry->remembered_generation = ~uint64_t{0};
    entry->remembered_image = kNoImageId;
    entry->view_cache = VideoCore::BindingViewCache{};
    return entry;
}

// ---- Texture-set memo.

void TextureSetMemo::Slot::HoldSamplers(uint32_t n) {
    // The count decides which arrays SamplerUses and Samplers return, and they switch as a whole:
    // 4 samplers lie in the slot, 5 lie all in `wide`. Fill the arrays after this call, as
    // crossing that limit does not move their contents. `n` may be at most kMaxSamplers, the size
    // of the wide arrays.
    if (n > kInlineSamplers && !wide) {
        wide = std::make_unique<Wide>();
    }
    sampler_count = n;
}

TextureSetMemo::TextureSetMemo()
    : index(std::make_unique<Bucket[]>(kBuckets)), pool(std::make_unique<Slot[]>(kSlots)),
      next_victim(std::make_unique<uint8_t[]>(kBuckets)) {
    // Handed out from the front of the pool: the sets in use lie together.
    free_slots.reserve(kSlots);
    // Pushed from 2047 down to 0, because Claim pops from the back and so hands out slot 0 first.
    for (uint32_t i = kSlots; i-- > 0;) {
        free_slots.push_back(i);
    }
}

TextureSetMemo::~TextureSetMemo() = default;

uint64_t TextureSetMemo::Key(const void* stage, std::span<const uint64_t> image_keys) {
    const auto seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stage));
    // The lowest bit is forced on so that no key equals the 0 of an unlinked slot. BucketOf shifts
    // that constant bit away, as it would otherwise halve the buckets in use.
    return XXH3_64bits_withSeed(image_keys.data(), image_keys.size_bytes(), seed) | 1;
}

void TextureSetMemo::Unlink(Slot& slot) {
    if (slot.position != kNoPosition) {
        // A position of 19 means bucket 2, way 3. A zero tag is what marks the way as empty.
        index[slot.position / kWays].tags[slot.position % kWays] = 0;
        slot.position = kNoPosition;
    }
    // Clears the slot so that no lookup can hit it. It does not go on the free list here: Claim
    // reuses it at once, and Drop returns it itself.
    slot.key = 0;
    slot.count = 0;
    slot.generation = ~uint64_t{0};
    slot.next = {};
}

TextureSetMemo::Slot& TextureSetMemo::Claim(uint64_t key) {
    // Prefers an empty way with a free slot. A full bucket has to give up one of its own sets even
    // while slots are free elsewhere, and the clock runs only when the bucket has room but the
    // pool has none.
    const uint32_t b = BucketOf(key);
    Bucket& bucket = index[b];
    uint32_t way = kWays;
    for (uint32_t w = 0; w < kWays; ++w) {
        if (bucket.tags[w] == 0) {
            way = w;
            break;
        }
    }
    Slot* slot = nullptr;
    if (way == kWays) {
        // A full bucket gives up one of its sets, and that set's slot.
        way = next_victim[b]++ % kWays;
        // The rotating victim count is one byte; its wrap from 255 to 0 keeps the order even,
        // because 256 is a multiple of 8.
        slot = &pool[bucket.slots[way]];
        Unlink(*slot);
    } else if (!free_slots.empty()) {
        slot = &pool[free_slots.back()];
        free_slots.pop_back();
    } else {
        // Second chance: sets hit since the hand last passed are kept.
        for (;;) {
            // The loop ends: each slot passed over loses its mark, so after one full round at the
            // latest the hand meets an unmarked one.
            Slot& candidate = pool[clock_hand];
            clock_hand = (clock_hand + 1) % kSlots;
            if (!candidate.referenced) {
                slot = &candidate;
                break;
            }
            candidate.referenced = false;
        }
        // The victim usually belongs to another bucket, whose tag has to be cleared before the
        // slot takes a new key.
        Unlink(*slot);
    }
    // The link goes both ways: the bucket names the slot, and the slot's position lets Unlink find
    // the tag again. Changing one without the other would leave a tag pointing at a foreign set.
    bucket.tags[way] = TagOf(key);
    bucket.slots[way] = static_cast<uint32_t>(slot - pool.get());
    slot->position = b * kWays + way;
    slot->key = key;
    return *slot;
}

void TextureSetMemo::Prefetch(const void* stage, std::span<const uint64_t> image_keys) const {
    // Skips the sizes that Find refuses, for which there is no index line to read.
    if (!image_keys.empty() && image_keys.size() <= kMaxImages) {
        __builtin_prefetch(&index[BucketOf(KeyOf(stage, image_keys))]);
    }
}

TextureSetMemo::Lookup TextureSetMemo::Find(const StageFacts& facts,
                                            std::span<const uint64_t> image_keys,
                                            uint64_t generation) {
    // Refused before anything is looked up, so these stages show up neither in the slots nor in
    // the counters.
    if (facts.image_count < 1 || facts.image_count > kMaxImages ||
        facts.disabled || !facts.plain_images || image_keys.size() != facts.image_count) {
        return {};
    }
    const uint64_t key = KeyOf(facts.stage, image_keys);
    const Bucket& bucket = index[BucketOf(key)];
    const uint32_t tag = TagOf(key);
    Slot* found = nullptr;
    for (uint32_t w = 0; w < kWays; ++w) {
        // A tag names a slot only: another key may share it.
        if (bucket.tags[w] == tag && pool[bucket.slots[w]].key == key) {
            found = &pool[bucket.slots[w]];
            break;
        }
    }
    if (found != nullptr) {
        Slot& slot = *found;
        // An equal 64-bit key is no proof, so the stage and each image key are compared as well.
        // An unfinished slot has count 0 or generation ~0 and fails here. key_count is tested
        // before ImageKeys, which uses it to choose the array.
        if (slot.generation == generation && slot.stage == facts.stage &&
            slot.count == facts.image_count && slot.key_count == facts.image_count &&
            std::equal(image_keys.begin(), image_keys.end(), slot.ImageKeys())) {
            slot.referenced = true;
            return {Answer::Hit, &slot};
        }
    }
    // Each miss gets exactly one reason. A slot found but left unfinished has generation ~0, so it
    // normally counts under generation.
    ++counters.misses;
    if (found == nullptr) {
        ++counters.other_key;
    } else if (found->generation != generation) {
        ++counters.generation;
    } else {
        ++counters.other;
    }
    // A known key is refilled in its own slot. Claim may instead take a slot that an earlier
    // lookup returned, so a slot pointer should not be relied on after a later miss.
    Slot& slot = found != nullptr ? *found : Claim(key);
    slot.stage = facts.stage;
    slot.count = 0;
    // Until Store sets the count and generation, the slot stays in the index but cannot be hit.
    slot.generation = ~uint64_t{0};
    slot.samplers_known = false;
    slot.touch_tick = ~uint64_t{0};
    slot.layout_serial = kNoLayoutSerial;
    slot.referenced = true;
    // Set before ImageKeys is called, since it selects the array: with 5 images all five keys go
    // to `wide`, which therefore has to exist first.
    slot.key_count = facts.image_count;
    if (slot.key_count > kInlineImages && !slot.wide) {
        slot.wide = std::make_unique<Wide>();
    }
    std::copy(image_keys.begin(), image_keys.end(), slot.ImageKeys());
    return {Answer::Miss, &slot};
}

void TextureSetMemo::FailImageCheck(Slot& slot) {
    // Find answered Hit and counted nothing, so the miss is counted here. The slot keeps its keys
    // and its place in the index, which lets Store complete it without a new Find.
    ++counters.misses;
    ++counters.image_check;
    slot.generation = ~uint64_t{0};
}

void TextureSetMemo::Store(Slot& slot, uint64_t generation, std::span<const Record> records) {
    // Records and image keys pair up one to one; a bind that yielded another number cannot be
    // replayed, so the slot is given up.
    if (records.size() != slot.key_count) {
        Drop(slot);
        return;
    }
    slot.generation = generation;
    // Has to precede Records(), whose span is `count` long; with the old 0 the copy would write
    // past its end.
    slot.count = static_cast<uint32_t>(records.size());
    slot.layout_serial = kNoLayoutSerial;
    // Makes the hints other slots hold for this one stale, as its images may have changed.
    ++slot.stores;
    std::copy(records.begin(), records.end(), slot.Records().begin());
}

void TextureSetMemo::Drop(Slot& slot) {
    // A slot without a position was already unlinked; pushing it again would put it on the free
    // list twice and hand it to two keys.
    if (slot.position == kNoPosition) {
        return;
    }
    Unlink(slot);
    free_slots.push_back(static_cast<uint32_t>(&slot - pool.get()));
}

void TextureSetMemo::Follow(Slot& slot, std::span<const void* const> images,
                            std::span<const void* const> backings) {
    const auto at = static_cast<uint32_t>(&slot - pool.get());
    // Binding the same slot twice in a row keeps its recorded successor instead of naming itself,
    // and a dropped slot is not recorded as one.
    if (last_bound != kNoPosition && last_bound != at && slot.position != kNoPosition) {
        Ahead& ahead = pool[last_bound].next;
        ahead.slot = at;
        ahead.bucket = slot.position / kWays;
        ahead.stores = slot.stores;
        // Takes the shortest of the two lists and kAheadImages: 3 images with 3 backings give 2
        // hints, 1 with 1 gives 1.
        ahead.image_count = static_cast<uint32_t>(std::min<size_t>(
            {images.size(), backings.size(), size_t{kAheadImages}}));
        std::copy_n(images.begin(), ahead.image_count, ahead.images.begin());
        std::copy_n(backings.begin(), ahead.image_count, ahead.backings.begin());
    }
    last_bound = at;
}

bool TextureSetMemo::FollowAgain(const Slot& slot) {
    const auto at = static_cast<uint32_t>(&slot - pool.get());
    // The order of the tests matters: `last_bound` may index the pool only after kNoPosition is
    // ruled out. A differing store count means the hints describe older contents, so the caller
    // has to call Follow.
    if (last_bound != at &&
        (last_bound == kNoPosition || pool[last_bound].next.slot != at ||
         pool[last_bound].next.stores != slot.stores)) {
        return false;
    }
    last_bound = at;
    return true;
}

const TextureSetMemo::Ahead& TextureSetMemo::LoadAhead(const Slot& slot) const {
    const Ahead& ahead = slot.next;
    // The successor may have been replaced since; that costs only useless loads, because nothing
    // here is read or trusted. Without a successor the returned hints have image_count 0.
    if (ahead.slot != kNoPosition) {
        __builtin_prefetch(&index[ahead.bucket]);
        const auto* lines = reinterpret_cast<const char*>(&pool[ahead.slot]);
        for (size_t offset = 0; offset < sizeof(Slot); offset += 64) {
            __builtin_prefetch(lines + offset);
        }
    }
    return ahead;
}

std::string TextureSetMemo::StatsText() const {
    // The four reasons add up to the misses. Refused stages appear in no number, so hits plus
    // misses can be less than the stages bound.
    return fmt::format("Texture set memo: hits={} misses={} (key={}, generation={}, image={}, "
                       "other={})",
                       counters.hits, counters.misses, counters.other_key, counters.generation,
                       counters.image_check, counters.other);
}

// ---- Layouts.

ImageTransition TextureTransition(uint32_t bind_state, bool depth_format, bool written,
                                  bool feedback_loop_supported) {
    constexpr uint64_t kAllGraphics = 0x8000;
    constexpr uint64_t kAllCommands = 0x10000;
    constexpr uint64_t kShaderRead = 0x20;
    constexpr uint64_t kShaderReadWrite = 0x60;
    // The cases below go from special to general, and the first match wins. Depth formats skip the
    // first two, whatever their binding bits.
    const bool target = bind_state & VideoCore::Target;
    const bool force_general = bind_state & VideoCore::ForceGeneral;
    // A colour image sampled while it is also a render target. This has to come before the next
    // case, which would also match and choose the general layout.
    if (!depth_format && target && feedback_loop_supported) {
        return {vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT, kAllGraphics, kShaderRead,
                true};
    }
    // Also reached through MarkTextureBound: an image bound twice in a draw, the second time
    // written, carries ForceGeneral and moves as a whole, so that all its bindings agree on one
    // layout.
    if (!depth_format && (target || force_general)) {
        return {vk::ImageLayout::eGeneral, kAllCommands, kShaderReadWrite, true};
    }
    // Here the image has no conflicting colour use, so whole_image stays false.
    if (written) {
        return {vk::ImageLayout::eGeneral, kAllCommands, kShaderReadWrite, false};
    }
    return {depth_format ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                         : vk::ImageLayout::eShaderReadOnlyOptimal,
            kAllCommands, kShaderRead, false};
}

vk::ImageLayout DepthTargetLayout(bool has_stencil, bool stencil_enabled, bool depth_written) {
    // Without a stencil aspect `stencil_enabled` is ignored, and the depth-only layouts apply.
    if (!has_stencil) {
        return depth_written ? vk::ImageLayout::eDepthAttachmentOptimal
                             : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    if (depth_written) {
        return vk::ImageLayout::eDepthStencilAttachmentOptimal;
    }
    // Depth is only read here. With stencil enabled the stencil part stays an attachment that can
    // be written; otherwise both parts are read-only.
    return stencil_enabled ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                           : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
}

void MarkTextureBound(uint32_t& bind_state, bool written) {
    // Tested before the Bound bit is set below; the other way round, a first written binding would
    // already count as a second one.
    if ((bind_state & VideoCore::Bound) && written) {
        bind_state |= VideoCore::ForceGeneral;
    }
    bind_state |= VideoCore::Bound;
}

void ReportBindingOverflow(const char* list, uint32_t capacity) {
    // Only logs; leaving out the draw is up to the caller.
    LOG_ERROR("Render.Vulkan", "Draw dropped: it needs more than {} {}", capacity, list);
}

} // namespace Vulkan
