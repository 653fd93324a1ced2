// The console stat record of paths, devices and descriptors.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "runtime/kernel/files/file_natives.h"
#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/files/guest_paths.h"

namespace {

constexpr size_t kHostPathSize = 4096;
constexpr uint32_t kInodeMix = 0x9E3779B1;

// Only the mode is set; size, times and identity stay zero for a device.
void fill_device(GuestStat* record) {
    std::memset(record, 0, sizeof(*record));
    record->st_mode = kGuestModeDevice;
}

void fill_from_host(const struct stat& info, GuestStat* record) {
    // Fields with no assignment below, such as the owner and the nanoseconds, reach the game as
    // zero.
    std::memset(record, 0, sizeof(*record));
    // The file's identity: its volume and a 32-bit mix of its 64-bit index.
    const uint64_t inode = static_cast<uint64_t>(info.st_ino);
    record->st_dev = static_cast<uint32_t>(info.st_dev);
    // An index below 2^32 passes unchanged, as its upper half is zero. For 0x100000005 the result
    // is 0x9E3779B1 ^ 5 = 0x9E3779B4. The product wraps at 32 bits, and distinct indexes can still
    // collide.
    record->st_ino = static_cast<uint32_t>(inode >> 32) * kInodeMix ^ static_cast<uint32_t>(inode);
    // The host's permission bits are not passed on, and whatever is not a folder is reported as a
    // regular file.
    record->st_mode = S_ISDIR(info.st_mode) ? kGuestModeDirectory : kGuestModeFile;
    record->st_nlink = static_cast<uint16_t>(info.st_nlink);
    record->st_atim.seconds = info.st_atim.tv_sec;
    record->st_mtim.seconds = info.st_mtim.tv_sec;
    record->st_ctim.seconds = info.st_ctim.tv_sec;
    record->st_size = info.st_size;
    // Counts 512-byte blocks rounded up from the size, not the space used on disk: 0 bytes give 0,
    // 513 give 2.
    record->st_blocks = (info.st_size + 511) / 512;
    record->st_blksize = 4096;
    // Copied from the change time, so it must come after that is set.
    record->st_birthtim = record->st_ctim;
}

int64_t path_status(const char* guest_path, GuestStat* record) {
    // The null check guards the string comparison; a null path goes on to the resolver, which
    // answers ENOENT.
    if (guest_path != nullptr && guest_device_kind(guest_path) != kGuestDeviceNone) {
        if (record == nullptr) {
            return -EFAULT;
        }
        fill_device(record);
        return 0;
    }
    char host[kHostPathSize];
    if (const int resolved = guest_path_to_host(guest_path, host, sizeof(host)); resolved != 0) {
        return -resolved;
    }
    // Comes after path resolution, so an unresolvable path wins over a null record.
    if (record == nullptr) {
        return -EFAULT;
    }
    const bool traced = file_trace_on() && !is_game_path(guest_path);
    struct stat info;
    if (stat(host, &info) != 0) {
        // Kept before printing, since printf may change errno.
        const int error = errno;
        if (traced) {
            std::printf("File trace: stat(%s) -> errno %d\n", guest_path, error);
        }
        return -error;
    }
    if (traced) {
        std::printf("File trace: stat(%s) -> %lld bytes\n", guest_path,
                    static_cast<long long>(info.st_size));
    }
    fill_from_host(info, record);
    return 0;
}

int64_t descriptor_status(int32_t number, GuestStat* record) {
    // Holds the entry until return, so a close on another thread cannot release the listing or
    // host descriptor during the call.
    DescriptorUse use(number);
    if (!use.valid()) {
        return -EBADF;
    }
    if (record == nullptr) {
        return -EFAULT;
    }
    // Devices have no host descriptor and must return before fstat. Numbers 0 to 2 report kind 0
    // and go on to the host's streams.
    if (use.device_kind() != 0) {
        fill_device(record);
        return 0;
    }
    struct stat info;
    // An open folder has no host descriptor either, so its status is read by path; if it has since
    // been removed, the answer is EBADF.
    if (use.is_directory()) {
        // The folder as it was resolved at open; a guest path may be longer than the entry keeps.
        if (stat(use.entry()->listing->host_folder.c_str(), &info) != 0) {
            return -EBADF;
        }
    } else if (fstat(use.host_descriptor(), &info) != 0) {
        return -errno;
    }
    fill_from_host(info, record);
    return 0;
}

} // namespace

namespace libkernel {

int64_t sceKernelFstat(int32_t descriptor, GuestStat* record) {
    const int64_t result = descriptor_status(descriptor, record);
    // The worker returns a negated errno, while the converter expects it positive.
    return result == 0 ? 0 : kernel_file_error(static_cast<int>(-result));
}

int32_t guest_fstat(int32_t descriptor, GuestStat* record) {
    const int64_t result = descriptor_status(descriptor, record);
    return result == 0 ? 0 : posix_file_error(static_cast<int>(-result));
}

int64_t sceKernelStat(const char* path, GuestStat* record) {
    const int64_t result = path_status(path, record);
    return result == 0 ? 0 : kernel_file_error(static_cast<int>(-result));
}

} // namespace libkernel
