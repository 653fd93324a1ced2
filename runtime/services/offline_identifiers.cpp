/*
 * Keeps one atomic counter per identifier kind, so threads can take distinct numbers without a
 * lock.
 */
#include "runtime/services/offline_identifiers.h"

#include <atomic>

namespace {

// Indexed by OfflineIdentifier, so the order here and in g_next must follow the enum.
constexpr int32_t kFirst[] = {0x10000, 0x4000, 1, 1, 0x10000001};

std::atomic<int32_t> g_next[] = {kFirst[0], kFirst[1], kFirst[2], kFirst[3], kFirst[4]};

} // namespace

int32_t take_identifier(OfflineIdentifier kind) {
    // The old value is returned: Http yields 0x10000, then 0x10001.
    return g_next[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void reset_offline_identifiers_for_test() {
    for (int i = 0; i < static_cast<int>(OfflineIdentifier::Count); ++i) {
        g_next[i].store(kFirst[i]);
    }
}
