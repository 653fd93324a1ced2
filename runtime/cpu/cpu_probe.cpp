// The processor identification instruction of this host.

#include <cpuid.h>

#include "runtime/cpu/cpu_check.h"

namespace {

CpuidRegisters host_cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

} // namespace

CpuFeatureWords probe_cpu_features() {
    return read_cpu_feature_words(host_cpuid);
}
