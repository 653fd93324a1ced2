// The host and runtime services the command processor uses, for the fuzz build that compiles
// the interpreter's sources without the common, platform and runtime libraries: the label writer
// falls back to its direct store, clocks read zero and the copy pool runs callbacks at once.
#include <unistd.h>
#include <sys/syscall.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/thread.h"
#include "platform/guest_tls.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"

void NameCurrentThread(std::string_view) {}
bool ApplyThreadPriorityLevel(uint32_t) {
    return false;
}

namespace Platform {
uint64_t CurrentThreadSystemId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}
} // namespace Platform

namespace Core {
MemoryManager& MemoryManager::Instance() {
    static MemoryManager manager;
    return manager;
}
bool MemoryManager::WriteMemory(uint64_t, const void*, uint64_t) {
    return false;
}
} // namespace Core

uint64_t duskrend_gpu_read_tsc() {
    return 0;
}

namespace DuskRendCopy {
void RunAfterPendingCopies(std::function<void()> callback) {
    callback();
}
} // namespace DuskRendCopy
