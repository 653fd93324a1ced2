#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/threads/kernel_native_lookup.h"

namespace {

const KernelNativeRow kMutexCondNatives[] = {
#define SYNC_NATIVE(nid, symbol, function) {nid, symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/sync/mutex_cond_natives.inc"
#undef SYNC_NATIVE
};

constexpr uint64_t kRowCount = sizeof(kMutexCondNatives) / sizeof(kMutexCondNatives[0]);

} // namespace

const KernelNativeRow* mutex_cond_native_table(uint64_t* count) {
    *count = kRowCount;
    return kMutexCondNatives;
}

void* lookup_mutex_cond_natives(const char* import_name) {
    return find_libkernel_native(kMutexCondNatives, kRowCount, import_name);
}
