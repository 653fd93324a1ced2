#pragma once
// A set of the 1024 pages of one 4 MiB region, worked on in whole 64-bit words.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace VideoCore {

// Pages [first, end) of a region.
struct PageRun {
    uint32_t first;
    uint32_t end;
    bool operator==(const PageRun&) const = default;
};

class PageBits {
public:
    static constexpr uint32_t kPages = 1024;
    static constexpr uint32_t kWords = kPages / 64;

    constexpr PageBits() = default;

    static constexpr PageBits All() {
        PageBits b;
        for (uint64_t& w : b.words) {
            w = ~0ull;
        }
        return b;
    }

    // Pages [first, end); empty unless first < end <= 1024.
    static constexpr PageBits Range(uint32_t first, uint32_t end) {
        PageBits b;
        if (first >= end || end > kPages) {
            return b;
        }
        for (uint32_t w = first / 64; w <= (end - 1) / 64; ++w) {
            const uint32_t lo = w == first / 64 ? first % 64 : 0;
            const uint32_t hi = w == (end - 1) / 64 ? (end - 1) % 64 + 1 : 64;
            const uint64_t upper = hi == 64 ? ~0ull : (1ull << hi) - 1;
            b.words[w] = upper & (~0ull << lo);
        }
        return b;
    }

    constexpr bool test(size_t page) const { return (words[page / 64] >> (page % 64)) & 1; }
    constexpr PageBits& set(size_t page) {
        words[page / 64] |= 1ull << (page % 64);
        return *this;
    }
    constexpr PageBits& reset(size_t page) {
        words[page / 64] &= ~(1ull << (page % 64));
        return *this;
    }

    constexpr bool Any() const {
        uint64_t acc = 0;
        for (uint64_t w : words) {
            acc |= w;
        }
        return acc != 0;
    }
    constexpr bool None() const { return !Any(); }
    constexpr uint32_t Count() const {
        uint32_t n = 0;
        for (uint64_t w : words) {
            n += std::popcount(w);
        }
        return n;
    }

    constexpr uint64_t Word(uint32_t index) const { return words[index]; }

    constexpr PageBits operator~() const {
        PageBits r;
        for (uint32_t i = 0; i < kWords; ++i) {
            r.words[i] = ~words[i];
        }
        return r;
    }
    constexpr PageBits& operator&=(const PageBits& o) {
        for (uint32_t i = 0; i < kWords; ++i) {
            words[i] &= o.words[i];
        }
        return *this;
    }
    constexpr PageBits& operator|=(const PageBits& o) {
        for (uint32_t i = 0; i < kWords; ++i) {
            words[i] |= o.words[i];
        }
        return *this;
    }
    constexpr PageBits& operator^=(const PageBits& o) {
        for (uint32_t i = 0; i < kWords; ++i) {
            words[i] ^= o.words[i];
        }
        return *this;
    }
    friend constexpr PageBits operator&(PageBits a, const PageBits& b) { return a &= b; }
    friend constexpr PageBits operator|(PageBits a, const PageBits& b) { return a |= b; }
    friend constexpr PageBits operator^(PageBits a, const PageBits& b) { return a ^= b; }
    constexpr bool operator==(const PageBits&) const = default;

    // The first run of set pages; {1024, 1024} when none is set.
    constexpr PageRun FirstSetRange() const { return NextSetRange(0); }

    // The first run of set pages at or after page `from` (a run covering `from` counts from
    // there); {1024, 1024} when there is none.
    constexpr PageRun NextSetRange(uint32_t from) const {
        const uint32_t first = Scan(from, 0);
        if (first >= kPages) {
            return {kPages, kPages};
        }
        return {first, Scan(first, ~0ull)};
    }

    // The last run of set pages; {0, 0} when none is set.
    constexpr PageRun LastSetRange() const {
        uint32_t w = kWords;
        while (w > 0 && words[w - 1] == 0) {
            --w;
        }
        if (w == 0) {
            return {0, 0};
        }
        --w;
        const uint32_t end = w * 64 + 64 - std::countl_zero(words[w]);
        // Look down from the last set page for the highest clear page below it.
        uint32_t top = end - 1;
        uint64_t clear = ~words[w] & ((top % 64 == 63) ? ~0ull : (1ull << (top % 64 + 1)) - 1);
        while (clear == 0) {
            if (w == 0) {
                return {0, end};
            }
            clear = ~words[--w];
        }
        return {w * 64 + 64 - static_cast<uint32_t>(std::countl_zero(clear)), end};
    }

    // Lock-free readers load whole words as relaxed atomics; writers store them the same way.
    uint64_t LoadWordRelaxed(uint32_t index) const {
        return __atomic_load_n(&words[index], __ATOMIC_RELAXED);
    }
    void StoreRelaxed(const PageBits& value) {
        for (uint32_t i = 0; i < kWords; ++i) {
            __atomic_store_n(&words[i], value.words[i], __ATOMIC_RELAXED);
        }
    }

private:
    // The first page at or after `from` whose bit differs from `skip`'s (0: set, ~0: clear).
    constexpr uint32_t Scan(uint32_t from, uint64_t skip) const {
        if (from >= kPages) {
            return kPages;
        }
        uint32_t w = from / 64;
        uint64_t bits = (words[w] ^ skip) & (~0ull << (from % 64));
        while (bits == 0) {
            if (++w == kWords) {
                return kPages;
            }
            bits = words[w] ^ skip;
        }
        return w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
    }

    uint64_t words[kWords]{};
};

} // namespace VideoCore
