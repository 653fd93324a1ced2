// Reads, writes, seeks, size changes and syncs on guest descriptors.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/kernel/files/file_natives.h"
#include "runtime/kernel/files/file_state.h"
#include "runtime/kernel/process/host_file_io.h"
#include "runtime/kernel/process/host_random.h"
#include "runtime/kernel/threads/slow_wait.h"

namespace {

// Longer requests are cut to this length. A cut read of a file is then completed by
// finish_short_read, while a cut write returns the smaller count to the guest.
constexpr uint64_t kMaxHostTransfer = 0x7FFFF000;
constexpr uint64_t kHostBufferSize = 0x100000;
constexpr uint64_t kGuestPage = 4096;

// 0 means no limit. Another value shortens the first host request, which drives reads into
// finish_short_read.
std::atomic<uint64_t> g_read_limit_for_test{0};

// A write-protected guest page (one the GPU side mirrors) faults here, in the runtime's own
// code where the fault handling can unprotect it, and not inside the host read.
void touch_guest_pages(void* buffer, uint64_t length) {
    if (length == 0) {
        return;
    }
    // The byte is written back unchanged; volatile keeps the compiler from dropping the load and
    // the store.
    auto* first = static_cast<volatile uint8_t*>(buffer);
    *first = *first;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t end = start + length;
    // The first byte was touched above, so the loop starts at the next page boundary: for 0x20
    // bytes at 0x1FF0 it touches 0x2000 and stops. `page > start` ends it if the address wraps
    // around.
    for (uintptr_t page = (start & ~(kGuestPage - 1)) + kGuestPage; page < end && page > start;
         page += kGuestPage) {
        auto* byte = reinterpret_cast<volatile uint8_t*>(page);
        *byte = *byte;
    }
}

// The same for a buffer a host call only reads: a page the GPU side holds back (a deferred
// readback of a drawn target) faults here and is filled first; inside write(2) it would be
// EFAULT.
void touch_guest_pages_for_reading(const void* buffer, uint64_t length) {
    // A null buffer is passed over here and left to the host call.
    if (length == 0 || buffer == nullptr) {
        return;
    }
    // Loads without storing back, because the source may lie in memory the guest can only read.
    const auto* first = static_cast<const volatile uint8_t*>(buffer);
    (void)*first;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t end = start + length;
    for (uintptr_t page = (start & ~(kGuestPage - 1)) + kGuestPage; page < end && page > start;
         page += kGuestPage) {
        (void)*reinterpret_cast<const volatile uint8_t*>(page);
    }
}

// Follows the host convention of -1 with errno set. Kinds other than zero and null are filled with
// random bytes, so a further device needs its own case.
int64_t device_read(int32_t kind, void* buffer, uint64_t length) {
    switch (kind) {
    case kGuestDeviceZero:
        std::memset(buffer, 0, length);
        return static_cast<int64_t>(length);
    case kGuestDeviceNull:
        return 0;
    default:
        if (fill_random(buffer, length) != 0) {
            errno = EIO;
            return -1;
        }
        return static_cast<int64_t>(length);
    }
}

// Completes a read that came back short while the file holds more, through a host buffer.
int64_t finish_short_read(int32_t number, const char* path, int host, void* buffer, uint64_t length,
                          int64_t start, int64_t result) {
    // A failed first read counts as 0 bytes done. Its errno is kept aside, since the calls below
    // may overwrite it.
    uint64_t done = result > 0 ? static_cast<uint64_t>(result) : 0;
    const int error = result < 0 ? errno : 0;
    struct stat info;
    // Nothing is left to do when the request is filled, the size is unknown or the file has ended.
    // For a 100-byte file read from 60, a result of 40 is complete however much was asked for.
    if (done >= length || fstat(host, &info) != 0 ||
        static_cast<uint64_t>(start) + done >= static_cast<uint64_t>(info.st_size)) {
        errno = error != 0 ? error : errno;
        return result;
    }
    // Without memory for the buffer the caller gets the first read's result and errno back.
    std::unique_ptr<uint8_t[]> bounce(new (std::nothrow) uint8_t[kHostBufferSize]);
    if (!bounce) {
        errno = error;
        return result;
    }
    // Stops at the end of the file: size 1000, start 900 and length 500 give 100. The subtraction
    // cannot wrap, because start + done was found to be below the size.
    const uint64_t limit = std::min(static_cast<uint64_t>(info.st_size) - static_cast<uint64_t>(start), length);
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < limit) {
        const uint64_t piece = std::min(limit - done, kHostBufferSize);
        const int64_t got =
            Platform::ReadFileAt(host, bounce.get(), piece, static_cast<uint64_t>(start) + done);
        if (got <= 0) {
            break;
        }
        // The guest memory is written by the runtime's own code here, so a protected page faults
        // where the fault handling can deal with it.
        std::memcpy(bytes + done, bounce.get(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    std::printf("Runtime: file read into guest memory came back short (%lld of %llu bytes, errno "
                "%d, fd %d %s); finished through a host buffer: %llu bytes\n",
                static_cast<long long>(result), static_cast<unsigned long long>(length), error,
                number, path, static_cast<unsigned long long>(done));
    // Without any progress the first result stands, with its errno. Otherwise the bytes copied
    // count as a success, even if the first read had failed.
    if (done == 0) {
        errno = error;
        return result;
    }
    return static_cast<int64_t>(done);
}

// guest_file_pread passes its length as the limit too, so there only the test limit can shorten
// the request.
uint64_t first_request(uint64_t length, uint64_t limit) {
    const uint64_t test_limit = g_read_limit_for_test.load(std::memory_order_relaxed);
    const uint64_t capped = std::min(length, limit);
    return test_limit != 0 ? std::min(capped, test_limit) : capped;
}

// Counts successful reads, those of 0 bytes at the end of a file included. Device reads return
// before reaching it.
int64_t counted_read(int64_t result) {
    if (result >= 0) {
        FileCounters& counters = file_counters();
        counters.reads.fetch_add(1, std::memory_order_relaxed);
        counters.bytes_read.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
    }
    return result;
}

// 0 to 2 or a held file: the host descriptor; else -EBADF (devices and folders included).
int file_descriptor_of(const DescriptorUse& use) {
    if (!use.valid() || use.device_kind() != 0 || use.host_descriptor() < 0) {
        return -EBADF;
    }
    return use.host_descriptor();
}

} // namespace

int64_t guest_file_read(int32_t number, void* buffer, uint64_t length) {
    DescriptorUse use(number);
    if (!use.valid() || use.is_directory()) {
        return -EBADF;
    }
    // A null buffer is accepted for an empty read, which touches no memory.
    if (buffer == nullptr && length != 0) {
        return -EFAULT;
    }
    touch_guest_pages(buffer, length);
    if (use.device_kind() != 0) {
        const int64_t got = device_read(use.device_kind(), buffer, length);
        return got >= 0 ? got : -errno;
    }
    const int host = use.host_descriptor();
    // Remembers where the read begins. It is -1 where the host cannot seek, as on a pipe; a short
    // read is normal there and is not completed.
    const off_t start = lseek(host, 0, SEEK_CUR);
    const uint64_t began = slow_wait_begin();
    int64_t result = Platform::ReadFile(host, buffer, first_request(length, kMaxHostTransfer));
    // Also true at a plain end of file; finish_short_read tells the two cases apart and returns
    // that result unchanged.
    if (start >= 0 && (result < 0 || static_cast<uint64_t>(result) < length)) {
        result = finish_short_read(number, use.path(), host, buffer, length, start, result);
        const int error = errno;
        if (result > 0) {
            // Puts the host position right behind the bytes delivered: 40 read directly and 60
            // through the buffer, from 0, must leave it at 100.
            lseek(host, start + result, SEEK_SET);
        }
        // Restores the read's errno, which the lseek above may have replaced.
        errno = error;
    }
    // Copied before the slow-wait report and the trace, which may change errno.
    const int error = errno;
    slow_wait_report("file read", began, "bytes", static_cast<int64_t>(length));
    if (result < 0) {
        if (file_trace_on()) {
            std::printf("File trace: read(fd %d %s, %llu) failed, errno %d\n", number, use.path(),
                        static_cast<unsigned long long>(length), error);
        }
        return -error;
    }
    return counted_read(result);
}

int64_t guest_file_pread(int32_t number, void* buffer, uint64_t length, int64_t offset) {
    DescriptorUse use(number);
    if (!use.valid() || use.is_directory()) {
        return -EBADF;
    }
    if (buffer == nullptr && length != 0) {
        return -EFAULT;
    }
    touch_guest_pages(buffer, length);
    if (use.device_kind() != 0) {
        const int64_t got = device_read(use.device_kind(), buffer, length);
        return got >= 0 ? got : -errno;
    }
    const int host = use.host_descriptor();
    const uint64_t began = slow_wait_begin();
    int64_t result = host_pread(host, buffer, first_request(length, length), offset);
    if (result < 0 || static_cast<uint64_t>(result) < length) {
        // A negative offset has no place in the file to continue from, so the host's own result is
        // kept.
        result = offset >= 0 ? finish_short_read(number, use.path(), host, buffer, length, offset, result)
                             : result;
    }
    const int error = errno;
    slow_wait_report("file pread", began, "bytes", static_cast<int64_t>(length));
    if (result < 0) {
        if (file_trace_on()) {
            std::printf("File trace: pread(fd %d %s, %llu @%lld) failed, errno %d\n", number,
                        use.path(), static_cast<unsigned long long>(length),
                        static_cast<long long>(offset), error);
        }
        return -error;
    }
    return counted_read(result);
}

void set_host_read_limit_for_test(uint64_t limit) {
    g_read_limit_for_test.store(limit, std::memory_order_relaxed);
}

namespace {

int64_t file_write(int32_t number, const void* buffer, uint64_t length) {
    DescriptorUse use(number);
    if (!use.valid() || use.is_directory()) {
        return -EBADF;
    }
    if (use.device_kind() != 0) {
        // Devices accept the whole length and the data is dropped.
        return static_cast<int64_t>(length);
    }
    // Touches no more than the one host call below can take.
    touch_guest_pages_for_reading(buffer, std::min(length, kMaxHostTransfer));
    int64_t result;
    // EINTR means that no byte was written yet, so repeating the call cannot write data twice.
    do {
        result = write(use.host_descriptor(), buffer, std::min(length, kMaxHostTransfer));
    } while (result < 0 && errno == EINTR);
    // Worked out before the trace line, since printf may change errno.
    const int64_t reported = result >= 0 ? result : -errno;
    if (file_trace_on()) {
        std::printf("File trace: write(fd %d %s, %llu) -> %lld\n", number, use.path(),
                    static_cast<unsigned long long>(length), static_cast<long long>(reported));
    }
    if (result >= 0) {
        file_counters().writes.fetch_add(1, std::memory_order_relaxed);
    }
    return reported;
}

// Works like file_write, but at a given offset and with the full length handed to host_pwrite.
int64_t file_pwrite(int32_t number, const void* buffer, uint64_t length, int64_t offset) {
    DescriptorUse use(number);
    if (!use.valid() || use.is_directory()) {
        return -EBADF;
    }
    if (use.device_kind() != 0) {
        return static_cast<int64_t>(length);
    }
    touch_guest_pages_for_reading(buffer, length);
    const int64_t result = host_pwrite(use.host_descriptor(), buffer, length, offset);
    const int64_t reported = result >= 0 ? result : -errno;
    if (file_trace_on()) {
        std::printf("File trace: pwrite(fd %d %s, %llu @%lld) -> %lld\n", number, use.path(),
                    static_cast<unsigned long long>(length), static_cast<long long>(offset),
                    static_cast<long long>(reported));
    }
    return reported;
}

int64_t file_seek(int32_t number, int64_t offset, int32_t whence) {
    // The standard streams are no guest files here.
    GuestDescriptor* entry = hold_descriptor(number);
    if (entry == nullptr) {
        return -EBADF;
    }
    int64_t result;
    // 0 to 2 are SEEK_SET, SEEK_CUR and SEEK_END. Other values are refused here, so host
    // extensions such as SEEK_DATA stay out of reach.
    if (whence < 0 || whence > 2) {
        result = -EINVAL;
    } else if (entry->device_kind != 0) {
        result = 0;
    } else if (entry->host_descriptor < 0) {
        // An entry with no host descriptor and no device seeks by entry index, which
        // directory_entries continues from. Just absolute positions are accepted.
        if (whence == SEEK_SET && offset >= 0) {
            // This lock must end with the block: release_descriptor below may take the same mutex,
            // which is not recursive.
            std::lock_guard lock(file_mutex());
            entry->position = static_cast<uint64_t>(offset);
            result = offset;
        } else {
            result = -EINVAL;
        }
    } else {
        const off_t moved = lseek(entry->host_descriptor, offset, whence);
        result = moved >= 0 ? moved : -errno;
    }
    // The branches set `result` and do not return early, so the hold is given back on each path.
    // If the file was closed meanwhile, this finishes it.
    release_descriptor(entry);
    return result;
}

int64_t file_ftruncate(int32_t number, int64_t length) {
    DescriptorUse use(number);
    const int host = file_descriptor_of(use);
    // The negative value is already the -EBADF to report; file_fsync relies on the same.
    if (host < 0) {
        return host;
    }
    if (file_trace_on()) {
        std::printf("File trace: ftruncate(fd %d %s, %lld)\n", number, use.path(),
                    static_cast<long long>(length));
    }
    return ftruncate(host, length) == 0 ? 0 : -errno;
}

int64_t file_fsync(int32_t number) {
    DescriptorUse use(number);
    const int host = file_descriptor_of(use);
    if (host < 0) {
        return host;
    }
    return fsync(host) == 0 ? 0 : -errno;
}

int64_t kernel_result(int64_t result) {
    return result >= 0 ? result : kernel_file_error(static_cast<int>(-result));
}

// Keeps 64 bits, so large byte counts pass through whole.
int64_t posix_result(int64_t result) {
    return result >= 0 ? result : posix_file_error(static_cast<int>(-result));
}

} // namespace

namespace libkernel {

int64_t sceKernelRead(int32_t descriptor, void* buffer, uint64_t length) {
    return kernel_result(guest_file_read(descriptor, buffer, length));
}

// Same read as sceKernelRead, with failures given as -1 and errno; guest_write stands to
// sceKernelWrite in the same way.
int64_t guest_read(int32_t descriptor, void* buffer, uint64_t length) {
    return posix_result(guest_file_read(descriptor, buffer, length));
}

int64_t sceKernelPread(int32_t descriptor, void* buffer, uint64_t length, int64_t offset) {
    return kernel_result(guest_file_pread(descriptor, buffer, length, offset));
}

int64_t sceKernelWrite(int32_t descriptor, const void* buffer, uint64_t length) {
    return kernel_result(file_write(descriptor, buffer, length));
}

int64_t guest_write(int32_t descriptor, const void* buffer, uint64_t length) {
    return posix_result(file_write(descriptor, buffer, length));
}

int64_t sceKernelPwrite(int32_t descriptor, const void* buffer, uint64_t length, int64_t offset) {
    return kernel_result(file_pwrite(descriptor, buffer, length, offset));
}

// On success returns the new position: bytes for a file, an entry index for a folder, 0 for a
// device.
int64_t sceKernelLseek(int32_t descriptor, int64_t offset, int32_t whence) {
    return kernel_result(file_seek(descriptor, offset, whence));
}

int64_t sceKernelFtruncate(int32_t descriptor, int64_t length) {
    return kernel_result(file_ftruncate(descriptor, length));
}

int64_t sceKernelFsync(int32_t descriptor) {
    return kernel_result(file_fsync(descriptor));
}

} // namespace libkernel
