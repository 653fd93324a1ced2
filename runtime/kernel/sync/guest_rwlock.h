#pragma once
// Guest reader-writer locks. The game's variable holds the address of a low-memory object with
// a host reader-writer lock; 0 means no object yet (the first lock makes one) and 1 destroyed.
// Each object keeps a record per thread that holds or is acquiring it, so that a request that
// conflicts with the caller's own holds is refused before the host lock could deadlock.
#include <cstddef>
#include <cstdint>

#include "platform/guest_tls.h"
#include "platform/host_sync.h"
#include "runtime/binder/library_table.h"
#include "runtime/kernel/threads/kernel_error.h"

constexpr uint64_t kRwlockWordDestroyed = 1;

struct RwlockOwner {
    Platform::HostThreadId owner_thread;
    uint32_t read_holds;
    uint32_t write_held;
    uint32_t pending; // this thread's calls inside the host operation
    RwlockOwner* next;
};

struct GuestRwlock {
    Platform::HostRwlock host;
    RwlockOwner* owners;
    uint32_t pending; // lock calls of any thread inside the host operation
    GuestRwlock* next;
};

namespace libkernel {

int32_t scePthreadRwlockInit(uint64_t* rwlock, void** attr, const char* name);
int32_t scePthreadRwlockDestroy(uint64_t* rwlock);
int32_t scePthreadRwlockRdlock(uint64_t* rwlock);
int32_t scePthreadRwlockWrlock(uint64_t* rwlock);
int32_t scePthreadRwlockTryrdlock(uint64_t* rwlock);
int32_t scePthreadRwlockTrywrlock(uint64_t* rwlock);
int32_t scePthreadRwlockUnlock(uint64_t* rwlock);

} // namespace libkernel

// Host error number to kernel code; numbers outside the table stop the process (exit 21).
int32_t map_rwlock_host_error(int host_error);

enum class RwlockCounter { Created, Reads, Writes, Unlocks, Count };
uint64_t rwlock_counter(RwlockCounter counter);
// Lock calls inside the host operation on the variable's live object (0 when there is none);
// tests wait with it until a locker is blocked.
uint32_t rwlock_pending(const uint64_t* rwlock);

void* lookup_rwlock_natives(const char* import_name);
const LibraryTableRow* rwlock_native_table(size_t* count);
void print_rwlock_statistics();
