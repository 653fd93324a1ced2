// libSceSysmodule: reference counts only. Every system module the game asks for is answered by
// the runtime's own natives, so nothing is loaded.

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <vector>

#include "runtime/crt/process_natives.h"
#include "runtime/services/app_content.h"
#include "runtime/services/service_stop.h"

namespace {

// One slot for each 16-bit number, so the mask in count_of keeps every index inside the table.
constexpr size_t kModuleNumbers = 65536;
constexpr uint32_t kMaxCount = 0xFFFFFFFFu;

std::vector<uint32_t>& counts() {
    static std::vector<uint32_t> table(kModuleNumbers, 0);
    return table;
}

// Only the low 16 bits choose the slot: 0x10080 and 0x0080 share one count. The reference lets
// callers change the count in place.
uint32_t& count_of(uint32_t number) {
    return counts()[number & 0xFFFFu];
}

} // namespace

uint32_t sysmodule_reference_count(uint32_t number) {
    return count_of(number);
}

// Both stops come before the count changes, and service_stop does not return, so a refused load is
// never counted.
int32_t sceSysmoduleLoadModule(uint32_t number) {
    number &= 0xFFFFu;
    if (number == 0) {
        return kSysmoduleErrorZero;
    }
    if (number == kAppContentModule && !app_content_profile_present()) {
        service_stop("STOP: AppContent needs --content-profile\n");
    }
    uint32_t& count = count_of(number);
    // One more step would wrap the count to 0, which sceSysmoduleIsLoaded reads as not loaded.
    if (count == kMaxCount) {
        service_stop("STOP: module reference overflow\n");
    }
    ++count;
    if (number == kAppContentModule) {
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", count);
    } else if (verbose_enabled()) {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", number);
    }
    return 0;
}

// Returns 0 for a loaded module and an error code otherwise, so the result is not a truth value.
int32_t sceSysmoduleIsLoaded(uint32_t number) {
    number &= 0xFFFFu;
    if (number == 0) {
        return kSysmoduleErrorZero;
    }
    return count_of(number) != 0 ? 0 : kSysmoduleErrorNotLoaded;
}

int32_t sceSysmoduleUnloadModule(uint32_t number) {
    number &= 0xFFFFu;
    if (number == 0) {
        return kSysmoduleErrorZero;
    }
    uint32_t& count = count_of(number);
    if (count == 0) {
        return kSysmoduleErrorNotLoaded;
    }
    --count;
    // AppContent is released only with its last reference: after two loads, the first unload
    // leaves it in place and the second releases it.
    if (number == kAppContentModule && count == 0) {
        app_content_module_released();
    }
    return 0;
}

// Setting AppContent's count to 0 has the same effect as its last unload.
void set_sysmodule_reference_count_for_test(uint32_t number, uint32_t count) {
    count_of(number) = count;
    if ((number & 0xFFFFu) == kAppContentModule && count == 0) {
        app_content_module_released();
    }
}

void reset_sysmodule_for_test() {
    std::fill(counts().begin(), counts().end(), 0u);
}
