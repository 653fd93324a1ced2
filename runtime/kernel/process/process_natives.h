#pragma once
// The libkernel process services the game calls (System V): clocks, time of day and time zone,
// sleeps, sysctl, process identity, exit and debug requests, signal bookkeeping, resource
// usage, thread-specific-data keys and once-only initialisation. Natives named after POSIX
// functions set the caller's errno cell and return -1; the sce ones return kernel codes.
#include <cstdint>

#include "runtime/kernel/process/process_clock.h"

struct GuestTimeval {
    int64_t seconds;
    int64_t microseconds;
};

struct GuestTimezone {
    int32_t minutes_west;
    int32_t dst_time;
};

// The zone record of the UTC/local conversions.
struct GuestZoneRecord {
    int64_t time;
    int32_t west_seconds;
    int32_t dst_seconds;
};

namespace libkernel {

// Clocks and time of day.
int32_t sceKernelClockGettime(int32_t clock_id, GuestTimespec* out);
int32_t guest_clock_gettime(int32_t clock_id, GuestTimespec* out);
uint64_t sceKernelGetProcessTime();
uint64_t sceKernelReadTsc();
uint64_t sceKernelGetTscFrequency();
int32_t guest_gettimeofday(GuestTimeval* time, GuestTimezone* zone);
int32_t sceKernelGettimeofday(GuestTimeval* time);
int32_t sceKernelGettimezone(GuestTimezone* zone);
int32_t sceKernelConvertUtcToLocaltime(int64_t time, int64_t* local, GuestZoneRecord* zone,
                                       int64_t* dst_seconds);
int32_t sceKernelConvertLocaltimeToUtc(int64_t local, int64_t unused, int64_t* utc,
                                       GuestZoneRecord* zone, int32_t* dst_seconds);
int64_t guest_time(int64_t* out);

// Sleeps and yields.
int32_t sceKernelUsleep(uint32_t microseconds);
int32_t sceKernelSleep(uint32_t seconds);
int32_t guest_nanosleep(const GuestTimespec* request, GuestTimespec* remainder);
int32_t guest_sched_yield();

// sysctl and process identity.
int32_t guest_sysctl(const int32_t* name, uint32_t length, void* old_value, uint64_t* old_length,
                     const void* new_value, uint64_t new_length);
int32_t guest_getpid();
int32_t guest_getpagesize();

// Exit and debug requests.
[[noreturn]] void guest_exit_at_once(int32_t status);
[[noreturn]] void sceKernelDebugRaiseException(uint32_t code, uint64_t argument);
[[noreturn]] void guest_sigreturn();
int32_t sceKernelPrintBacktraceWithModuleInfo();
int32_t sceKernelGetModuleInfoFromAddr(uint64_t address, int32_t flags, void* info);
int32_t sceKernelInternalMemoryGetModuleSegmentInfo(void* info);
int32_t sceLibcHeapGetTraceInfo(void* info);
int32_t answer_zero(); // sceKernelMlock, __elf_phdr_match_addr, _is_signal_return
void guest_pthread_cxa_finalize();
int32_t sceKernelIsNeoMode();

// Signal bookkeeping and resource usage.
uint64_t guest_signal(int32_t signal, uint64_t handler);
int32_t guest_sigprocmask(int32_t how, const uint32_t* set, uint32_t* old_set);
int32_t guest_sigfillset(uint32_t* set);
int32_t guest_getrusage(int32_t who, void* usage);

// Keys and once.
int32_t scePthreadOnce(uint32_t* once, uint64_t routine);
int32_t scePthreadKeyCreate(uint32_t* key, uint64_t destructor);
int32_t scePthreadKeyDelete(uint32_t key);
int32_t scePthreadSetspecific(uint32_t key, uint64_t value);
uint64_t scePthreadGetspecific(uint32_t key);

} // namespace libkernel

// The size of the console's rusage record.
constexpr uint64_t kGuestRusageSize = 144;

// The full import name that lookup_gettimeofday answers.
constexpr char kGettimeofdayImportName[] = "n88vx3C5nW8#libkernel";

// The binder's lookups of this module.
void* lookup_gettimeofday(const char* import_name);
void* lookup_process_natives(const char* import_name);

// The thread-specific-data destructors of the calling thread; run by the guest-thread exit.
void run_key_destructors();

// Empties the key table (tests only).
void thread_keys_reset_for_test();
