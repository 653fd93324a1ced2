#include "platform/virtual_memory.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/linux/host_protection.h"

namespace Platform {

namespace {

uint32_t Errno() {
    return static_cast<uint32_t>(errno);
}

// mmap at exactly base without replacing anything. Kernels before 4.17 ignore
// MAP_FIXED_NOREPLACE and treat the address as a hint: a different answer means taken.
uint32_t MapNoReplace(uint64_t base, uint64_t size, int prot, int flags) {
    void* want = reinterpret_cast<void*>(base);
    void* got = mmap(want, size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        return Errno();
    }
    if (got != want) {
        munmap(got, size);
        return EEXIST;
    }
    return 0;
}

// Anonymous memory is private; a file's pages are a module only where the dynamic
// loader placed an object (the image of a loaded module), else a mapped view of it.
PieceKind KindOfPiece(uint64_t address, const char* path, std::string& name) {
    if (path[0] != '/') {
        return PieceKind::Private;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        return PieceKind::Mapped;
    }
    if (std::strstr(path, " (deleted)") == nullptr) { // else the name cannot be read
        const char* slash = std::strrchr(path, '/');
        name = slash + 1;
    }
    return PieceKind::Module;
}

HostProtection ProtectionOfPerms(const char* perms) {
    const bool read = perms[0] == 'r';
    const bool write = perms[1] == 'w';
    const bool execute = perms[2] == 'x';
    if (execute) {
        return write ? HostProtection::ExecuteReadWrite
                     : (read ? HostProtection::ExecuteRead : HostProtection::Execute);
    }
    if (write) {
        return HostProtection::ReadWrite;
    }
    return read ? HostProtection::ReadOnly : HostProtection::NoAccess;
}

} // namespace

uint32_t AddressInUseError() {
    return EEXIST;
}

uint32_t ReserveAddressRange(uint64_t base, uint64_t size) {
    return MapNoReplace(base, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
}

uint32_t ResetToReserved(uint64_t base, uint64_t size) {
    void* want = reinterpret_cast<void*>(base);
    void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                     -1, 0);
    return got == MAP_FAILED ? Errno() : 0;
}

uint32_t AllocateFixed(uint64_t base, uint64_t size, HostProtection protection) {
    return MapNoReplace(base, size, ToProt(protection), MAP_PRIVATE | MAP_ANONYMOUS);
}

uint32_t ReleaseAddressRange(uint64_t base, uint64_t size) {
    return munmap(reinterpret_cast<void*>(base), size) == 0 ? 0 : Errno();
}

uint32_t ProtectRange(uint64_t base, uint64_t size, HostProtection protection) {
    return mprotect(reinterpret_cast<void*>(base), size, ToProt(protection)) == 0 ? 0 : Errno();
}

void* AllocateAnywhere(uint64_t size, HostProtection protection, bool prefault) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
    void* got = mmap(nullptr, size, ToProt(protection), flags, -1, 0);
    return got == MAP_FAILED ? nullptr : got;
}

void* ReserveAnywhere(uint64_t size) {
    void* got = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return got == MAP_FAILED ? nullptr : got;
}

bool PrefaultWritable(uint64_t base, uint64_t size) {
    // Older kernels refuse the advice (EINVAL), as do mappings that take none; EFAULT and ENOMEM
    // leave the pages to fault.
    return madvise(reinterpret_cast<void*>(base), size, MADV_POPULATE_WRITE) == 0 ||
           errno == EINTR || errno == EAGAIN;
}

void AdviseHugePages(uint64_t base, uint64_t size) {
    madvise(reinterpret_cast<void*>(base), size, MADV_HUGEPAGE); // refused without THP support
}

uint32_t QueryOccupiedPieces(uint64_t start, uint64_t end, std::vector<OccupiedPiece>& out) {
    out.clear();
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        return Errno();
    }
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, maps) > 0) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        int path_at = 0;
        char perms[8] = {};
        // start-end perms offset dev inode [path]
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %n", &lo, &hi, perms,
                        &path_at) < 3) {
            continue;
        }
        if (hi <= start || lo >= end) {
            continue;
        }
        char* path = line + path_at;
        path[std::strcspn(path, "\n")] = '\0';
        OccupiedPiece piece;
        piece.start = lo < start ? start : lo;
        piece.end = hi > end ? end : hi;
        piece.kind = KindOfPiece(piece.start, path, piece.module_name);
        piece.protection = ProtectionOfPerms(perms);
        out.push_back(std::move(piece));
    }
    std::free(line);
    std::fclose(maps);
    return 0;
}

bool ReadMemorySafely(void* out, uint64_t address, uint64_t size) {
    // The kernel checks our own mapping for us: an unreadable page fails the copy instead of
    // faulting this thread.
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

} // namespace Platform
