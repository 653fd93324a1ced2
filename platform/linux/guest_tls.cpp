/*
 * Covers the thread services that depend on the host: the GS base of the current thread, its stack
 * bounds, thread creation and joining over pthreads, and CPU usage figures. SnapshotProcessThreads
 * walks /proc/self/task and has ThreadCpuMs and ReadSmallFile fetch the details of each entry.
 * Threads can end during that walk, so unreadable entries are dropped, not treated as errors.
 */
#include "platform/guest_tls.h"

#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string_view>
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

bool SetGuestSegmentBase(void* block) {
    // This CPU family may lack FSGSBASE, so the kernel call is the portable way.
    return syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(block)) == 0;
}

// Null is returned both when the call fails and when the base is zero.
void* GuestSegmentBase() {
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) != 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(base);
}

// Low is the lowest address of the stack, so the stack grows down towards it from low + size.
// Neither output is written on failure.
bool CurrentThreadStack(uint64_t* low, uint64_t* size) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return false;
    }
    void* address = nullptr;
    size_t bytes = 0;
    const bool ok = pthread_attr_getstack(&attr, &address, &bytes) == 0;
    // Needed on both outcomes, as pthread_getattr_np may have allocated memory inside the
    // attributes.
    pthread_attr_destroy(&attr);
    if (ok) {
        *low = reinterpret_cast<uint64_t>(address);
        *size = bytes;
    }
    return ok;
}

uint64_t CurrentThreadSystemId() {
    return static_cast<uint64_t>(gettid());
}

// Returns 0 or an error number directly, as pthreads do, without going through errno. The id is
// written only on success.
int CreateHostThread(uint64_t stack_size, HostThreadBody body, void* argument, HostThreadId* id) {
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error != 0) {
        return error;
    }
    // Rejects sizes below the system minimum; the thread is then not created and the error goes to
    // the caller.
    error = pthread_attr_setstacksize(&attr, stack_size);
    if (error == 0) {
        static_assert(sizeof(pthread_t) <= sizeof(HostThreadId));
        pthread_t thread{};
        error = pthread_create(&thread, &attr, body, argument);
        if (error == 0) {
            *id = static_cast<HostThreadId>(thread);
        }
    }
    pthread_attr_destroy(&attr);
    return error;
}

// Waits for the thread to end and drops its return value. A thread is either joined once or
// detached, not both.
int JoinHostThread(HostThreadId id) {
    return pthread_join(static_cast<pthread_t>(id), nullptr);
}

int DetachHostThread(HostThreadId id) {
    return pthread_detach(static_cast<pthread_t>(id));
}

HostThreadId CurrentHostThread() {
    return static_cast<HostThreadId>(pthread_self());
}

void YieldHostThread() {
    sched_yield();
}

namespace {

// Reads a small /proc file whole; empty on failure.
std::string ReadSmallFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[1024];
    // One read is made, so content past 1023 bytes is cut off.
    const ssize_t got = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string{};
}

// utime + stime of /proc/self/task/<tid>/stat in milliseconds; false when unreadable.
bool ThreadCpuMs(const char* tid, double* ms) {
    char path[320];
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/stat", tid);
    const std::string stat = ReadSmallFile(path);
    // The command name may hold spaces and parentheses: fields restart after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After ')' come state (field 3) ... utime is field 14, stime field 15.
    if (std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return false;
    }
    // The kernel counts these times in clock ticks: at 100 ticks a second, 250 ticks are 2500 ms.
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) {
        return false;
    }
    *ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks);
    return true;
}

} // namespace

std::vector<ThreadCpuSample> SnapshotProcessThreads(size_t limit) {
    std::vector<ThreadCpuSample> samples;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return samples;
    }
    // Only samples that were kept count towards the limit.
    while (samples.size() < limit) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        ThreadCpuSample sample;
        // Typically the thread ended after its entry was listed.
        if (!ThreadCpuMs(entry->d_name, &sample.cpu_ms)) {
            continue;
        }
        sample.system_id = std::strtoull(entry->d_name, nullptr, 10);
        char path[320];
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
        sample.name = ReadSmallFile(path);
        // The kernel ends the name with a newline, which has to go before the prefix comparison
        // below or no full name would match.
        while (!sample.name.empty() && sample.name.back() == '\n') {
            sample.name.pop_back();
        }
        // The host keeps a prefix; the full name is ours while the host still shows its prefix.
        if (std::optional<std::string> full = ThreadFullName(sample.system_id);
            full && full->compare(0, sample.name.size(), sample.name) == 0) {
            sample.name = std::move(*full);
        }
        samples.push_back(std::move(sample));
    }
    closedir(dir);
    return samples;
}

long ProcessHardwareThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Zero selects the calling thread, so the count reflects the processors it may run on, not
    // those installed. A result of 0 means the mask could not be read.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 0;
    }
    return CPU_COUNT(&set);
}

} // namespace Platform
