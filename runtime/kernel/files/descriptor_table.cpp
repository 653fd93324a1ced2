/*
 * Keeps the fixed table that maps guest descriptor numbers to host descriptors, devices or folder
 * listings, and decides when an entry is torn down. An entry's `holds` word combines an open flag
 * with a count of calls in progress. Closing clears the flag, and whichever of the close or the
 * last release leaves the word at zero finishes the entry. Allocation and teardown run under the
 * file mutex, while taking a hold needs just an atomic exchange. Finished closes are counted and
 * announced so that other code can wait for them.
 */
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/process/host_errno.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/kernel_error.h"

namespace {

// Indexed by the guest number itself, so the slots below kFirstGuestDescriptor stay unused.
GuestDescriptor g_descriptors[kGuestDescriptorCount];
// Finished closes, under the file mutex: waiters for files to close sleep on them.
uint64_t g_closes = 0;
std::condition_variable g_closed;

// Closes the host descriptor and frees the number; the file mutex is held.
int finish_entry_locked(GuestDescriptor* entry) {
    int result = 0;
    // A failing host close is reported as -errno, but the entry is freed all the same.
    if (entry->host_descriptor >= 0 && close(entry->host_descriptor) != 0) {
        result = -errno;
    }
    delete entry->listing;
    entry->listing = nullptr;
    entry->host_descriptor = -1;
    entry->device_kind = 0;
    entry->position = 0;
    entry->guest_path[0] = '\0';
    entry->in_use = 0;
    // Counted under the mutex before the wake-up, because the waiters' condition compares this
    // number.
    ++g_closes;
    g_closed.notify_all();
    return result;
}

} // namespace

std::mutex& file_mutex() {
    static std::mutex* mutex = new std::mutex;  // used until the process ends
    return *mutex;
}

FileCounters& file_counters() {
    static FileCounters* counters = new FileCounters;
    return *counters;
}

// The environment is read once, on the first call; a value beginning with '1' turns the trace on.
bool file_trace_on() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FILE_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

int64_t kernel_file_error(int host_errno) {
    return static_cast<int64_t>(kernel_error(map_host_errno(host_errno)));
}

int32_t posix_file_error(int host_errno) {
    *errno_location() = map_host_errno(host_errno);
    return -1;
}

// Checks the range and nothing else: the entry may be free or closing, so callers look at `in_use`
// and `holds` themselves.
GuestDescriptor* descriptor_entry(int32_t number) {
    if (number < kFirstGuestDescriptor || number >= kGuestDescriptorCount) {
        return nullptr;
    }
    return &g_descriptors[number];
}

// Adds one use while the open flag is set. A plain increment could revive an entry whose close has
// begun, so a failed exchange reloads `state` and the flag is tested again. A non-null result must
// be given back with release_descriptor.
GuestDescriptor* hold_descriptor(int32_t number) {
    GuestDescriptor* entry = descriptor_entry(number);
    if (entry == nullptr) {
        return nullptr;
    }
    uint32_t state = entry->holds.load(std::memory_order_acquire);
    do {
        if ((state & kDescriptorOpen) == 0) {
            return nullptr;
        }
    } while (!entry->holds.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel));
    return entry;
}

// fetch_sub returns the value before the subtraction. While the open flag is set that is not 1, so
// releasing an open file leaves it alone; once a close has cleared the flag, 1 means that this was
// the last use.
void release_descriptor(GuestDescriptor* entry) {
    // The last use of a closed entry finishes it.
    if (entry->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(file_mutex());
        finish_entry_locked(entry);
    }
}

// Takes ownership of the host descriptor and the listing even on failure: with a full table both
// are released and the caller gets -EMFILE.
int32_t allocate_descriptor(int32_t host_descriptor, int32_t device_kind, DirectoryListing* listing,
                            const char* guest_path) {
    std::lock_guard lock(file_mutex());
    for (int32_t number = kFirstGuestDescriptor; number < kGuestDescriptorCount; ++number) {
        GuestDescriptor& entry = g_descriptors[number];
        if (entry.in_use != 0) {
            continue;
        }
        entry.in_use = 1;
        entry.host_descriptor = host_descriptor;
        entry.device_kind = device_kind;
        entry.listing = listing;
        entry.position = 0;
        std::snprintf(entry.guest_path, sizeof(entry.guest_path), "%s", guest_path);
        // Stored last, with release order: hold_descriptor reads `holds` without the mutex, and
        // seeing the open flag must also show it the fields set above.
        entry.holds.store(kDescriptorOpen, std::memory_order_release);
        file_counters().opened.fetch_add(1, std::memory_order_relaxed);
        return number;
    }
    if (host_descriptor >= 0) {
        close(host_descriptor);
    }
    delete listing;
    return -EMFILE;
}

int32_t guest_file_close(int32_t number) {
    if (number >= 0 && number < kFirstGuestDescriptor) {
        return 0;
    }
    GuestDescriptor* entry = descriptor_entry(number);
    if (entry == nullptr) {
        return -EBADF;
    }
    std::lock_guard lock(file_mutex());
    // An entry can be in use with its flag already cleared, while an earlier close waits for a
    // running call; a second close then gets -EBADF.
    if (entry->in_use == 0 || (entry->holds.load(std::memory_order_acquire) & kDescriptorOpen) == 0) {
        return -EBADF;
    }
    if (file_trace_on() && entry->device_kind == 0 &&
        (entry->guest_path[0] == '\0' || !is_game_path(entry->guest_path))) {
        std::printf("File trace: close(fd %d %s)\n", number, entry->guest_path);
    }
    // With one read in progress `before` is the flag plus 1, and the entry is left to that read's
    // release; with none it is finished here.
    const uint32_t before = entry->holds.fetch_and(~kDescriptorOpen, std::memory_order_acq_rel);
    if ((before & ~kDescriptorOpen) == 0) {
        return finish_entry_locked(entry);
    }
    return 0;  // the call still using it finishes it
}

size_t guest_files_open_for_writing(const char* guest_folder) {
    const size_t length = std::strlen(guest_folder);
    size_t count = 0;
    std::lock_guard lock(file_mutex());
    for (const GuestDescriptor& entry : g_descriptors) {
        // The character after the prefix must end the path or be a slash: `/data/a` matches
        // `/data/a/x` but not `/data/ab`.
        if (entry.in_use == 0 || entry.host_descriptor < 0 ||
            (entry.holds.load(std::memory_order_acquire) & kDescriptorOpen) == 0 ||
            std::strncmp(entry.guest_path, guest_folder, length) != 0 ||
            (entry.guest_path[length] != '\0' && entry.guest_path[length] != '/')) {
            continue;
        }
        const int flags = fcntl(entry.host_descriptor, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            ++count;
        }
    }
    return count;
}

uint64_t guest_file_closes() {
    std::lock_guard lock(file_mutex());
    return g_closes;
}

// Take `seen` from guest_file_closes() before checking what you wait for: a close in between then
// ends the wait at once. It also returns, without saying so, when the deadline passes.
void wait_guest_file_close(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(file_mutex());
    g_closed.wait_until(lock, deadline, [seen] { return g_closes != seen; });
}

// Numbers below kFirstGuestDescriptor are used directly as host descriptors and take no hold.
DescriptorUse::DescriptorUse(int32_t number) {
    if (number >= 0 && number < kFirstGuestDescriptor) {
        host_ = number;
        valid_ = true;
        return;
    }
    entry_ = hold_descriptor(number);
    if (entry_ != nullptr) {
        host_ = entry_->host_descriptor;
        valid_ = true;
    }
}

DescriptorUse::~DescriptorUse() {
    if (entry_ != nullptr) {
        release_descriptor(entry_);
    }
}

// Tears entries down whatever their hold count, so no call may be using a descriptor meanwhile.
void reset_descriptors_for_test() {
    std::lock_guard lock(file_mutex());
    for (GuestDescriptor& entry : g_descriptors) {
        if (entry.in_use != 0) {
            entry.holds.store(0, std::memory_order_release);
            finish_entry_locked(&entry);
        }
    }
    FileCounters& counters = file_counters();
    counters.opened = 0;
    counters.reads = 0;
    counters.bytes_read = 0;
    counters.writes = 0;
    counters.not_found = 0;
}
