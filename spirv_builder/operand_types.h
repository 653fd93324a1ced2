#pragma once
// The operand kinds every emitter of the module builder takes.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ranges>
#include <type_traits>
#include <variant>

namespace SpirvBuilder {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

// A result id. 0 means "no id"; the module hands out 1, 2, 3 ... in order.
struct Id {
    u32 value = 0;

    constexpr Id() = default;
    constexpr explicit Id(u32 id) : value{id} {}

    constexpr explicit operator bool() const {
        return value != 0;
    }
    friend constexpr bool operator==(Id, Id) = default;
    friend constexpr auto operator<=>(Id, Id) = default;
};

// A literal operand; the 64-bit kinds take two words, low word first.
using Literal = std::variant<u32, u64, s32, s64, f32, f64>;

// One entry of a memory-operand list: a mask, a literal parameter or an id, one word each.
using Operand = std::variant<Id, u32>;

// A borrowed, read-only list of operands: accepts a braced list at the call site as well
// as any contiguous container of the element type. Only valid during the call.
template <typename T>
class List {
public:
    constexpr List() = default;
    constexpr List(std::initializer_list<T> items) : data_{items.begin()}, size_{items.size()} {}

    template <std::ranges::contiguous_range Range>
        requires std::same_as<std::remove_cv_t<std::ranges::range_value_t<Range>>, T>
    constexpr List(const Range& range)
        : data_{std::ranges::data(range)}, size_{std::ranges::size(range)} {}

    constexpr const T* begin() const {
        return data_;
    }
    constexpr const T* end() const {
        return data_ + size_;
    }
    constexpr std::size_t size() const {
        return size_;
    }
    constexpr bool empty() const {
        return size_ == 0;
    }
    constexpr const T& operator[](std::size_t index) const {
        return data_[index];
    }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace SpirvBuilder

template <>
struct std::hash<SpirvBuilder::Id> {
    std::size_t operator()(SpirvBuilder::Id id) const noexcept {
        return id.value;
    }
};
