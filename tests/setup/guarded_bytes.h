#pragma once
// Bytes placed so that they end right before an inaccessible page: a read past
// their end stops the test program at once instead of going unnoticed.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes {
public:
    explicit GuardedBytes(size_t capacity) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        data_pages_ = (capacity + page_ - 1) / page_ + 1;
        void* area = mmap(nullptr, (data_pages_ + 1) * page_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            std::abort();
        }
        area_ = static_cast<char*>(area);
        mprotect(area_ + data_pages_ * page_, page_, PROT_NONE);
    }
    ~GuardedBytes() { munmap(area_, (data_pages_ + 1) * page_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // A view of a copy of the bytes that ends at the guard page.
    std::string_view Place(std::string_view bytes) {
        if (bytes.size() > data_pages_ * page_) {
            std::abort();
        }
        char* start = area_ + data_pages_ * page_ - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return {start, bytes.size()};
    }

private:
    size_t page_ = 0;
    size_t data_pages_ = 0;
    char* area_ = nullptr;
};
