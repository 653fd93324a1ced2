// Opening guest paths: devices, folders (listed at open) and host files.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/kernel/files/file_natives.h"
#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/files/host_name_lookup.h"
#include "runtime/modules/module_services.h"

namespace {

// The sum 0x800 + 0x400 + 0x200 + 0x8 + 0x3; the directory flag is left out, so game folders can
// still be opened with it.
constexpr int32_t kGuestWriteFlags = 0xE0B;  // write-only, read-write, append, create, truncate, exclusive
constexpr size_t kHostPathSize = 4096;
constexpr size_t kCallersSize = 2048;
constexpr uint32_t kCallerLimit = 32;

struct DeviceName {
    const char* path;
    GuestDeviceKind kind;
};

constexpr DeviceName kDevices[] = {
    {"/dev/urandom", kGuestDeviceRandom}, {"/dev/random", kGuestDeviceRandom},
    {"/dev/srandom", kGuestDeviceRandom}, {"/dev/rng", kGuestDeviceRandom},
    {"/dev/zero", kGuestDeviceZero},      {"/dev/null", kGuestDeviceNull},
};

// Guest flag numbers need not equal the host's, so each is translated by name and unknown bits are
// dropped. For example, 0x601 (write-only, create, truncate) gives O_WRONLY | O_CREAT | O_TRUNC |
// O_CLOEXEC. An access mode of 3 is treated as read-write.
int host_open_flags(int32_t flags) {
    int host = 0;
    switch (flags & 3) {
    case 0:
        host = O_RDONLY;
        break;
    case 1:
        host = O_WRONLY;
        break;
    default:
        host = O_RDWR;
        break;
    }
    if (flags & kGuestOpenAppend) {
        host |= O_APPEND;
    }
    if (flags & kGuestOpenCreate) {
        host |= O_CREAT;
    }
    if (flags & kGuestOpenTruncate) {
        host |= O_TRUNC;
    }
    if (flags & kGuestOpenExclusive) {
        host |= O_EXCL;
    }
    return host | O_CLOEXEC;
}

// Returns the error as well as counting it, so callers can return this call directly.
int32_t not_found(const char* guest_path) {
    file_counters().not_found.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: open(%s) -> not found\n", guest_path);
    return -ENOENT;
}

} // namespace

int32_t guest_device_kind(const char* guest_path) {
    for (const DeviceName& device : kDevices) {
        if (std::strcmp(guest_path, device.path) == 0) {
            return device.kind;
        }
    }
    return kGuestDeviceNone;
}

int32_t guest_file_open(const char* guest_path, int32_t flags) {
    if (guest_path == nullptr) {
        return -ENOENT;
    }
    // Devices are matched before any mount is looked up and whatever the flags are; they get a
    // number without a host descriptor.
    if (const int32_t kind = guest_device_kind(guest_path); kind != kGuestDeviceNone) {
        return allocate_descriptor(-1, kind, nullptr, guest_path);
    }
    // Checked before the path is resolved, so opening "/app0/x" with create answers EROFS even
    // when the file does not exist.
    if (is_game_path(guest_path) && (flags & kGuestWriteFlags) != 0) {
        return -EROFS;
    }
    char host[kHostPathSize];
    if (const int resolved = guest_path_to_host(guest_path, host, sizeof(host)); resolved != 0) {
        return -resolved;
    }
    struct stat info;
    const bool exists = stat(host, &info) == 0;
    // Saved at once, because later calls may overwrite errno.
    const int status_error = exists ? 0 : errno;
    if (exists && S_ISDIR(info.st_mode)) {
        // A folder opens for reading only, with or without the directory flag.
        if ((flags & 3) != 0) {
            return -EISDIR;
        }
        DirectoryListing* listing = list_directory(host);
        if (listing == nullptr) {
            return -EACCES;
        }
        // The table takes over the listing here, and frees it itself if no number is left.
        return allocate_descriptor(-1, kGuestDeviceNone, listing, guest_path);
    }
    // Folders have already returned, so this is a missing path or something that is not a folder.
    if (flags & kGuestOpenDirectory) {
        return status_error == ENOENT ? not_found(guest_path) : -ENOTDIR;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        return -EACCES; // a pipe, socket or device in a mounted folder
    }
    // Without blocking: a pipe put in place after the check above must not hold the thread.
    const int descriptor = open(host, host_open_flags(flags) | O_NONBLOCK | O_NOCTTY, 0666);
    if (descriptor < 0) {
        const int error = errno;
        return error == ENOENT ? not_found(guest_path) : -error;
    }
    struct stat opened_info;
    // Looks at the opened file itself, since the path may have come to name something else after
    // the first check.
    if (fstat(descriptor, &opened_info) != 0 || !S_ISREG(opened_info.st_mode)) {
        close(descriptor);
        return -EACCES;
    }
    // The flag was wanted for the open alone; it is cleared so that later calls on the descriptor
    // behave as usual.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    if (flags & kGuestOpenCreate) {
        // The cached listing of the parent folder may lack the new name; dropping it makes the
        // next case-insensitive lookup read the folder again.
        forget_folder_listing(host, false);
    }
    // On failure the host descriptor is already closed by the callee, so closing it here would be
    // a second close.
    const int32_t number = allocate_descriptor(descriptor, kGuestDeviceNone, nullptr, guest_path);
    if (number >= 0 && file_trace_on() && !is_game_path(guest_path)) {
        char callers[kCallersSize];
        format_guest_callers(callers, sizeof(callers), kCallerLimit);
        std::printf("File trace: open(%s, 0x%x) -> fd %d, %lld bytes\n    from %s\n", guest_path,
                    static_cast<unsigned>(flags), number, static_cast<long long>(opened_info.st_size),
                    callers);
    }
    return number;
}

namespace libkernel {

int64_t sceKernelOpen(const char* path, int32_t flags, uint32_t mode) {
    // The mode is not passed on: new files are created with 0666, less the host's umask.
    const int32_t result = guest_file_open(path, flags);
    return result >= 0 ? result : kernel_file_error(-result);
}

int64_t sceKernelClose(int32_t descriptor) {
    const int32_t result = guest_file_close(descriptor);
    return result == 0 ? 0 : kernel_file_error(-result);
}

} // namespace libkernel
