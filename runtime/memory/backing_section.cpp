/*
 * Creates the one shared section behind guest memory, direct memory first and the flexible area
 * after it, and maps it whole into the host. The budget is settled on first use and cached, and
 * ensure_direct_memory_pool sizes the section from it. If a larger budget is refused, the pool is
 * retried at the default size, and a final failure ends the process. The accessors at the end read
 * the state this leaves behind.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/env.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

// Error codes the test switches pretend the host gave: no system resources and
// commitment limit, as the messages report them on every host.
constexpr unsigned long kSimulatedNoResources = 1450;
constexpr unsigned long kSimulatedCommitLimit = 1455;

std::atomic<bool> g_neo_mode{false};
// Zero can serve as the unread mark because a computed budget is at least 5056 MiB or one of the
// mode defaults.
std::atomic<uint64_t> g_budget{0}; // 0: not read yet

bool starts_with_one(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '1';
}

[[noreturn]] void exit_cannot(const char* operation, uint64_t section_size, unsigned long error) {
    // _exit skips the stdio flush, so both streams are flushed by hand or buffered messages would
    // be lost.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Runtime: cannot %s %llu MiB of guest memory (error %lu); is the page file large "
                 "enough?\n",
                 operation, static_cast<unsigned long long>(section_size / kMiB), error);
    std::fflush(stderr);
    _exit(21);
}

struct Attempt {
    const char* operation = nullptr; // null: success
    unsigned long error = 0;
};

Attempt create_section(GuestMemoryState& s, uint64_t budget, bool refuse) {
    const uint64_t size = budget + kFlexibleAreaSize;
    if (refuse) {
        return {"create", kSimulatedNoResources};
    }
    // The section is sparse on this host, so creating it never runs into a commit
    // limit; commit_on_map then backs each view with host memory as it is mapped.
    if (starts_with_one("DUSKREND_GUEST_COMMIT_ON_MAP")) {
        s.commit_on_map = true;
        std::printf("Runtime: the %llu MiB guest memory pool does not fit Windows' commit limit "
                    "at once (error %lu): committed as the game maps it\n",
                    static_cast<unsigned long long>(size / kMiB), kSimulatedCommitLimit);
    }
    // Each failure path clears commit_on_map again, so a second attempt starts from the same state
    // as the first.
    if (const uint32_t error = Platform::CreateSharedSection(size, s.section); error != 0) {
        s.commit_on_map = false;
        return {"create", error};
    }
    void* view = nullptr;
    if (const uint32_t error = Platform::MapSectionAnywhere(s.section, 0, size, &view);
        error != 0) {
        Platform::CloseSharedSection(s.section);
        s.commit_on_map = false;
        return {"map", error};
    }
    // Set only once everything has succeeded: a non-null host_view is what marks the pool as
    // ready.
    s.host_view = static_cast<uint8_t*>(view);
    return {};
}

} // namespace

void set_neo_mode(bool on) {
    g_neo_mode.store(on, std::memory_order_relaxed);
}

bool is_neo_mode() {
    return g_neo_mode.load(std::memory_order_relaxed);
}

// The first call fixes the value, so a later set_neo_mode changes nothing until
// reset_direct_memory_budget runs.
uint64_t direct_memory_budget() {
    uint64_t budget = g_budget.load(std::memory_order_acquire);
    if (budget != 0) {
        return budget;
    }
    const int32_t mib = EnvInt("DUSKREND_DMEM_MB", 0);
    // 8192 gives 8192 MiB; 4096 is out of range and is ignored in favour of the mode's default.
    if (mib >= 5056 && mib <= 16384) {
        budget = static_cast<uint64_t>(mib) * kMiB;
    } else {
        budget = is_neo_mode() ? kNeoDirectBudget : kDefaultDirectBudget;
    }
    uint64_t expected = 0;
    // If another thread stored a budget first, the exchange fails and leaves that value in
    // expected, so all racing callers return the same number.
    if (!g_budget.compare_exchange_strong(expected, budget, std::memory_order_acq_rel)) {
        return expected;
    }
    return budget;
}

void reset_direct_memory_budget() {
    g_budget.store(0, std::memory_order_release);
}

void ensure_direct_memory_pool() {
    GuestMemoryExclusive lock;
    GuestMemoryState& s = guest_memory_state();
    if (s.host_view) {
        return;
    }
    reserve_guest_range();
    uint64_t budget = direct_memory_budget();
    if (const char* fail = std::getenv("DUSKREND_FAIL_GUEST_MEMORY")) {
        // "1" reports error 1450, while "1455" is parsed and reported as 1455.
        const unsigned long error = (fail[0] == '\0' || std::strcmp(fail, "1") == 0)
                                        ? kSimulatedNoResources
                                        : std::strtoul(fail, nullptr, 10);
        exit_cannot("create", budget + kFlexibleAreaSize, error);
    }
    const bool refuse_first = starts_with_one("DUSKREND_TEST_REFUSE_DMEM");
    // The test switch refuses only a budget above the default, and only this first attempt, so the
    // fallback below can be exercised.
    Attempt attempt = create_section(s, budget, refuse_first && budget > kDefaultDirectBudget);
    if (!attempt.operation) {
        return;
    }
    if (budget > kDefaultDirectBudget) {
        std::printf("Runtime: the host refused %llu MiB of direct memory (DUSKREND_DMEM_MB); "
                    "falling back to the PS4's 5056 MiB. High output resolutions may run out of "
                    "memory: lower the output resolution if the game stops\n",
                    static_cast<unsigned long long>(budget / kMiB));
        budget = kDefaultDirectBudget;
        // The smaller budget must be published too: release_flexible_pages subtracts it to find
        // where the flexible area starts in the section.
        g_budget.store(budget, std::memory_order_release);
        attempt = create_section(s, budget, false);
        if (!attempt.operation) {
            return;
        }
    }
    exit_cannot(attempt.operation, budget + kFlexibleAreaSize, attempt.error);
}

uint8_t* host_view_base() {
    return guest_memory_state().host_view;
}

uint64_t backing_section_size() {
    return guest_memory_state().section.size;
}

bool commit_on_map() {
    return guest_memory_state().commit_on_map;
}
