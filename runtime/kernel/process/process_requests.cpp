// sysctl, process identity, exit and debug requests, signal bookkeeping and resource usage.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/kernel/process/host_random.h"
#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/kernel_error.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/services/save_data/save_data.h"

namespace {

// The answer of sceKernelGetModuleInfoFromAddr when no module is found.
constexpr int32_t kKernelNoObject = kKernelESRCH;

constexpr int32_t kGuestPid = 1000;
constexpr uint32_t kGuestPageSize = 16384;
constexpr uint32_t kGuestCpuCount = 7;

constexpr int32_t kCtlKern = 1;
constexpr int32_t kKernArandom = 37;
constexpr int32_t kCtlHw = 6;
constexpr int32_t kHwNcpu = 3;
constexpr int32_t kHwPagesize = 7;
constexpr uint32_t kStopMibComponents = 8;

constexpr int kExitUnsupportedSysctl = 21;
constexpr int kExitDebugStop = 23;

// Valid signal numbers run from 1 to 127; slot 0 of the handler table stays unused.
constexpr int32_t kSignalCount = 128;
// Four 32-bit words hold 128 bits, the same count as kSignalCount.
constexpr size_t kSigsetWords = 4;

// Handlers are recorded for the game to read back; host signals are never forwarded.
std::atomic<uint64_t> g_signal_handlers[kSignalCount];
// Each thread has its own mask and starts with nothing blocked.
thread_local uint32_t t_signal_mask[kSigsetWords] = {};

// The heap trace cells the game reads through sceLibcHeapGetTraceInfo.
uint64_t g_heap_trace_zero = 0;
// Both cells have static storage because the game receives their raw addresses and may read them
// at any later time.
uint64_t g_heap_trace_one = 1;

// Returns -1 so that a POSIX-named native can set errno and leave in one statement.
int32_t fail_with_errno(int32_t console_errno) {
    *errno_location() = console_errno;
    return -1;
}

// length comes straight from the game, so the output, and with it the reading of name, is capped
// at eight components.
[[noreturn]] void stop_unsupported_mib(const int32_t* name, uint32_t length) {
    std::fputs("STOP: unsupported sysctl mib", stderr);
    const uint32_t shown = length < kStopMibComponents ? length : kStopMibComponents;
    for (uint32_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, " %d", name[i]);
    }
    std::fputc('\n', stderr);
    exit_process_at_once(kExitUnsupportedSysctl);
}

// Follows sysctl's size protocol: a null old_value only asks for the size and gets 4 in
// *old_length. A buffer under 4 bytes gives ENOMEM and leaves the length as it was; one of 8 bytes
// gets 4 written and the length set to 4.
int32_t answer_u32(uint32_t value, void* old_value, uint64_t* old_length) {
    if (old_length == nullptr) {
        return fail_with_errno(kConsoleEINVAL);
    }
    if (old_value != nullptr && *old_length < sizeof(uint32_t)) {
        return fail_with_errno(kConsoleENOMEM);
    }
    if (old_value != nullptr) {
        std::memcpy(old_value, &value, sizeof(value));
    }
    *old_length = sizeof(uint32_t);
    return 0;
}

// Unlike answer_u32, a null buffer is refused here. The caller's length is the number of bytes
// wanted and is not changed.
int32_t answer_random(void* old_value, uint64_t* old_length) {
    if (old_value == nullptr || old_length == nullptr) {
        return fail_with_errno(kConsoleEINVAL);
    }
    // The game seeds its own generators from these bytes: they must come from the system's
    // cryptographic source.
    if (fill_random(old_value, *old_length) != 0) {
        return fail_with_errno(kConsoleEIO);
    }
    return 0;
}

// Leaves through std::exit, which runs the exit handlers and flushes the C streams.
[[noreturn]] void debug_stop(const char* line) {
    std::fputs(line, stderr);
    print_runtime_statistics();
    std::exit(kExitDebugStop);
}

} // namespace

namespace libkernel {

// Values are read-only, so a non-null new_value gives EINVAL. Only the first two components choose
// the answer; further ones are ignored.
int32_t guest_sysctl(const int32_t* name, uint32_t length, void* old_value, uint64_t* old_length,
                     const void* new_value, uint64_t new_length) {
    if (name == nullptr || length < 2 || new_value != nullptr) {
        return fail_with_errno(kConsoleEINVAL);
    }
    if (name[0] == kCtlHw && name[1] == kHwNcpu) {
        return answer_u32(kGuestCpuCount, old_value, old_length);
    }
    if (name[0] == kCtlHw && name[1] == kHwPagesize) {
        return answer_u32(kGuestPageSize, old_value, old_length);
    }
    if (name[0] == kCtlKern && name[1] == kKernArandom) {
        return answer_random(old_value, old_length);
    }
    // An unknown name ends the process with its components on stderr; the call does not return, so
    // no value follows.
    stop_unsupported_mib(name, length);
}

int32_t guest_getpid() {
    return kGuestPid;
}

// Must agree with the page size that guest_sysctl reports, hence the shared constant.
int32_t guest_getpagesize() {
    return static_cast<int32_t>(kGuestPageSize);
}

// Mounted saves are committed before the process goes away, and stdout is flushed last so that the
// lines printed here do not depend on exit_process_at_once.
void guest_exit_at_once(int32_t status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    commit_mounted_saves("exit", kSaveCommitWaitMs);
    if (verbose_enabled()) {
        print_runtime_statistics();
    }
    std::fflush(stdout);
    exit_process_at_once(status);
}

void sceKernelDebugRaiseException(uint32_t code, uint64_t argument) {
    // The longest line, with 8 and 16 hex digits, has 79 characters and fits.
    char line[128];
    std::snprintf(line, sizeof(line),
                  "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                  static_cast<unsigned long long>(argument));
    debug_stop(line);
}

void guest_sigreturn() {
    debug_stop("STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not "
               "supported\n");
}

int32_t sceKernelPrintBacktraceWithModuleInfo() {
    std::fputs("Runtime: guest requested a backtrace (not available)\n", stderr);
    return 0;
}

// The flags are checked first, so flags of 3 with a null info gives EINVAL, not EFAULT. With valid
// arguments the answer is still "no object", and info is not written.
int32_t sceKernelGetModuleInfoFromAddr(uint64_t address, int32_t flags, void* info) {
    if (flags >= 3) {
        return kKernelEINVAL;
    }
    if (info == nullptr) {
        return kKernelEFAULT;
    }
    return kKernelNoObject;
}

int32_t sceKernelInternalMemoryGetModuleSegmentInfo(void* info) {
    if (info == nullptr) {
        return kKernelEFAULT;
    }
    std::memset(info, 0, 16);
    return 0;
}

// Writes bytes 12 to 31 only: a 32-bit zero, then the addresses of the two cells. The first 12
// bytes keep the caller's content, and info must have room for 32.
int32_t sceLibcHeapGetTraceInfo(void* info) {
    auto* bytes = static_cast<uint8_t*>(info);
    const uint32_t zero = 0;
    const uint64_t zero_cell = reinterpret_cast<uint64_t>(&g_heap_trace_zero);
    const uint64_t one_cell = reinterpret_cast<uint64_t>(&g_heap_trace_one);
    std::memcpy(bytes + 12, &zero, sizeof(zero));
    std::memcpy(bytes + 16, &zero_cell, sizeof(zero_cell));
    std::memcpy(bytes + 24, &one_cell, sizeof(one_cell));
    return 0;
}

int32_t answer_zero() {
    return 0;
}

void guest_pthread_cxa_finalize() {}

int32_t sceKernelIsNeoMode() {
    return is_neo_mode() ? 1 : 0;
}

uint64_t guest_signal(int32_t signal, uint64_t handler) {
    if (signal < 1 || signal >= kSignalCount) {
        // The -1 widens to all 64 bits set, the same value as a failed signal() returns.
        return static_cast<uint64_t>(fail_with_errno(kConsoleEINVAL));
    }
    // Reading the old handler and storing the new one is a single atomic step, so threads that set
    // the same signal at once each get the handler they replaced.
    const uint64_t previous = g_signal_handlers[signal].exchange(handler);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n",
                signal);
    return previous;
}

// Changes the recorded mask only. With mask 0110 and set 0011, block gives 0111, unblock gives
// 0100 and set gives 0011.
int32_t guest_sigprocmask(int32_t how, const uint32_t* set, uint32_t* old_set) {
    if (old_set != nullptr) {
        std::memcpy(old_set, t_signal_mask, sizeof(t_signal_mask));
    }
    // A null set is a pure query, so how is not checked.
    if (set == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < kSigsetWords; ++i) {
        switch (how) {
        case 1: // block
            t_signal_mask[i] |= set[i];
            break;
        case 2: // unblock
            t_signal_mask[i] &= ~set[i];
            break;
        case 3: // set
            t_signal_mask[i] = set[i];
            break;
        default:
            // A bad how is caught on the first word, before any part of the mask has changed.
            return fail_with_errno(kConsoleEINVAL);
        }
    }
    return 0;
}

int32_t guest_sigfillset(uint32_t* set) {
    if (set == nullptr) {
        return fail_with_errno(kConsoleEINVAL);
    }
    for (size_t i = 0; i < kSigsetWords; ++i) {
        set[i] = 0xFFFFFFFFu;
    }
    return 0;
}

// who is passed on unchanged: 0 reads the CPU times of the process, 1 those of the calling thread.
int32_t guest_getrusage(int32_t who, void* usage) {
    if ((who != 0 && who != 1) || usage == nullptr) {
        return fail_with_errno(kConsoleEINVAL);
    }
    std::memset(usage, 0, kGuestRusageSize);
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    // Four 64-bit fields open the record: user seconds and microseconds, then system ones.
    // 2,500,000 us becomes 2 and 500,000. If the host cannot tell, the call still succeeds with
    // the zeros written above.
    if (process_cpu_times(who, &user_us, &system_us) == 0) {
        const int64_t times[4] = {static_cast<int64_t>(user_us / 1'000'000),
                                  static_cast<int64_t>(user_us % 1'000'000),
                                  static_cast<int64_t>(system_us / 1'000'000),
                                  static_cast<int64_t>(system_us % 1'000'000)};
        std::memcpy(usage, times, sizeof(times));
    }
    return 0;
}

} // namespace libkernel
