#pragma once
// A large table of trivially copyable entries on zeroed pages taken from the host: nothing is
// written at construction, and only the pages that are used get backed. An all-zero entry must
// mean "empty" to its owner.
#include <cstddef>
#include <type_traits>

#include "common/assert.h"
#include "platform/virtual_memory.h"

namespace Common {

template <typename T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "zeroed pages hold the entries as they are: nothing is constructed or destroyed");

public:
    // `what` names the table in the message when the host has no memory for it.
    ZeroedArray(size_t count_, const char* what)
        : count(count_), entries(static_cast<T*>(Platform::AllocateAnywhere(
                             Bytes(), Platform::HostProtection::ReadWrite, false))) {
        ASSERT_MSG(entries != nullptr, "Cannot allocate {} ({} KiB)", what, Bytes() >> 10);
    }
    ~ZeroedArray() {
        Platform::ReleaseAddressRange(reinterpret_cast<uint64_t>(entries), Bytes());
    }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;

    T& operator[](size_t index) { return entries[index]; }
    const T& operator[](size_t index) const { return entries[index]; }
    T* data() const { return entries; }
    size_t size() const { return count; }

private:
    uint64_t Bytes() const { return static_cast<uint64_t>(count) * sizeof(T); }

    size_t count;
    T* entries;
};

} // namespace Common
