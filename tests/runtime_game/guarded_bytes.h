/*
 * Places a copy of the given bytes at the end of a private mapping whose last page allows no
 * access. The constructor maps, protects and copies in one go, and the destructor unmaps the whole
 * range. Copying is deleted because two owners would unmap it twice.
 */
#pragma once
// Bytes that end exactly where an inaccessible page begins: a read past the end faults.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with 4096-byte pages, 1 byte gives 4096, 4096 stays 4096 and 0
        // stays 0, which puts data_ right on the guard page.
        data_pages_ = (bytes.size() + page - 1) / page * page;
        mapping_size_ = data_pages_ + page;
        void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            std::abort();
        }
        mapping_ = static_cast<uint8_t*>(mapping);
        mprotect(mapping_ + data_pages_, page, PROT_NONE);
        data_ = mapping_ + data_pages_ - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(data_, bytes.data(), bytes.size());
        }
        size_ = bytes.size();
    }
    ~GuardedBytes() { munmap(mapping_, mapping_size_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* mapping_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t data_pages_ = 0;
    size_t mapping_size_ = 0;
};
