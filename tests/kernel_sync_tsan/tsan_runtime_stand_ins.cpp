// The few runtime services that the event-flag, rwlock and semaphore modules call, for their
// ThreadSanitizer build: the real ones sit in the runtime library among code that maps guest
// memory at fixed addresses, which cannot run under the sanitizer. Blocks still come from below
// 1 TiB, as the game needs and the tests check.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/memory/low_alloc.h"

namespace {

constexpr uint64_t kAreaHint = 0x6000000000ull;
constexpr uint64_t kAreaSize = 64ull << 20;

struct BumpArea {
    std::mutex mutex;
    uint8_t* next = nullptr;
    uint8_t* end = nullptr;
};

BumpArea& area() {
    static auto* state = new BumpArea;
    return *state;
}

} // namespace

// Blocks are never reused: the tests are short, and a stale handle then stays harmless.
void* runtime_low_alloc(uint64_t size) {
    BumpArea& a = area();
    std::lock_guard lock(a.mutex);
    if (a.next == nullptr) {
        void* base = mmap(reinterpret_cast<void*>(kAreaHint), kAreaSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (base == MAP_FAILED) {
            return nullptr;
        }
        a.next = static_cast<uint8_t*>(base);
        a.end = a.next + kAreaSize;
    }
    const uint64_t rounded = (size + 63) / 64 * 64;
    if (rounded > static_cast<uint64_t>(a.end - a.next)) {
        return nullptr;
    }
    void* block = a.next;
    a.next += rounded;
    return block;
}

void runtime_low_free(void*) {}

uint64_t slow_wait_begin() {
    return 0;
}

void slow_wait_report(const char*, uint64_t, const char*, int64_t) {}

bool verbose_enabled() {
    return false;
}

void exit_process_at_once(int code) {
    std::fflush(nullptr);
    _exit(code);
}
