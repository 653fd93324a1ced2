#pragma once
// A list of at most N elements stored in place: the elements, then the count as 8 bytes. The
// disk shader store writes lists of this kind raw, so every slot is always initialised and the
// type stays standard-layout. Appending to a full list throws std::bad_alloc.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace Shader {

template <typename T, size_t N>
struct FixedList {
    std::array<T, N> slots{};
    uint64_t count = 0;

    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    static constexpr size_t capacity() { return N; }
    size_t size() const { return static_cast<size_t>(count); }
    bool empty() const { return count == 0; }
    T* data() { return slots.data(); }
    const T* data() const { return slots.data(); }
    T* begin() { return slots.data(); }
    T* end() { return slots.data() + count; }
    const T* begin() const { return slots.data(); }
    const T* end() const { return slots.data() + count; }
    T& operator[](size_t i) { return slots[i]; }
    const T& operator[](size_t i) const { return slots[i]; }
    T& front() { return slots[0]; }
    T& back() { return slots[count - 1]; }
    const T& back() const { return slots[count - 1]; }

    T& push_back(const T& value) {
        return emplace_back(value);
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (count == N) {
            throw std::bad_alloc();
        }
        slots[count] = T{std::forward<Args>(args)...};
        return slots[count++];
    }
    void resize(size_t size) {
        if (size > N) {
            throw std::bad_alloc();
        }
        // Dropped slots go back to their initial value, so the raw bytes stay reproducible.
        std::fill(slots.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, count)),
                  slots.begin() + static_cast<ptrdiff_t>(std::max<size_t>(size, count)), T{});
        count = size;
    }
    void clear() {
        resize(0);
    }
};

} // namespace Shader
