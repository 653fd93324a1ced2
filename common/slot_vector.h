#pragma once
// Values kept in stable numbered slots: a slot id stays valid until its value
// is erased, and the lowest free slot is reused first. Inserting may move every
// value (the storage grows by doubling), so callers keep ids, not references.
#include <bit>
#include <cstdint>
#include <optional>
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
    template <typename... Args>
    SlotId insert(Args&&... args) {
        const uint32_t index = FreeSlot();
        values[index].emplace(std::forward<Args>(args)...);
        used[index / 64] |= uint64_t{1} << (index % 64);
        ++count;
        return SlotId{index};
    }

    void erase(SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: erase of empty slot {}", id.index);
        values[id.index].reset();
        used[id.index / 64] &= ~(uint64_t{1} << (id.index % 64));
        --count;
    }

    bool Contains(SlotId id) const {
        return id.index < values.size() && values[id.index].has_value();
    }

    T& operator[](SlotId id) {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *values[id.index];
    }
    const T& operator[](SlotId id) const {
        ASSERT_MSG(Contains(id), "SlotVector: empty slot {}", id.index);
        return *values[id.index];
    }

    size_t size() const { return count; }
    size_t capacity() const { return values.size(); }

private:
    uint32_t FreeSlot() {
        for (size_t word = 0; word < used.size(); ++word) {
            if (used[word] != ~uint64_t{0}) {
                const auto index = static_cast<uint32_t>(word * 64 + std::countr_one(used[word]));
                if (index < values.size()) {
                    return index;
                }
                break;
            }
        }
        const auto index = static_cast<uint32_t>(values.size());
        ASSERT_MSG(index != SlotId::Invalid, "SlotVector: out of slots");
        // Doubling keeps the moves of a growing vector amortised.
        values.reserve(values.empty() ? 16 : values.size() * 2);
        values.emplace_back();
        used.resize((values.size() + 63) / 64);
        return index;
    }

    std::vector<std::optional<T>> values;
    std::vector<uint64_t> used;
    size_t count = 0;
};

} // namespace Common
