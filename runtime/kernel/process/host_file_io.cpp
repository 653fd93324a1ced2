/*
 * Moves data between host files and memory at explicit offsets. Reads and writes share one loop
 * that checks the arguments and splits the length, while a lambda from each caller makes the
 * platform call.
 */
#include "runtime/kernel/process/host_file_io.h"

#include <cerrno>

namespace {

constexpr uint64_t kPiece = uint64_t{1} << 30;

// transfer takes the bytes done, the piece size and the file position, and returns the bytes moved
// or a negative value. A length of 2.5 GiB runs as 1, 1 and 0.5 GiB.
template <typename Transfer>
int64_t transfer_in_pieces(Platform::FileHandle file, uint64_t length, int64_t offset,
                           Transfer transfer) {
    if (file == Platform::kInvalidFileHandle) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t done = 0;
    while (done < length) {
        const uint64_t remaining = length - done;
        const uint64_t piece = remaining < kPiece ? remaining : kPiece;
        const int64_t moved = transfer(done, piece, static_cast<uint64_t>(offset) + done);
        // After earlier progress a failure is reported as a short count; only a failing first
        // piece gives -1.
        if (moved < 0) {
            if (done == 0) {
                return -1;
            }
            break;
        }
        done += static_cast<uint64_t>(moved);
        // A short piece ends the loop, and so does 0 bytes at the end of the file, which would
        // otherwise repeat forever.
        if (static_cast<uint64_t>(moved) < piece) {
            break;
        }
    }
    return static_cast<int64_t>(done);
}

} // namespace

int64_t host_pread(Platform::FileHandle file, void* buffer, uint64_t length, int64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return transfer_in_pieces(file, length, offset, [&](uint64_t done, uint64_t piece, uint64_t at) {
        return Platform::ReadFileAt(file, bytes + done, piece, at);
    });
}

int64_t host_pwrite(Platform::FileHandle file, const void* buffer, uint64_t length, int64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return transfer_in_pieces(file, length, offset, [&](uint64_t done, uint64_t piece, uint64_t at) {
        return Platform::WriteFileAt(file, bytes + done, piece, at);
    });
}

int remove_tree(const char* path) {
    return Platform::RemoveTree(path) ? 0 : -1;
}
