#include "spirv_builder/section_stream.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/gpu_log.h"

namespace SpirvBuilder {

void ZeroIdStop(const char* what) {
    LOG_CRITICAL("Debug", "Assertion Failed!\nSPIR-V builder: zero {}", what);
    std::abort();
}

void WideLiteralStop(const char* what, const Literal& literal) {
    std::visit(
        [what](auto value) {
            LOG_CRITICAL("Debug",
                          "Assertion Failed!\nSPIR-V builder: {} {} does not fit in one 32-bit word",
                          what, value);
        },
        literal);
    std::abort();
}

u32 WordOfLiteral(const Literal& literal, const char* what) {
    return std::visit(
        [&](auto value) -> u32 {
            using T = decltype(value);
            if constexpr (sizeof(T) == 4) {
                return std::bit_cast<u32>(value);
            } else if constexpr (std::is_same_v<T, u64>) {
                if (value <= UINT32_MAX) {
                    return static_cast<u32>(value);
                }
            } else if constexpr (std::is_same_v<T, s64>) {
                if (value >= INT32_MIN && value <= s64{UINT32_MAX}) {
                    return static_cast<u32>(value);
                }
            }
            WideLiteralStop(what, literal);
        },
        literal);
}

u32* WriteLiteral(const Literal& literal, u32* out) {
    return std::visit(
        [out](auto value) {
            if constexpr (sizeof(value) == 8) {
                const u64 bits = std::bit_cast<u64>(value);
                out[0] = static_cast<u32>(bits);
                out[1] = static_cast<u32>(bits >> 32);
                return out + 2;
            } else {
                out[0] = std::bit_cast<u32>(value);
                return out + 1;
            }
        },
        literal);
}

void SectionStream::LiteralOperand(const Literal& literal) {
    length_ = static_cast<std::size_t>(WriteLiteral(literal, words_.get() + length_) - words_.get());
}

namespace {

// Word arrays of the streams of finished modules, kept for the next module the thread builds.
// The first touch of each page of a fresh array costs a page fault, far more than writing the
// words: a module of 100,000 instructions would fault in a thousand pages every time.
class SpareArrays {
public:
    SpareArrays() {
        arrays_.reserve(kMaxKeptArrays); // Give runs from destructors: it must not allocate
    }
    ~SpareArrays() {
        for (const Array& array : arrays_) {
            std::free(array.words);
        }
    }

    // The smallest kept array of at least `capacity` words; {null, 0} when none is.
    std::pair<u32*, std::size_t> Take(std::size_t capacity) {
        std::size_t best = arrays_.size();
        for (std::size_t i = 0; i < arrays_.size(); ++i) {
            if (arrays_[i].capacity >= capacity &&
                (best == arrays_.size() || arrays_[i].capacity < arrays_[best].capacity)) {
                best = i;
            }
        }
        if (best == arrays_.size()) {
            return {nullptr, 0};
        }
        const Array array = arrays_[best];
        arrays_[best] = arrays_.back();
        arrays_.pop_back();
        kept_words_ -= array.capacity;
        return {array.words, array.capacity};
    }

    // Keeps the array, making room by freeing smaller ones; frees it instead when the kept
    // arrays would still exceed the limits.
    void Give(u32* words, std::size_t capacity) {
        while (kept_words_ + capacity > kMaxKeptWords || arrays_.size() >= kMaxKeptArrays) {
            const auto smallest = std::ranges::min_element(arrays_, {}, &Array::capacity);
            if (smallest == arrays_.end() || smallest->capacity >= capacity) {
                std::free(words);
                return;
            }
            kept_words_ -= smallest->capacity;
            std::free(smallest->words);
            *smallest = arrays_.back();
            arrays_.pop_back();
        }
        arrays_.push_back({words, capacity});
        kept_words_ += capacity;
    }

private:
    static constexpr std::size_t kMaxKeptWords = std::size_t{4} << 20; // 16 MiB per thread
    static constexpr std::size_t kMaxKeptArrays = 32;

    struct Array {
        u32* words;
        std::size_t capacity;
    };
    std::vector<Array> arrays_;
    std::size_t kept_words_ = 0;
};

// Plain values, so that a stream destroyed late in the thread's exit, after the owner below
// has freed the spares, still reads them safely and frees its own array.
thread_local SpareArrays* t_spares = nullptr;
thread_local bool t_spares_closed = false;

struct SpareArraysOwner {
    ~SpareArraysOwner() {
        delete t_spares;
        t_spares = nullptr;
        t_spares_closed = true;
    }
};
thread_local SpareArraysOwner t_spares_owner;

// This thread's spares; null once the thread is ending.
SpareArrays* Spares() {
    if (t_spares == nullptr && !t_spares_closed) {
        (void)&t_spares_owner; // constructs the owner, whose destructor frees the spares
        t_spares = new SpareArrays;
    }
    return t_spares;
}

} // namespace

SectionStream::~SectionStream() {
    if (!words_) {
        return;
    }
    if (SpareArrays* spares = Spares(); spares != nullptr) {
        spares->Give(words_.release(), capacity_);
    }
}

void SectionStream::Grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{256}});
    // A kept array first: its pages are in place already.
    SpareArrays* const spares = Spares();
    if (const auto [spare, spare_capacity] =
            spares != nullptr ? spares->Take(capacity) : std::pair<u32*, std::size_t>{};
        spare != nullptr) {
        if (length_ != 0) {
            std::memcpy(spare, words_.get(), length_ * sizeof(u32));
        }
        u32* const old = words_.release();
        words_.reset(spare);
        if (old != nullptr) {
            spares->Give(old, capacity_);
        }
        capacity_ = spare_capacity;
        return;
    }
    void* grown = std::realloc(words_.get(), capacity * sizeof(u32));
    if (!grown) {
        throw std::bad_alloc{}; // the old array is still owned and intact
    }
    (void)words_.release();
    words_.reset(static_cast<u32*>(grown));
    capacity_ = capacity;
}

void EncodeString(std::string_view text, u32* out) {
    const std::size_t count = StringWordCount(text.size());
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = 0;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i / 4] |= static_cast<u32>(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
    }
}

void SectionStream::String(std::string_view text) {
    EncodeString(text, words_.get() + length_);
    length_ += StringWordCount(text.size());
}

Id DeclarationStream::Deduplicate() {
    key_.assign(words_.get() + start_, words_.get() + length_);
    const Id new_id{key_[result_position_]};
    key_[result_position_] = 0;
    const auto [it, inserted] = map_.try_emplace(key_, new_id);
    if (inserted) {
        End();
        return new_id;
    }
    // Repeat: its words count for nothing and its id goes back.
    length_ = start_;
    --*bound_;
    return it->second;
}

} // namespace SpirvBuilder
