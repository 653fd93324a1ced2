#include "runtime/kernel/threads/kernel_native_lookup.h"
#include "runtime/kernel/threads/thread_exports.h"

namespace {

const KernelNativeRow kThreadNatives[] = {
#define THREAD_NATIVE(nid, symbol, function) {nid, symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/threads/thread_natives.inc"
#undef THREAD_NATIVE
};

} // namespace

const KernelNativeRow* thread_native_table(uint64_t* count) {
    *count = sizeof(kThreadNatives) / sizeof(kThreadNatives[0]);
    return kThreadNatives;
}

void* lookup_thread_natives(const char* import_name) {
    return find_libkernel_native(kThreadNatives, sizeof(kThreadNatives) / sizeof(kThreadNatives[0]),
                                 import_name);
}
