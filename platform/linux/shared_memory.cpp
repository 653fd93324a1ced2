/*
 * Keeps a block of memory in an anonymous memory file so that several views can show the same
 * pages. Creation stores the file's descriptor in the section handle, and mapping, commit and
 * discard all go through it with offsets counted from the start of the file. Failures come back as
 * errno values, success as 0.
 */
#include "platform/shared_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

#include "platform/linux/host_protection.h"
#include <unistd.h>

namespace Platform {

namespace {

uint32_t Errno() {
    return static_cast<uint32_t>(errno);
}

int Fd(const SharedSection& section) {
    return static_cast<int>(section.handle);
}

} // namespace

uint32_t CreateSharedSection(uint64_t size, SharedSection& out) {
    // Sparse: ftruncate only sets the size, pages appear when first touched.
    const int fd = memfd_create("duskrend-guest-memory", MFD_CLOEXEC);
    if (fd < 0) {
        return Errno();
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Saved first because close may overwrite errno.
        const uint32_t error = Errno();
        close(fd);
        return error;
    }
    out.handle = fd;
    out.size = size;
    return 0;
}

void CloseSharedSection(SharedSection& section) {
    // Descriptor 0 is valid; only negative handles mean no section.
    if (section.handle >= 0) {
        close(Fd(section));
    }
    // Back to handle -1, so a second close does nothing. Views already mapped keep the file's
    // memory alive until they are unmapped.
    section = {};
}

uint32_t MapSectionAnywhere(const SharedSection& section, uint64_t offset, uint64_t size,
                            void** out) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd(section),
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        return Errno();
    }
    *out = view;
    return 0;
}

uint32_t MapSectionFixed(const SharedSection& section, uint64_t address, uint64_t offset,
                         uint64_t size, HostProtection protection) {
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, size, ToProt(protection), MAP_SHARED | MAP_FIXED, Fd(section),
                     static_cast<off_t>(offset));
    return got == MAP_FAILED ? Errno() : 0;
}

uint32_t UnmapSectionView(void* view, uint64_t size) {
    return munmap(view, size) == 0 ? 0 : Errno();
}

uint32_t CommitSectionRange(const SharedSection& section, uint64_t offset, uint64_t size) {
    // Mode 0 allocates missing pages and keeps bytes already written.
    return fallocate(Fd(section), 0, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0
               ? 0
               : Errno();
}

uint32_t DiscardSectionRange(const SharedSection& section, uint64_t offset, uint64_t size) {
    // Punching a hole requires KEEP_SIZE; the file length stays, so existing views remain within
    // it.
    return fallocate(Fd(section), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(offset), static_cast<off_t>(size)) == 0
               ? 0
               : Errno();
}

} // namespace Platform
