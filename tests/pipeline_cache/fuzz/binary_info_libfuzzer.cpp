// Coverage-guided fuzz target for the binary-information reader: random code words whose
// mapping ends exactly where the input ends (a heap buffer of that size, so AddressSanitizer
// sees any read past it), with the program starting at an offset the input chooses. A scan that
// would find no tag stops the process by design, so only inputs with a reachable record go
// through the full search.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"

namespace {
uint64_t g_begin = 0;
uint64_t g_end = 0;
uint64_t g_generation = 0; // even; moves on with every input's new mapping
} // namespace

// The runtime's mapping generation: every input is a mapping of its own.
uint64_t memory_generation() {
    return g_generation;
}

// The runtime's guest-memory question, answered for the one mapping of this input.
uint64_t clamp_to_mapped(uint64_t address, uint64_t size) {
    if (address < g_begin || address >= g_end) {
        return 0;
    }
    return size < g_end - address ? size : g_end - address;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 + 4) {
        return 0;
    }
    const size_t words = (size - 2) / 4;
    std::vector<uint32_t> mapping(words);
    std::memcpy(mapping.data(), data + 2, words * 4);
    const size_t start = (data[0] | size_t{data[1]} << 8) % words;
    g_begin = reinterpret_cast<uint64_t>(mapping.data());
    g_end = g_begin + words * 4;
    g_generation += 2;
    const std::span<const uint32_t> readable(mapping.data() + start, words - start);
    const std::optional<uint32_t> at = Vulkan::LocateBinaryInfo(readable);
    if (!at) {
        return 0;
    }
    if (*at + 6ull > readable.size()) {
        __builtin_trap(); // a record must lie whole inside the readable words
    }
    const std::optional<Vulkan::BinaryInfo> found =
        Vulkan::SearchBinaryInfo(g_begin + start * 4);
    if (found && found->length_words > readable.size()) {
        __builtin_trap(); // an accepted code range must be mapped
    }
    // The memo's second answer is checked where the first was found: the same, read in bounds.
    static Vulkan::BinaryInfoMemo memo;
    for (int round = 0; round < 2; ++round) {
        const std::optional<Vulkan::BinaryInfo> memoised = memo.Find(g_begin + start * 4);
        if (memoised.has_value() != found.has_value() ||
            (found && (memoised->hash != found->hash ||
                       memoised->length_words != found->length_words))) {
            __builtin_trap();
        }
    }
    return 0;
}
