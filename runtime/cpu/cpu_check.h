#pragma once
// The host processor check: the game's code runs natively, so the processor must have the
// instruction sets it uses. Required sets missing stop the start; optional ones missing form
// the mask the instruction-set rewrite works from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// Word 0: leaf 1 ECX. Word 1: leaf 7 sub-leaf 0 EBX. Word 2: leaf 0x80000001 ECX.
struct CpuFeatureWords {
    uint32_t word[3] = {};
};

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

using CpuidQuery = std::function<CpuidRegisters(uint32_t leaf, uint32_t subleaf)>;

// Bits of the missing mask, shared with the rewrite table's instruction kinds.
inline constexpr uint32_t kCpuMissingMovbe = 1;
inline constexpr uint32_t kCpuMissingBmi1 = 2;
inline constexpr uint32_t kCpuMissingLzcnt = 4;
inline constexpr uint32_t kCpuMissingF16c = 8;

// Size of the names buffers of the check and its callers.
inline constexpr size_t kCpuNamesSize = 128;

// The three words through `cpuid`; a leaf above the highest one the processor reports is not
// asked and gives 0.
CpuFeatureWords read_cpu_feature_words(const CpuidQuery& cpuid);
// The same on this processor.
CpuFeatureWords probe_cpu_features();

// Each fills `names` with the missing sets of its kind joined by ", " (empty when none;
// silently cut to fit `size`). Required: the count of missing sets. Optional: the missing mask.
int check_required_cpu_sets(const CpuFeatureWords& words, char* names, size_t size);
uint32_t missing_optional_cpu_sets(const CpuFeatureWords& words, char* names, size_t size);

// The names of the optional sets whose bits are in `mask`, joined by ", " in list order.
void cpu_set_names(uint32_t mask, char* names, size_t size);

// The check of a start and of --cpu-features, on `names` of kCpuNamesSize bytes. Skipped
// (true, nothing probed) when DUSKREND_CPU_CHECK is exactly "0". A missing required set
// prints the STOP line and answers false; otherwise the missing mask is stored and `names`
// holds the missing optional sets.
bool check_cpu_features(char* names);
// The check with its inputs given: the DUSKREND_CPU_CHECK value (nullptr when unset), the
// probe, and the stream for the STOP line.
bool check_cpu_features_with(const char* check_env, const std::function<CpuFeatureWords()>& probe,
                             char* names, std::FILE* out);

// The mask of missing optional sets the last check stored; 0 before any check.
uint32_t cpu_missing_mask();
