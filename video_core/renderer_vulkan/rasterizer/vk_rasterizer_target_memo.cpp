/*
 * Remembers the results of target searches and the last stored pass state, so that repeated draws
 * can skip the work. RenderTargetMemo::Lookup tries the slot's last key, then the one table entry
 * its hash selects, and searches the cache only when both fail. Each record carries the cache
 * generation it was made under, so a new generation retires old records without a sweep.
 * RenderStateMemo is separate: Find and FindHitRepeat test the stored state against the open pass,
 * and after a miss the memo stays invalid until Store fills it again.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"

#include <algorithm>

#include <fmt/format.h>

#include "video_core/amdgpu/pm4.h"

namespace Vulkan {

namespace {

constexpr uint32_t kMemoDbDepthView = 0xA002;
constexpr uint32_t kMemoDbHtileDataBase = 0xA005;
constexpr uint32_t kMemoDbDepthControl = 0xA200;
// Also the distance between colour blocks: slot 2 starts 30 registers after slot 0.
constexpr uint32_t kMemoColorBlockWords = 15;
constexpr uint32_t kMemoDepthBlockWords = 8; // DB_Z_INFO .. DB_DEPTH_SLICE
constexpr uint64_t kMemoHashBasis = 0xCBF29CE484222325ULL;
constexpr uint64_t kMemoHashPrime = 0x100000001B3ULL;

} // namespace

TargetMemoKey ColorTargetMemoKey(const AmdGpu::Liverpool::Regs& regs, uint32_t slot) {
    TargetMemoKey key;
    // The leading 1 or 2 keeps a colour key from ever equalling a depth key, as both kinds share
    // the table. The slot number is left out, so two slots with equal registers and hints can
    // share an entry.
    key.words[0] = 1;
    const uint32_t base = AmdGpu::Reg::CB_COLOR0_BASE + kMemoColorBlockWords * slot;
    for (uint32_t i = 0; i < kMemoColorBlockWords; ++i) {
        key.words[1 + i] = regs[base + i];
    }
    key.words[16] = regs.color_hints[slot];
    key.length = 68;
    return key;
}

TargetMemoKey DepthTargetMemoKey(const AmdGpu::Liverpool::Regs& regs) {
    TargetMemoKey key;
    key.words[0] = 2;
    for (uint32_t i = 0; i < kMemoDepthBlockWords; ++i) {
        key.words[1 + i] = regs[AmdGpu::Reg::DB_Z_INFO + i];
    }
    key.words[9] = regs[kMemoDbDepthView];
    key.words[10] = regs[kMemoDbDepthControl];
    const uint64_t htile = uint64_t{regs[kMemoDbHtileDataBase]} << 8;
    key.words[11] = static_cast<uint32_t>(htile);
    key.words[12] = static_cast<uint32_t>(htile >> 32);
    key.words[13] = regs.depth_hint;
    // One tag, eight block registers, view, control, two address halves and the hint make 14
    // words, or 56 bytes. A new word must be counted here, or the hash will not cover it.
    key.length = 56;
    return key;
}

uint32_t TargetMemoIndex(const TargetMemoKey& key) {
    // Whole 64-bit words: a colour key's last word carries four zero bytes.
    const uint32_t count = (key.length + 7) / 8;
    const auto word = [&](uint32_t i) {
        return uint64_t{key.words[2 * i]} | (uint64_t{key.words[2 * i + 1]} << 32);
    };
    uint64_t h = (word(0) ^ kMemoHashBasis) * kMemoHashPrime;
    for (uint32_t i = 1; i < count; ++i) {
        // Multiplication carries bits only upwards, so the shifted xor brings high bits back down.
        // The index is taken modulo 64 and depends on the low six bits alone.
        h = (h ^ (h >> 29) ^ word(i)) * kMemoHashPrime;
    }
    return static_cast<uint32_t>((h ^ (h >> 29)) % RenderTargetMemo::Entries);
}

uint32_t RenderTargetMemo::Lookup(uint32_t slot, const TargetMemoKey& key,
                                  VideoCore::ImageRequest& request,
                                  const std::function<void(VideoCore::ImageRequest&)>& build,
                                  TargetMemoOps& ops, bool bypass) {
    // Neither memo level is read or written here.
    if (bypass) {
        ++counters.searches;
        build(request);
        return ops.FindImage(request);
    }
    const uint64_t generation = ops.Generation();
    LastKey& record = last[slot];
    if (record.generation == generation && record.key == key) {
        ++counters.last_key_hits;
        ops.MarkUsed(record.image_id);
        return record.image_id;
    }
    // Each key has a single possible entry; keys that collide replace one another, and the full
    // key comparison below keeps a collision from returning the wrong image.
    Entry& entry = entries[TargetMemoIndex(key)];
    uint32_t id;
    if (entry.generation == generation && entry.key == key) {
        ++counters.memo_hits;
        // The slot may have described another target until now, so the stored description has to
        // be copied along with the id.
        request = entry.request;
        id = entry.image_id;
        ops.MarkUsed(id);
    } else {
        ++counters.searches;
        build(request);
        id = ops.FindImage(request);
        if (ops.Generation() != generation) {
            // The search replaced images: what it found may not hold for the next draw.
            record.generation = InvalidGeneration;
            return id;
        }
        entry.key = key;
        entry.generation = generation;
        entry.image_id = id;
        entry.request = request;
    }
    // Reached from a table hit as well as a search, so the next lookup of this slot with the same
    // key stops at the first level.
    record.key = key;
    record.generation = generation;
    record.image_id = id;
    return id;
}

void RenderTargetMemo::InvalidateSlot(uint32_t slot) {
    last[slot].generation = InvalidGeneration;
    // The repeat holds this slot's id too and would otherwise still hand it out.
    ForgetRepeat();
}

bool RenderStateClears(const RenderState& state) {
    for (uint32_t i = 0; i < state.num_color_attachments && i < state.color_attachments.size();
         ++i) {
        if (state.color_attachments[i].clear == 1) {
            return true;
        }
    }
    return state.depth_clear || state.stencil_clear;
}

// A bypass drops the memo without counting a miss. A hit needs an open pass, which is tested for
// null before SamePass reads it, and both low bits of `db_render_control` at 0: a value of 2
// misses, 4 does not.
const RenderState* RenderStateMemo::Find(const RenderTargetKey& wanted,
                                         const RenderStateMemoCheck& check) {
    if (check.bypass) {
        valid = false;
        return nullptr;
    }
    // The kept key itself, handed back while its inputs held, needs no comparison.
    const bool hit = valid && check.current != nullptr && (check.db_render_control & 3) == 0 &&
                     (&wanted == &key || RenderTargetKeyEqual(wanted, key)) &&
                     check.images_clean && SamePass(check);
    if (hit) {
        ++hits;
        return &state;
    }
    ++misses;
    valid = false;
    confirmed = false;
    repeat_valid = false;
    return nullptr;
}

void RenderStateMemo::NoteHitRepeat(uint64_t pass_serial, std::span<const uint32_t> ids) {
    // With more than nine ids the repeat is switched off, not cut short, since a partial list
    // could match the wrong draw.
    repeat_valid = valid && ids.size() <= repeat_ids.size();
    if (!repeat_valid) {
        return;
    }
    repeat_pass = pass_serial;
    repeat_count = static_cast<uint32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), repeat_ids.begin());
}

const RenderState* RenderStateMemo::FindHitRepeat(const RenderKeyInputs& inputs,
                                                  const RenderStateMemoCheck& check,
                                                  std::span<const uint32_t> ids) {
    // The ids must agree in number and order: 4, 7 does not match 7, 4. Equal inputs stand in for
    // the key comparison and the pass serial for the state comparison.
    const bool hit = repeat_valid && !check.bypass && HeldKey(inputs) != nullptr &&
                     check.current != nullptr && (check.db_render_control & 3) == 0 &&
                     check.images_clean && check.pass_serial == repeat_pass &&
                     std::equal(ids.begin(), ids.end(), repeat_ids.begin(),
                                repeat_ids.begin() + repeat_count);
    if (!hit) {
        return nullptr;
    }
    ++hits;
    return &state;
}

// Compares the full state once per pass, then relies on the serial. `check.current` must not be
// null.
bool RenderStateMemo::SamePass(const RenderStateMemoCheck& check) {
    if (confirmed && check.pass_serial == confirmed_serial) {
        return true;
    }
    if (*check.current != state) {
        return false;
    }
    confirmed = true;
    confirmed_serial = check.pass_serial;
    return true;
}

void RenderStateMemo::Store(const RenderTargetKey& new_key, const RenderState& new_state,
                            bool feedback_loop, const RenderKeyInputs* inputs) {
    // Returning here stores nothing, so a memo that Find has just invalidated stays invalid.
    if (feedback_loop || RenderStateClears(new_state)) {
        return;
    }
    key = new_key;
    // Without inputs HeldKey returns null, and a hit then needs the key itself to be compared.
    inputs_known = inputs != nullptr;
    if (inputs != nullptr) {
        key_inputs = *inputs;
    }
    state = new_state;
    valid = true;
    // The confirmed serial was checked against the previous state and proves nothing about the new
    // one.
    confirmed = false;
    repeat_valid = false;
}

std::string RenderStateMemoStatsText(uint64_t hits, uint64_t misses,
                                     const TextureSetMemoCounters& sets) {
    return fmt::format("Render state memo: {} hits, {} misses; texture sets: {} hits, {} misses\n"
                       "  texture set misses: other key {}, generation {}, image check {}, "
                       "other {}\n",
                       hits, misses, sets.hits, sets.misses, sets.other_key, sets.generation,
                       sets.image_check, sets.other);
}

} // namespace Vulkan
