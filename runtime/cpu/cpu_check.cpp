/*
 * Decides whether the host processor can run the game's code, from three CPUID words and a
 * constant list of instruction sets. One loop serves both kinds of set: required ones are counted
 * and stop the start, optional ones are combined into a mask. The mask is kept in an atomic that
 * other code reads through cpu_missing_mask once a check has run.
 */
#include "runtime/cpu/cpu_check.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct CpuSet {
    const char* name;
    int word;
    int bit;
    // Doubles as the kind: a required set has no bit, so it can never show up in the mask.
    uint32_t missing_bit;  // 0: required
};

constexpr CpuSet kCpuSets[] = {
#define CPU_INSTRUCTION_SET(name, word, bit, mask) {name, word, bit, mask},
#include "runtime/cpu/cpu_sets.inc"
#undef CPU_INSTRUCTION_SET
};

std::atomic<uint32_t> g_missing_mask{0};

bool has_set(const CpuFeatureWords& words, const CpuSet& set) {
    return ((words.word[set.word] >> set.bit) & 1) != 0;
}

// Appends to a NUL-terminated buffer, dropping what does not fit.
void append_name(char* names, size_t size, const char* name) {
    if (size == 0) {
        return;
    }
    size_t used = std::strlen(names);
    // The separator is written only after earlier text, and used + 1 < size keeps one byte for the
    // NUL. With size 8, "abc" followed by "defgh" gives "abc, de".
    for (const char* part : {used != 0 ? ", " : "", name}) {
        for (; *part != '\0' && used + 1 < size; ++part) {
            names[used++] = *part;
        }
    }
    names[used] = '\0';
}

// Names of the missing sets of one kind; the OR of their mask bits (or their count).
uint32_t missing_sets(const CpuFeatureWords& words, bool required, char* names, size_t size,
                      uint32_t* count) {
    if (size != 0) {
        names[0] = '\0';
    }
    uint32_t mask = 0;
    *count = 0;
    for (const CpuSet& set : kCpuSets) {
        // Skips sets of the other kind and sets the processor has.
        if ((set.missing_bit == 0) != required || has_set(words, set)) {
            continue;
        }
        append_name(names, size, set.name);
        // Adds nothing for required sets, so their caller must use the count.
        mask |= set.missing_bit;
        ++*count;
    }
    return mask;
}

} // namespace

CpuFeatureWords read_cpu_feature_words(const CpuidQuery& cpuid) {
    constexpr uint32_t kExtendedFeatures = 0x80000001;
    CpuFeatureWords words;
    // Leaf 0 reports the highest basic leaf, and 0x80000000 the highest extended one.
    const uint32_t max_basic = cpuid(0, 0).eax;
    if (max_basic >= 1) {
        words.word[0] = cpuid(1, 0).ecx;
    }
    if (max_basic >= 7) {
        words.word[1] = cpuid(7, 0).ebx;
    }
    if (cpuid(0x80000000, 0).eax >= kExtendedFeatures) {
        words.word[2] = cpuid(kExtendedFeatures, 0).ecx;
    }
    return words;
}

int check_required_cpu_sets(const CpuFeatureWords& words, char* names, size_t size) {
    uint32_t count = 0;
    missing_sets(words, true, names, size, &count);
    return static_cast<int>(count);
}

uint32_t missing_optional_cpu_sets(const CpuFeatureWords& words, char* names, size_t size) {
    uint32_t count = 0;
    return missing_sets(words, false, names, size, &count);
}

void cpu_set_names(uint32_t mask, char* names, size_t size) {
    if (size != 0) {
        names[0] = '\0';
    }
    for (const CpuSet& set : kCpuSets) {
        if ((set.missing_bit & mask) != 0) {
            append_name(names, size, set.name);
        }
    }
}

bool check_cpu_features_with(const char* check_env, const std::function<CpuFeatureWords()>& probe,
                             char* names, std::FILE* out) {
    names[0] = '\0';
    // Cleared before the early returns, so a skipped or failed check does not leave the mask of an
    // earlier one.
    g_missing_mask.store(0, std::memory_order_relaxed);
    if (check_env != nullptr && std::strcmp(check_env, "0") == 0) {
        return true;
    }
    const CpuFeatureWords words = probe();
    // A separate buffer: when the check fails, the caller's `names` stays empty and the required
    // names appear only in the STOP line.
    char required[kCpuNamesSize];
    if (check_required_cpu_sets(words, required, sizeof(required)) != 0) {
        std::fprintf(out,
                     "STOP: this CPU lacks instruction sets the game's code uses: %s (Intel Sandy "
                     "Bridge 2011 or newer, or AMD FX or newer, is needed)\n",
                     required);
        return false;
    }
    g_missing_mask.store(missing_optional_cpu_sets(words, names, kCpuNamesSize),
                         std::memory_order_relaxed);
    return true;
}

bool check_cpu_features(char* names) {
    return check_cpu_features_with(std::getenv("DUSKREND_CPU_CHECK"), probe_cpu_features, names,
                                   stdout);
}

uint32_t cpu_missing_mask() {
    return g_missing_mask.load(std::memory_order_relaxed);
}
