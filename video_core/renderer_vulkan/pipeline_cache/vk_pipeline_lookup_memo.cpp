/*
 * Answers whether a draw's registers were already looked up, and with which pipeline. A query goes
 * from the cheapest test to the dearest: a register file unwritten since the last match, then a
 * word-by-word comparison with the last entry, then a search of the others by hash. Store and a
 * successful Find both leave `last` on the matching entry and note the register file, which the
 * next query starts from. Both may overwrite the shared `gathered` buffer, so calls on one memo
 * must not overlap.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace Vulkan {

namespace {

// Each kept run's blocks of 32 registers, and where its words start among the kept ones.
struct RunPlace {
    uint16_t first_block;
    uint16_t last_block;
    uint16_t offset;
};

// Offsets are running sums of the counts: the first three runs start at 0, 4 and 8, and the last
// at 103. A run can straddle blocks: 32 registers from 0xA191 (41361) end at 41392, so they lie in
// blocks 1292 and 1293.
constexpr auto kRunPlaces = [] {
    std::array<RunPlace, GraphicsLookupMemo::kRuns.size()> places{};
    uint32_t offset = 0;
    for (size_t i = 0; i < places.size(); ++i) {
        const GraphicsLookupMemo::Run& run = GraphicsLookupMemo::kRuns[i];
        places[i] = {static_cast<uint16_t>(run.first / 32),
                     static_cast<uint16_t>((run.first + run.count - 1) / 32),
                     static_cast<uint16_t>(offset)};
        offset += run.count;
    }
    return places;
}();

// Every hit compares all the kept words: 32 bytes at a time where the processor can. Chosen
// on the first call, not by an ifunc, which would run before a sanitizer's runtime starts.
[[gnu::target("avx2")]] bool SameKeptWordsAvx2(const uint32_t* registers, const uint32_t* kept) {
    return AmdGpu::SameRegisterRuns(GraphicsLookupMemo::kRuns, registers, kept);
}

bool SameKeptWords(const uint32_t* registers, const uint32_t* kept) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return SameKeptWordsAvx2(registers, kept);
    }
    return AmdGpu::SameRegisterRuns(GraphicsLookupMemo::kRuns, registers, kept);
}

} // namespace

// The primitive type lies outside the kept runs and is compared by itself. `valid` comes first
// because `last` is 0 even while the table is empty.
bool GraphicsLookupMemo::Matches(const Entry& entry, const AmdGpu::Liverpool::Regs& regs,
                                 DrawIndirectParams params) {
    return entry.valid && params.base_vertex_reg == entry.indirect.base_vertex_reg &&
           params.base_instance_reg == entry.indirect.base_instance_reg &&
           regs[kPrimitiveType] == entry.primitive_type &&
           SameKeptWords(regs.reg_array.data(), entry.words.data());
}

bool GraphicsLookupMemo::SameRegisters(const AmdGpu::Liverpool::Regs& regs,
                                       DrawIndirectParams params,
                                       const AmdGpu::Liverpool::RegBlockChanges* written) const {
    // Without a list of blocks nothing is known to be unwritten, so everything is compared.
    if (written == nullptr || written->all) {
        return SameRegisters(regs, params);
    }
    const Entry& entry = entries[last];
    if (!entry.valid || params.base_vertex_reg != entry.indirect.base_vertex_reg ||
        params.base_instance_reg != entry.indirect.base_instance_reg ||
        regs[kPrimitiveType] != entry.primitive_type) {
        return false;
    }
    for (size_t i = 0; i < kRuns.size(); ++i) {
        const RunPlace& place = kRunPlaces[i];
        bool touched = false;
        for (uint32_t block = place.first_block; block <= place.last_block; ++block) {
            touched |= written->blocks[block];
        }
        // A written block may hold registers outside this run, or the same values again, so the
        // words decide. An untouched run counts as equal unread, which holds only if `written`
        // covers every write since the match.
        if (touched && !std::equal(regs.reg_array.begin() + kRuns[i].first,
                                   regs.reg_array.begin() + kRuns[i].first + kRuns[i].count,
                                   entry.words.begin() + place.offset)) {
            return false;
        }
    }
    return true;
}

uint64_t GraphicsLookupMemo::Gather(const AmdGpu::Liverpool::Regs& regs) {
    AmdGpu::KeepRegisterRuns(kRuns, regs.reg_array.data(), gathered.data());
    return XXH3_64bits(gathered.data(), sizeof(gathered));
}

const GraphicsLookupMemo::Entry* GraphicsLookupMemo::Find(const AmdGpu::Liverpool::Regs& regs,
                                                          DrawIndirectParams params) {
    if (Unwritten(regs, params) || Matches(entries[last], regs, params)) {
        NoteMatched(regs);
        entries[last].used = ++tick;
        return &entries[last];
    }
    // Only the last one kept, and it differs: nothing to search.
    if (valid_count <= static_cast<uint32_t>(entries[last].valid)) {
        return nullptr;
    }
    const uint64_t hash = Gather(regs);
    const uint32_t primitive_type = regs[kPrimitiveType];
    for (uint32_t i = 0; i < kEntries; ++i) {
        Entry& entry = entries[i];
        // The hash only filters: different words can share one, so the gathered words are compared
        // too. `last` was already compared above.
        if (entry.valid && entry.words_hash == hash && i != last &&
            entry.primitive_type == primitive_type &&
            entry.indirect.base_vertex_reg == params.base_vertex_reg &&
            entry.indirect.base_instance_reg == params.base_instance_reg &&
            std::equal(gathered.begin(), gathered.end(), entry.words.begin())) {
            last = i;
            NoteMatched(regs);
            entry.used = ++tick;
            return &entry;
        }
    }
    return nullptr;
}

void GraphicsLookupMemo::Store(const AmdGpu::Liverpool::Regs& regs, DrawIndirectParams params,
                               GraphicsPipeline* found, const std::array<Stage, kMaxStages>& from,
                               uint32_t count) {
    const uint64_t hash = Gather(regs);
    const uint32_t primitive_type = regs[kPrimitiveType];
    // The same registers again (a program or its facts changed): that entry is replaced, so
    // that no two entries ever answer for one state.
    uint32_t slot = kEntries;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const Entry& entry = entries[i];
        if (entry.valid && entry.words_hash == hash && entry.primitive_type == primitive_type &&
            entry.indirect.base_vertex_reg == params.base_vertex_reg &&
            entry.indirect.base_instance_reg == params.base_instance_reg &&
            std::equal(gathered.begin(), gathered.end(), entry.words.begin())) {
            slot = i;
            break;
        }
    }
    // With no duplicate, the first free slot is taken, else the lowest tick: ticks 7, 3, 5 would
    // give slot 1.
    if (slot == kEntries) {
        slot = 0;
        for (uint32_t i = 0; i < kEntries; ++i) {
            if (!entries[i].valid) {
                slot = i;
                break;
            }
            if (entries[i].used < entries[slot].used) {
                slot = i;
            }
        }
    }
    Entry& entry = entries[slot];
    // Replacing a valid entry leaves the count as it is.
    if (!entry.valid) {
        ++valid_count;
    }
    entry.valid = true;
    entry.pipeline = found;
    entry.stages = from;
    entry.stage_count = count;
    entry.indirect = params;
    entry.primitive_type = primitive_type;
    entry.words_hash = hash;
    entry.words = gathered;
    entry.used = ++tick;
    last = slot;
    NoteMatched(regs);
    // Moves on even when the same slot is refilled, since its pipeline or stages may differ now.
    ++serial;
}

// Only the flags are dropped; old words stay but are not read while `valid` is false.
void GraphicsLookupMemo::Clear() {
    for (Entry& entry : entries) {
        entry.valid = false;
    }
    valid_count = 0;
    matched_file = nullptr;
    ++serial;
}

uint32_t GraphicsLookupMemo::Kept() const {
    return valid_count;
}

} // namespace Vulkan
