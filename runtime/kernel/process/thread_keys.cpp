// Thread-specific-data keys and once-only initialisation.
//
// Each slot carries a generation that grows when its key is deleted, and every thread cell
// remembers the generation it was written under: a key re-created in the same slot reads 0 in
// every thread, and an old value is never handed to the new key's destructor.

#include <atomic>
#include <mutex>

#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "runtime/kernel/threads/thread_internal.h"
#include "runtime/kernel/threads/wait_hook.h"

namespace {

constexpr uint32_t kKeySlots = 256;
constexpr uint32_t kMaxDestructorPasses = 4;

// Once record states.
constexpr uint32_t kOnceNotRun = 0;
constexpr uint32_t kOnceDone = 1;
constexpr uint32_t kOnceRunning = 2;

struct KeySlot {
    std::atomic<uint32_t> in_use{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint64_t> destructor{0};
};

struct KeyTable {
    std::mutex mutex;
    KeySlot slots[kKeySlots];
};

// Leaked on purpose: exiting threads may still run their destructors.
KeyTable& key_table() {
    static KeyTable* table = new KeyTable;
    return *table;
}

struct KeyCell {
    uint64_t value;
    uint32_t generation;
};

thread_local KeyCell t_cells[kKeySlots] = {};

bool valid_key(uint32_t key) {
    return key >= 1 && key < kKeySlots;
}

using GuestDestructor = void (*)(uint64_t value);
using GuestOnceRoutine = void (*)();

} // namespace

namespace libkernel {

int32_t scePthreadOnce(uint32_t* once, uint64_t routine) {
    if (once == nullptr || routine == 0) {
        return kKernelEINVAL;
    }
    std::atomic_ref<uint32_t> state(*once);
    for (;;) {
        uint32_t seen = state.load(std::memory_order_acquire);
        if (seen == kOnceDone) {
            return 0;
        }
        if (seen == kOnceNotRun) {
            if (state.compare_exchange_strong(seen, kOnceRunning, std::memory_order_acq_rel)) {
                reinterpret_cast<GuestOnceRoutine>(routine)();
                state.store(kOnceDone, std::memory_order_release);
                state.notify_all();
                return 0;
            }
            continue;  // another caller came first: look again
        }
        // Another thread runs the routine: sleep until its end changes the word.
        note_wait_sleep();
        state.wait(seen, std::memory_order_acquire);
    }
}

int32_t scePthreadKeyCreate(uint32_t* key, uint64_t destructor) {
    if (key == nullptr) {
        return kKernelEINVAL;
    }
    KeyTable& table = key_table();
    std::lock_guard lock(table.mutex);
    for (uint32_t i = 1; i < kKeySlots; ++i) {
        KeySlot& slot = table.slots[i];
        if (slot.in_use.load(std::memory_order_relaxed) == 0) {
            slot.destructor.store(destructor, std::memory_order_relaxed);
            slot.in_use.store(1, std::memory_order_release);
            *key = i;
            return 0;
        }
    }
    return kKernelEAGAIN;
}

int32_t scePthreadKeyDelete(uint32_t key) {
    if (!valid_key(key)) {
        return kKernelEINVAL;
    }
    KeyTable& table = key_table();
    std::lock_guard lock(table.mutex);
    KeySlot& slot = table.slots[key];
    const bool was_in_use = slot.in_use.load(std::memory_order_relaxed) != 0;
    slot.in_use.store(0, std::memory_order_seq_cst);
    slot.destructor.store(0, std::memory_order_relaxed);
    // Every value stored under the old key becomes stale at once, in every thread.
    slot.generation.fetch_add(1, std::memory_order_seq_cst);
    return was_in_use ? 0 : kKernelEINVAL;
}

int32_t scePthreadSetspecific(uint32_t key, uint64_t value) {
    if (!valid_key(key)) {
        return kKernelEINVAL;
    }
    const KeySlot& slot = key_table().slots[key];
    // The generation is read before the in-use mark: a delete that slips in between leaves the
    // value under the old generation, where no later key of this slot can see it.
    const uint32_t generation = slot.generation.load(std::memory_order_seq_cst);
    if (slot.in_use.load(std::memory_order_seq_cst) == 0) {
        return kKernelEINVAL;
    }
    t_cells[key] = {value, generation};
    return 0;
}

uint64_t scePthreadGetspecific(uint32_t key) {
    if (!valid_key(key)) {
        return 0;
    }
    const KeyCell& cell = t_cells[key];
    const uint32_t generation = key_table().slots[key].generation.load(std::memory_order_acquire);
    return cell.generation == generation ? cell.value : 0;
}

} // namespace libkernel

void run_key_destructors() {
    KeyTable& table = key_table();
    // A destructor may store new values; further passes pick them up, four at most in all.
    for (uint32_t pass = 0; pass < kMaxDestructorPasses; ++pass) {
        bool called = false;
        for (uint32_t key = 1; key < kKeySlots; ++key) {
            KeyCell& cell = t_cells[key];
            const KeySlot& slot = table.slots[key];
            if (cell.value == 0 || slot.in_use.load(std::memory_order_acquire) == 0 ||
                cell.generation != slot.generation.load(std::memory_order_acquire)) {
                continue;
            }
            const uint64_t destructor = slot.destructor.load(std::memory_order_relaxed);
            if (destructor == 0) {
                continue;
            }
            const uint64_t value = cell.value;
            cell.value = 0;
            reinterpret_cast<GuestDestructor>(destructor)(value);
            called = true;
        }
        if (!called) {
            return;
        }
    }
}

void thread_keys_reset_for_test() {
    KeyTable& table = key_table();
    std::lock_guard lock(table.mutex);
    for (KeySlot& slot : table.slots) {
        if (slot.in_use.load(std::memory_order_relaxed) != 0) {
            slot.generation.fetch_add(1, std::memory_order_relaxed);
        }
        slot.in_use.store(0, std::memory_order_relaxed);
        slot.destructor.store(0, std::memory_order_relaxed);
    }
}
