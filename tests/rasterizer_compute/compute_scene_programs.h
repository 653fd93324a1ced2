#pragma once
// What the compute scene tests share: their assembled programs, the V# they hand a program for
// a run of u32 words, and the resources word those programs are built for.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace DrawScenes {

// The words of programs/<name>.s as assembled at build time.
inline std::vector<uint32_t> ComputeProgramWords(const char* name) {
    std::ifstream file(std::filesystem::path(COMPUTE_SCENE_PROGRAM_DIR) /
                           (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A V# of `records` u32 elements at `address`.
inline std::array<uint32_t, 4> WordSharp(uint64_t address, uint32_t records) {
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32) | 4u << 16,
            records, 4 | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 12 | 4u << 15};
}

// 8 VGPRs, 32 SGPRs, the float mode the toolchain writes.
inline constexpr uint32_t kComputeRsrc1 = 0x000C00C1;

} // namespace DrawScenes
