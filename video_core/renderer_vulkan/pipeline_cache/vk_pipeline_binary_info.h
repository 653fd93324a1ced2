#pragma once
// The binary-information record behind a program's code in guest memory: where it is and what
// it says (code length and program hash).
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

} // namespace Vulkan
