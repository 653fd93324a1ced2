#pragma once
// Guest mutexes and condition variables. The game's variables are 64-bit words holding the
// address of a low-memory object with the host primitive; 0 and 1 are static initialisers that
// get an object on first use, and 2 marks a destroyed mutex.
#include <cstdint>

#include "platform/host_sync.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "runtime/binder/library_table.h"

constexpr uint64_t kMutexWordDestroyed = 2;

struct GuestMutex {
    Platform::HostMutex host;
    uint32_t holders; // threads holding it or inside a lock call, each recursive hold counted
};

struct GuestMutexAttr {
    uint32_t mutex_type; // 1 error-checking, 2 recursive, 3 normal, 4 adaptive
};

struct GuestCond {
    Platform::HostCond host;
};

// Host error number to kernel code; numbers outside the table stop the process (exit 21).
int32_t map_host_pthread_error(int host_error);

namespace libkernel {

int32_t scePthreadMutexInit(uint64_t* mutex, GuestMutexAttr** attr, const char* name);
int32_t scePthreadMutexLock(uint64_t* mutex);
int32_t scePthreadMutexTrylock(uint64_t* mutex);
int32_t scePthreadMutexUnlock(uint64_t* mutex);
int32_t scePthreadMutexDestroy(uint64_t* mutex);
int32_t scePthreadMutexattrInit(GuestMutexAttr** attr);
int32_t scePthreadMutexattrSettype(GuestMutexAttr** attr, uint32_t type);
int32_t scePthreadMutexattrDestroy(GuestMutexAttr** attr);
int32_t scePthreadMutexattrSetprotocol(GuestMutexAttr** attr, uint32_t protocol);

int32_t pthread_mutex_init(uint64_t* mutex, GuestMutexAttr** attr);
int32_t pthread_mutex_lock(uint64_t* mutex);
int32_t pthread_mutex_trylock(uint64_t* mutex);
int32_t pthread_mutex_unlock(uint64_t* mutex);
int32_t pthread_mutex_destroy(uint64_t* mutex);
int32_t pthread_mutexattr_init(GuestMutexAttr** attr);
int32_t pthread_mutexattr_settype(GuestMutexAttr** attr, uint32_t type);
int32_t pthread_mutexattr_destroy(GuestMutexAttr** attr);

int32_t scePthreadCondInit(uint64_t* cond, void** attr, const char* name);
int32_t scePthreadCondDestroy(uint64_t* cond);
int32_t scePthreadCondWait(uint64_t* cond, uint64_t* mutex);
int32_t scePthreadCondTimedwait(uint64_t* cond, uint64_t* mutex, uint32_t microseconds);
int32_t scePthreadCondSignal(uint64_t* cond);
int32_t scePthreadCondBroadcast(uint64_t* cond);
int32_t scePthreadCondattrInit(void** attr);
int32_t scePthreadCondattrDestroy(void** attr);

int32_t pthread_cond_init(uint64_t* cond, void** attr);
int32_t pthread_cond_destroy(uint64_t* cond);
int32_t pthread_cond_wait(uint64_t* cond, uint64_t* mutex);
int32_t pthread_cond_signal(uint64_t* cond);
int32_t pthread_condattr_init(void** attr);

} // namespace libkernel

// The function for one of the mutex and condition exports' full import names, else null.
void* lookup_mutex_cond_natives(const char* import_name);
const LibraryTableRow* mutex_cond_native_table(size_t* count);
void print_mutex_cond_statistics();
