// Folder entries: rename, folder creation and removal, unlink, truncation by path, and the
// records of sceKernelGetdirentries.

#include <algorithm>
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

namespace {

constexpr size_t kHostPathSize = 4096;
constexpr int32_t kMinDirentBuffer = 512;
constexpr size_t kMaxDirentName = 255;

// Gives 0 with `host` filled in, or a negated errno. Game paths are refused before any resolution;
// a null path skips that test and is left to guest_path_to_host.
int64_t resolve_writable(const char* guest_path, char* host) {
    if (guest_path != nullptr && is_game_path(guest_path)) {
        return -EROFS;
    }
    const int resolved = guest_path_to_host(guest_path, host, kHostPathSize);
    return resolved == 0 ? 0 : -resolved;
}

int64_t file_rename(const char* old_path, const char* new_path) {
    // Both names are tested before either is resolved, so a game path on one side gives -EROFS
    // even if the other would not resolve.
    if ((old_path != nullptr && is_game_path(old_path)) || (new_path != nullptr && is_game_path(new_path))) {
        return -EROFS;
    }
    char old_host[kHostPathSize];
    char new_host[kHostPathSize];
    int64_t result = resolve_writable(old_path, old_host);
    if (result == 0) {
        result = resolve_writable(new_path, new_host);
    }
    if (result == 0 && (host_path_holds_mount(old_host) || host_path_holds_mount(new_host))) {
        result = -EBUSY;
    }
    if (result == 0) {
        result = rename(old_host, new_host) == 0 ? 0 : -errno;
        if (result == 0) {
            // Done after a successful rename, for both names; `true` because the entry may be a
            // folder with more below it.
            forget_folder_listing(old_host, true);
            forget_folder_listing(new_host, true);
        }
    }
    if (file_trace_on()) {
        std::printf("File trace: rename(%s, %s) -> %lld\n", old_path != nullptr ? old_path : "",
                    new_path != nullptr ? new_path : "", static_cast<long long>(result));
    }
    return result;
}

// mkdir, rmdir and unlink: the read-only rule, resolution, the host operation.
template <typename Operation>
int64_t change_entry(const char* name, const char* guest_path, bool tree, Operation operation) {
    char host[kHostPathSize];
    int64_t result = resolve_writable(guest_path, host);
    if (result == 0) {
        // The operation follows the host convention, nonzero with errno set, which is why
        // file_rmdir's mount test sets errno itself.
        result = operation(host) == 0 ? 0 : -errno;
        if (result == 0) {
            forget_folder_listing(host, tree);
        }
    }
    if (file_trace_on()) {
        std::printf("File trace: %s(%s) -> %lld\n", name, guest_path != nullptr ? guest_path : "",
                    static_cast<long long>(result));
    }
    return result;
}

// Created with 0777 less the process umask; the `mode` given to the exports is not passed down.
int64_t file_mkdir(const char* path) {
    return change_entry("mkdir", path, false, [](const char* host) { return mkdir(host, 0777); });
}

int64_t file_rmdir(const char* path) {
    return change_entry("rmdir", path, true, [](const char* host) {
        if (host_path_holds_mount(host)) {
            errno = EBUSY; // the mount's own folder
            return -1;
        }
        return rmdir(host);
    });
}

int64_t file_unlink(const char* path) {
    return change_entry("unlink", path, false, [](const char* host) { return unlink(host); });
}

int64_t file_truncate(const char* path, int64_t length) {
    char host[kHostPathSize];
    if (const int64_t resolved = resolve_writable(path, host); resolved != 0) {
        return resolved;
    }
    if (file_trace_on()) {
        std::printf("File trace: truncate(%s, %lld)\n", path, static_cast<long long>(length));
    }
    // Without O_CREAT a missing file fails with -ENOENT and is not created.
    const int descriptor = open(host, O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return -errno;
    }
    // The result is worked out before close(), which could overwrite errno.
    const int64_t result = ftruncate(descriptor, length) == 0 ? 0 : -errno;
    close(descriptor);
    return result;
}

int64_t directory_entries(int32_t number, char* buffer, int32_t length, int64_t* base_position) {
    // Held for the whole call in place of a hold: file_seek changes `position` under this mutex,
    // and finishing the entry, which deletes the listing, needs it too.
    std::lock_guard lock(file_mutex());
    GuestDescriptor* entry = descriptor_entry(number);
    if (entry == nullptr || entry->in_use == 0 ||
        (entry->holds.load(std::memory_order_acquire) & kDescriptorOpen) == 0) {
        return -EBADF;
    }
    if (entry->listing == nullptr) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    // Guarantees progress: the longest record is (255 + 16) & ~7 = 264 bytes, so one fits and a
    // result of 0 means the end of the folder. It also rejects negative lengths before the cast to
    // size_t below.
    if (length < kMinDirentBuffer) {
        return -EINVAL;
    }
    // Receives the entry index at which this call starts, before the loop moves it.
    if (base_position != nullptr) {
        *base_position = static_cast<int64_t>(entry->position);
    }
    const DirectoryListing& listing = *entry->listing;
    size_t stored = 0;
    // `position` counts entries, not bytes. A seek may have put it past the end, which simply
    // yields 0.
    while (entry->position < listing.count) {
        const uint64_t index = entry->position;
        const char* name = listing.names.data() + listing.offsets[index];
        const size_t name_length = std::min(std::strlen(name), kMaxDirentName);
        // Room for the 8-byte header, the name and at least one zero byte, rounded to 8: a
        // 7-letter name takes 23 & ~7 = 16 bytes, an 8-letter one 24.
        const size_t record_length = (name_length + 16) & ~size_t{7};
        if (stored + record_length > static_cast<size_t>(length)) {
            // The record that does not fit is not consumed; the next call begins with it.
            break;
        }
        char* record = buffer + stored;
        // Clearing the record first supplies the name's terminator and the padding.
        std::memset(record, 0, record_length);
        const GuestDirent header{static_cast<uint32_t>(index + 1), static_cast<uint16_t>(record_length),
                                 listing.types[index], static_cast<uint8_t>(name_length)};
        std::memcpy(record, &header, sizeof(header));
        std::memcpy(record + sizeof(header), name, name_length);
        stored += record_length;
        ++entry->position;
    }
    return static_cast<int64_t>(stored);
}

// The functions above report failure as a negated errno. This turns it into a kernel error code,
// while posix_result sets the guest's errno and returns -1.
int64_t kernel_result(int64_t result) {
    return result >= 0 ? result : kernel_file_error(static_cast<int>(-result));
}

int32_t posix_result(int64_t result) {
    return result >= 0 ? static_cast<int32_t>(result) : posix_file_error(static_cast<int>(-result));
}

} // namespace

namespace libkernel {

int64_t sceKernelGetdirentries(int32_t descriptor, char* buffer, int32_t length,
                               int64_t* base_position) {
    return kernel_result(directory_entries(descriptor, buffer, length, base_position));
}

int64_t sceKernelRename(const char* old_path, const char* new_path) {
    return kernel_result(file_rename(old_path, new_path));
}

// Shares its body with sceKernelRename; the two differ in how a failure is reported. The mkdir and
// rmdir pairs below work the same way.
int32_t guest_rename(const char* old_path, const char* new_path) {
    return posix_result(file_rename(old_path, new_path));
}

int64_t sceKernelTruncate(const char* path, int64_t length) {
    return kernel_result(file_truncate(path, length));
}

int64_t sceKernelMkdir(const char* path, uint32_t mode) {
    return kernel_result(file_mkdir(path));
}

int32_t guest_mkdir(const char* path, uint32_t mode) {
    return posix_result(file_mkdir(path));
}

int32_t guest_rmdir(const char* path) {
    return posix_result(file_rmdir(path));
}

int64_t sceKernelRmdir(const char* path) {
    return kernel_result(file_rmdir(path));
}

int64_t sceKernelUnlink(const char* path) {
    return kernel_result(file_unlink(path));
}

} // namespace libkernel
