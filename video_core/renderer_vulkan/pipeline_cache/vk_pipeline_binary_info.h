#pragma once
// The binary-information record behind a program's code in guest memory: where it is and what
// it says (code length and program hash).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Vulkan {

// What the binary-information record behind a program's code says about it.
struct BinaryInfo {
    uint32_t length_words = 0; // third word, bits 10-31
    uint64_t hash = 0;         // the u64 at byte 16
};

inline constexpr uint32_t kBinaryInfoLeadWord = 0xBEEB03FF;
inline constexpr uint32_t kBinaryInfoScanWords = 16384; // 64 KiB
inline constexpr uint32_t kBinaryInfoBytes = 24;

// The word offset of the record in `readable`, which starts at the program's first word and
// ends where readable memory ends; a record must lie whole inside it. Nothing when neither the
// lead word's offset nor a scan of the first 64 KiB finds the tag.
std::optional<uint32_t> LocateBinaryInfo(std::span<const uint32_t> readable);

// The binary information of the program at a guest address, reading only mapped guest memory.
// Nothing for address 0 (an absent stage), or, with one error line, when the program is not
// mapped or the code range its record gives runs past mapped memory. Stops with "Shader binary
// info not found." when the scan of the mapped words finds no tag.
std::optional<BinaryInfo> SearchBinaryInfo(uint64_t code_address);

// SearchBinaryInfo for the programs a thread met last, by address. A program met again is
// checked where its record was found instead of searched for: the mapping is unchanged, the
// record's words and the lead words are the same, and (for a record the scan found) no tag
// word lies before it. Anything else searches again. One per thread.
class BinaryInfoMemo {
public:
    static constexpr uint32_t kSets = 16;
    static constexpr uint32_t kWays = 4;

    std::optional<BinaryInfo> Find(uint64_t code_address);
    // Find for a caller that keeps where a program's entry was: the entry at `slot` is checked
    // first, without the set search, and `slot` is set to the entry the find used (after a miss
    // that kept nothing it may hold another program, which the address check then refuses).
    // Hits, misses and replacement are those of Find.
    std::optional<BinaryInfo> FindAt(uint64_t code_address, uint32_t& slot);
    static constexpr uint32_t kNoSlot = ~uint32_t{0};
    uint64_t Hits() const { return hits; }
    // Programs start on 256-byte boundaries and are often placed a page or more apart: the set
    // folds the 256-byte, page and 64 KiB indices so that neither layout piles onto one set.
    static constexpr uint32_t SetOf(uint64_t code_address) {
        return static_cast<uint32_t>((code_address >> 8 ^ code_address >> 12 ^
                                      code_address >> 16) %
                                     kSets);
    }

private:
    struct Entry {
        uint64_t address = 0;
        uint64_t generation = 1; // odd: never a live one
        uint64_t used = 0;       // the tick of its last find: the oldest of a set is replaced
        uint32_t at = 0;
        bool by_lead = false;
        std::array<uint32_t, 2> lead{};
        std::array<uint32_t, 6> record{};
        BinaryInfo info;
    };
    bool StillHolds(const Entry& entry) const;
    std::array<Entry, kSets * kWays> entries{};
    uint64_t tick = 0;
    uint64_t hits = 0;
};

} // namespace Vulkan
