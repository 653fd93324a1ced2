#pragma once
// Runs of registers that a memo keeps and compares with the register file. A draw that repeats
// its state reads every run, so they are compared whole, without a branch or a call per run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace AmdGpu {

struct RegisterRun {
    uint16_t first;
    uint16_t count;
};

template <size_t N>
constexpr uint32_t RegisterRunWords(const std::array<RegisterRun, N>& runs) {
    uint32_t words = 0;
    for (const RegisterRun& run : runs) {
        words += run.count;
    }
    return words;
}

// True when the registers of every run equal the kept words, laid out run after run.
template <size_t N>
inline bool SameRegisterRuns(const std::array<RegisterRun, N>& runs, const uint32_t* registers,
                             const uint32_t* kept) {
    uint32_t differ = 0;
#pragma GCC unroll 32
    for (const RegisterRun& run : runs) {
        const uint32_t* now = registers + run.first;
        for (uint32_t i = 0; i < run.count; ++i) {
            differ |= now[i] ^ kept[i];
        }
        kept += run.count;
    }
    return differ == 0;
}

template <size_t N>
inline void KeepRegisterRuns(const std::array<RegisterRun, N>& runs, const uint32_t* registers,
                             uint32_t* kept) {
    for (const RegisterRun& run : runs) {
        std::memcpy(kept, registers + run.first, run.count * sizeof(uint32_t));
        kept += run.count;
    }
}

} // namespace AmdGpu
