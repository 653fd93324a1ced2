#pragma once
// Values kept in stable numbered slots: a slot id stays valid until its value
// is erased. Free slots are handed out from a free list, lowest new index first
// after a growth; the storage doubles (from 1) when the list runs dry, moving
// every value, so callers keep ids, not references, across an insertion.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/assert.h"

namespace Common {

struct SlotId {
    static constexpr uint32_t Invalid = 0xFFFFFFFFu;
    uint32_t index = Invalid;

    constexpr explicit operator bool() const { return index != Invalid; }
    constexpr bool operator==(const SlotId&) const = default;
};

template <typename T>
class SlotVector {
public:
    SlotVector() = default;
    ~SlotVector() {
        for (uint64_t i = 0; i < capacity_; ++i) {
            if (IsUsed(i)) {
                Slot(i)->~T();
            }
        }
    }
    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;
    SlotVector(SlotVector&& other) noexcept { Swap(other); }
    SlotVector& operator=(SlotVector&& other) noexcept {
        SlotVector old(std::move(*this));
        Swap(other);
        return *this;
    }

    template <typename... Args>
    SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            Grow(capacity_ == 0 ? 1 : capacity_ * 2);
        }
        const uint32_t index = free_list.back();
        free_list.pop_back();
        new (Slot(index)) T(std::forward<Args>(args)...);
        used[index / 64] |= uint64_t{1} << (index % 64);
        ++count;
        return SlotId{index};
    }

    void erase(SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: erase of empty slot {}", id.index);
        Slot(id.index)->~T();
        free_list.push_back(id.index);
        used[id.index / 64] &= ~(uint64_t{1} << (id.index % 64));
        --count;
    }

    // Moves every live value to new storage of new_capacity slots; the new
    // slots join the free list so that the lowest is handed out first.
    void Grow(uint64_t new_capacity) {
        if (new_capacity <= capacity_) {
            return;
        }
        ASSERT_MSG(new_capacity <= SlotId::Invalid, "SlotVector: out of slots");
        // Left unset: a slot is written when a value is placed in it.
        auto new_storage = std::make_unique_for_overwrite<Storage[]>(new_capacity);
        for (uint64_t i = 0; i < capacity_; ++i) {
            if (IsUsed(i)) {
                T* old_value = Slot(i);
                new (reinterpret_cast<T*>(&new_storage[i])) T(std::move(*old_value));
                old_value->~T();
            }
        }
        storage = std::move(new_storage);
        used.resize((new_capacity + 63) / 64, 0);
        free_list.reserve(free_list.size() + (new_capacity - capacity_));
        for (uint64_t i = new_capacity; i > capacity_; --i) {
            free_list.push_back(static_cast<uint32_t>(i - 1));
        }
        capacity_ = new_capacity;
    }

    bool Contains(SlotId id) const { return id.index < capacity_ && IsUsed(id.index); }

    T& operator[](SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *Slot(id.index);
    }
    const T& operator[](SlotId id) const {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *Slot(id.index);
    }

    // Calls f(id, value) for every live value in index order.
    template <typename F>
    void ForEach(F&& f) {
        for (uint64_t i = 0; i < capacity_; ++i) {
            if (IsUsed(i)) {
                f(SlotId{static_cast<uint32_t>(i)}, *Slot(i));
            }
        }
    }

    size_t size() const { return count; }
    size_t capacity() const { return capacity_; }

private:
    void Swap(SlotVector& other) noexcept {
        std::swap(storage, other.storage);
        std::swap(capacity_, other.capacity_);
        std::swap(used, other.used);
        std::swap(free_list, other.free_list);
        std::swap(count, other.count);
    }

    struct Storage {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    bool IsUsed(uint64_t index) const { return (used[index / 64] >> (index % 64)) & 1; }
    T* Slot(uint64_t index) { return std::launder(reinterpret_cast<T*>(&storage[index])); }
    const T* Slot(uint64_t index) const {
        return std::launder(reinterpret_cast<const T*>(&storage[index]));
    }

    std::unique_ptr<Storage[]> storage;
    uint64_t capacity_ = 0;
    std::vector<uint64_t> used;
    std::vector<uint32_t> free_list;
    size_t count = 0;
};

} // namespace Common
