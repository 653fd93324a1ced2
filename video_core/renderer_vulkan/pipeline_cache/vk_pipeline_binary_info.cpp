#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"

#include <algorithm>
#include <cstring>

#include "common/gpu_log.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_memory_lock.h"

namespace Vulkan {

namespace {

constexpr char kBinaryInfoTag[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
constexpr uint32_t kTagWord = uint32_t{'O'} | uint32_t{'r'} << 8 | uint32_t{'b'} << 16 |
                              uint32_t{'S'} << 24;

// A record starts at word `at` and fits in the readable words.
bool RecordAt(std::span<const uint32_t> readable, uint64_t at) {
    if (at > readable.size() || readable.size() - at < kBinaryInfoBytes / 4) {
        return false;
    }
    return std::memcmp(readable.data() + at, kBinaryInfoTag, sizeof(kBinaryInfoTag)) == 0;
}

} // namespace

std::optional<uint32_t> LocateBinaryInfo(std::span<const uint32_t> readable) {
    if (readable.size() >= 2 && readable[0] == kBinaryInfoLeadWord) {
        const uint64_t at = 2 + 2 * uint64_t{readable[1]};
        if (RecordAt(readable, at)) {
            return static_cast<uint32_t>(at);
        }
    }
    // Words that do not start the tag are passed over without a byte compare.
    const auto end = readable.begin() + std::min<size_t>(readable.size(), kBinaryInfoScanWords);
    for (auto it = std::find(readable.begin(), end, kTagWord); it != end;
         it = std::find(it + 1, end, kTagWord)) {
        const auto at = static_cast<uint64_t>(it - readable.begin());
        if (RecordAt(readable, at)) {
            return static_cast<uint32_t>(at);
        }
    }
    return std::nullopt;
}

namespace {

// The search, with the word offset where the record was found.
std::optional<BinaryInfo> SearchBinaryInfoAt(uint64_t code_address, uint32_t& record_at) {
    if (code_address == 0) {
        return std::nullopt;
    }
    // The scan reads up to 64 KiB; a record found at its last word still needs its 24 bytes.
    const uint64_t window = uint64_t{kBinaryInfoScanWords} * 4 + kBinaryInfoBytes;
    const uint64_t mapped = clamp_to_mapped(code_address, window) / 4;
    if (mapped == 0) {
        LOG_ERROR("Render.Vulkan", "shader program at {:#x} is not in mapped guest memory",
                  code_address);
        return std::nullopt;
    }
    const auto* code = reinterpret_cast<const uint32_t*>(code_address);
    const std::optional<uint32_t> found = LocateBinaryInfo(std::span(code, mapped));
    if (!found) {
        LOG_ERROR("Render.Vulkan", "Shader binary info not found. (program at {:#x})",
                  code_address);
        return std::nullopt;
    }
    const uint32_t at = *found;
    record_at = at;
    BinaryInfo binary;
    binary.length_words = code[at + 2] >> 10;
    std::memcpy(&binary.hash, code + at + 4, sizeof(binary.hash));
    const uint64_t code_bytes = uint64_t{binary.length_words} * 4;
    if (clamp_to_mapped(code_address, code_bytes) < code_bytes) {
        LOG_ERROR("Render.Vulkan",
                  "shader program {:#x} at {:#x}: its {} code words run past mapped guest memory",
                  binary.hash, code_address, binary.length_words);
        return std::nullopt;
    }
    return binary;
}

} // namespace

std::optional<BinaryInfo> SearchBinaryInfo(uint64_t code_address) {
    uint32_t at = 0;
    return SearchBinaryInfoAt(code_address, at);
}

bool BinaryInfoMemo::StillHolds(const Entry& entry) const {
    const auto* code = reinterpret_cast<const uint32_t*>(entry.address);
    if (entry.by_lead) {
        if (code[0] != entry.lead[0] || code[1] != entry.lead[1]) {
            return false;
        }
    } else {
        // The lead word would be looked at first; an earlier tag word might start a record.
        if (code[0] == kBinaryInfoLeadWord || std::find(code, code + entry.at, kTagWord) !=
                                                  code + entry.at) {
            return false;
        }
    }
    return std::equal(entry.record.begin(), entry.record.end(), code + entry.at);
}

std::optional<BinaryInfo> BinaryInfoMemo::Find(uint64_t code_address) {
    uint32_t slot = kNoSlot;
    return FindAt(code_address, slot);
}

std::optional<BinaryInfo> BinaryInfoMemo::FindAt(uint64_t code_address, uint32_t& slot) {
    const uint64_t generation = memory_generation();
    // A program has at most one entry in its set: the kept one, if it is still the program's,
    // is the one the set search would find.
    if (slot < entries.size()) {
        Entry& kept = entries[slot];
        if (code_address != 0 && kept.address == code_address &&
            kept.generation == generation && StillHolds(kept)) {
            ++hits;
            kept.used = ++tick;
            return kept.info;
        }
    }
    Entry* const set = &entries[SetOf(code_address) * kWays];
    // A program keeps one entry: a stale one is where it is searched into again.
    Entry* entry = nullptr;
    for (uint32_t way = 0; way < kWays; ++way) {
        if (set[way].address == code_address) {
            entry = &set[way];
            break;
        }
    }
    // The search read these words: while the mapping is the same they are still readable.
    if (entry) {
        slot = static_cast<uint32_t>(entry - entries.data());
    }
    if (code_address != 0 && entry && entry->generation == generation && StillHolds(*entry)) {
        ++hits;
        entry->used = ++tick;
        return entry->info;
    }
    if (!entry) {
        entry = set;
        for (uint32_t way = 1; way < kWays; ++way) {
            if (set[way].used < entry->used) {
                entry = &set[way];
            }
        }
        slot = static_cast<uint32_t>(entry - entries.data());
    }
    uint32_t at = 0;
    const std::optional<BinaryInfo> found = SearchBinaryInfoAt(code_address, at);
    entry->generation = 1;
    // Only what a search found with the mapping held still is kept.
    if (!found || generation % 2 != 0 || memory_generation() != generation) {
        return found;
    }
    const auto* code = reinterpret_cast<const uint32_t*>(code_address);
    entry->address = code_address;
    entry->used = ++tick;
    entry->at = at;
    entry->by_lead = code[0] == kBinaryInfoLeadWord && at == 2 + 2 * uint64_t{code[1]};
    entry->lead = {code[0], code[1]};
    std::copy_n(code + at, entry->record.size(), entry->record.begin());
    entry->info = *found;
    entry->generation = generation;
    return found;
}

} // namespace Vulkan
