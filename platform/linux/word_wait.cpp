#include "platform/word_wait.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

namespace {

long Futex(const std::atomic<uint32_t>& word, int op, uint32_t value) {
    // The kernel reads the word itself; the atomic has the plain word's layout.
    auto* address = const_cast<uint32_t*>(reinterpret_cast<const volatile uint32_t*>(&word));
    return syscall(SYS_futex, address, op, value, nullptr, nullptr, 0);
}

} // namespace

void WaitWord(const std::atomic<uint32_t>& word, uint32_t seen) {
    // EAGAIN (the word already changed) and EINTR both return: the caller re-tests.
    Futex(word, FUTEX_WAIT_PRIVATE, seen);
}

void WakeWordOne(const std::atomic<uint32_t>& word) {
    Futex(word, FUTEX_WAKE_PRIVATE, 1);
}

void WakeWordAll(const std::atomic<uint32_t>& word) {
    Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

} // namespace Platform
