#pragma once
// Values kept in stable numbered slots: a slot id, and a reference to its value, stay valid
// until the value is erased. The storage grows by adding chunks of 1, 1, 2, 4, 8... slots (the
// capacity doubles from 1) and never moves or frees a chunk while the vector lives. Free slots
// are handed out from a free list, lowest new index first after a growth.
// Changes (insert, erase, Grow) come from one thread at a time. Contains and operator[] may run
// on other threads beside them: the capacity and each slot's used flag are atomics, published
// after the chunk and the value they cover. Keeping a value alive while such a reader looks at
// it is the owner's business.
#include <array>
#include <atomic>
#include <bit>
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
    // Chunk k holds the slots [2^(k-1), 2^k) (chunk 0 the slot 0): at most 2^31 slots.
    static constexpr uint32_t kMaxChunks = 32;

    SlotVector() = default;
    ~SlotVector() {
        ForEach([](SlotId, T& value) { value.~T(); });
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
            const uint64_t capacity_now = capacity();
            Grow(capacity_now == 0 ? 1 : capacity_now * 2);
        }
        const uint32_t index = free_list.back();
        free_list.pop_back();
        Slot& slot = At(index);
        new (slot.bytes) T(std::forward<Args>(args)...);
        slot.used.store(true, std::memory_order_release);
        ++count;
        return SlotId{index};
    }

    void erase(SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: erase of empty slot {}", id.index);
        Slot& slot = At(id.index);
        slot.used.store(false, std::memory_order_release);
        Value(slot)->~T();
        free_list.push_back(id.index);
        --count;
    }

    // Adds chunks until the capacity reaches new_capacity (rounded up to a power of two); the
    // new slots join the free list so that the lowest is handed out first.
    void Grow(uint64_t new_capacity) {
        const uint64_t old_capacity = capacity();
        if (new_capacity <= old_capacity) {
            return;
        }
        ASSERT_MSG(new_capacity <= kMaxCapacity, "SlotVector: out of slots");
        uint64_t grown = old_capacity;
        while (grown < new_capacity) {
            const uint32_t chunk = static_cast<uint32_t>(std::bit_width(grown));
            const uint64_t slots = grown == 0 ? 1 : grown;
            chunks[chunk] = std::make_unique_for_overwrite<Slot[]>(slots);
            grown += slots;
        }
        free_list.reserve(free_list.size() + (grown - old_capacity));
        for (uint64_t i = grown; i > old_capacity; --i) {
            free_list.push_back(static_cast<uint32_t>(i - 1));
        }
        // After the chunks: a reader that finds the new capacity finds them.
        capacity_.store(grown, std::memory_order_release);
    }

    bool Contains(SlotId id) const {
        return id.index < capacity_.load(std::memory_order_acquire) &&
               At(id.index).used.load(std::memory_order_acquire);
    }

    T& operator[](SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *Value(At(id.index));
    }
    const T& operator[](SlotId id) const {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *Value(At(id.index));
    }

    // Calls f(id, value) for every live value in index order.
    template <typename F>
    void ForEach(F&& f) {
        const uint64_t end = capacity();
        for (uint64_t i = 0; i < end; ++i) {
            Slot& slot = At(static_cast<uint32_t>(i));
            if (slot.used.load(std::memory_order_relaxed)) {
                f(SlotId{static_cast<uint32_t>(i)}, *Value(slot));
            }
        }
    }

    size_t size() const { return count; }
    size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kMaxCapacity = uint64_t{1} << (kMaxChunks - 1);

    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
        std::atomic<bool> used{false};
    };

    void Swap(SlotVector& other) noexcept {
        std::swap(chunks, other.chunks);
        const uint64_t capacity_mine = capacity_.load(std::memory_order_relaxed);
        capacity_.store(other.capacity_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.capacity_.store(capacity_mine, std::memory_order_relaxed);
        std::swap(free_list, other.free_list);
        std::swap(count, other.count);
    }

    // Slot i lives in chunk bit_width(i), which starts at 2^(chunk - 1) (chunk 0 at 0).
    Slot& At(uint32_t index) const {
        const uint32_t chunk = static_cast<uint32_t>(std::bit_width(index));
        const uint32_t first = static_cast<uint32_t>((uint64_t{1} << chunk) >> 1);
        return chunks[chunk][index - first];
    }
    static T* Value(Slot& slot) { return std::launder(reinterpret_cast<T*>(slot.bytes)); }

    std::array<std::unique_ptr<Slot[]>, kMaxChunks> chunks;
    std::atomic<uint64_t> capacity_{0};
    std::vector<uint32_t> free_list;
    size_t count = 0;
};

} // namespace Common
