#include "platform/thread.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Platform {

namespace {

// The kernel keeps 15 bytes of a thread name plus the terminator.
constexpr size_t kHostNameBytes = 15;

thread_local bool t_named = false;
thread_local std::string t_full_name;

// Full names given to other threads, read back by those threads on their first
// CurrentThreadFullName. Leaked: threads may name each other during exit.
struct ForeignNames {
    std::mutex lock;
    std::unordered_map<pthread_t, std::string> names;
};

ForeignNames& Foreign() {
    static auto* names = new ForeignNames;
    return *names;
}

// Full names by kernel thread id, for reports that list every thread of the process; the host
// itself keeps only the 15-byte prefix. Leaked like the foreign names.
struct NamesById {
    std::mutex lock;
    std::unordered_map<uint64_t, std::string> names;
};

NamesById& ById() {
    static auto* names = new NamesById;
    return *names;
}

// Drops the calling thread's entry when it ends, so that a reused id does not inherit it.
struct ByIdEntry {
    bool recorded = false;
    ~ByIdEntry() {
        if (recorded) {
            NamesById& by_id = ById();
            std::lock_guard guard{by_id.lock};
            by_id.names.erase(static_cast<uint64_t>(gettid()));
        }
    }
};
thread_local ByIdEntry t_by_id;

void RecordNameById(const std::string& name) {
    NamesById& by_id = ById();
    std::lock_guard guard{by_id.lock};
    by_id.names[static_cast<uint64_t>(gettid())] = name;
    t_by_id.recorded = true;
}

// A prefix of at most 15 bytes that does not cut a UTF-8 sequence or pass a NUL.
std::string HostName(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.size() <= kHostNameBytes) {
        return std::string{name};
    }
    size_t cut = kHostNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string{name.substr(0, cut)};
}

} // namespace

void SetCurrentThreadName(std::string_view name) {
    t_full_name.assign(name);
    t_named = true;
    pthread_setname_np(pthread_self(), HostName(name).c_str());
    RecordNameById(t_full_name);
    ForeignNames& foreign = Foreign();
    std::lock_guard guard{foreign.lock};
    foreign.names.erase(pthread_self());
}

void SetThreadName(std::thread::native_handle_type thread, std::string_view name) {
    if (pthread_equal(thread, pthread_self())) {
        SetCurrentThreadName(name);
        return;
    }
    ForeignNames& foreign = Foreign();
    std::lock_guard guard{foreign.lock};
    if (pthread_setname_np(thread, HostName(name).c_str()) == 0) {
        foreign.names[thread] = std::string{name};
    }
}

std::optional<std::string> CurrentThreadFullName() {
    if (t_named) {
        return t_full_name;
    }
    ForeignNames& foreign = Foreign();
    std::unique_lock guard{foreign.lock};
    const auto it = foreign.names.find(pthread_self());
    if (it == foreign.names.end()) {
        return std::nullopt;
    }
    std::string name = std::move(it->second);
    foreign.names.erase(it);
    guard.unlock();
    // A thread id may be reused after a named thread ended: trust the entry only
    // while the host still carries its prefix.
    char host[kHostNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), host, sizeof(host)) != 0 || HostName(name) != host) {
        return std::nullopt;
    }
    t_full_name = std::move(name);
    t_named = true;
    RecordNameById(t_full_name);
    return t_full_name;
}

std::optional<std::string> ThreadFullName(uint64_t system_id) {
    NamesById& by_id = ById();
    std::lock_guard guard{by_id.lock};
    const auto it = by_id.names.find(system_id);
    if (it == by_id.names.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
    // Nice values relative to the process's own. One nice step moves only about
    // 10% of CPU share, so a priority level is five steps; time critical is the
    // strongest the host allows. Raising needs CAP_SYS_NICE or RLIMIT_NICE.
    static const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int delta = 0;
    switch (priority) {
    case ThreadPriority::BelowNormal:
        delta = 5;
        break;
    case ThreadPriority::Normal:
        delta = 0;
        break;
    case ThreadPriority::AboveNormal:
        delta = -5;
        break;
    case ThreadPriority::Highest:
        delta = -10;
        break;
    case ThreadPriority::TimeCritical:
        delta = -20;
        break;
    case ThreadPriority::Idle:
        // Not SCHED_IDLE: that class gets almost no time while other work runs.
        delta = 10;
        break;
    }
    const int nice = std::clamp(base + delta, -20, 19);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}

} // namespace Platform
