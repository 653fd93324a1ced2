#include "spirv_builder/section_stream.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <new>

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

void SectionStream::Grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{256}});
    void* grown = std::realloc(words_.get(), capacity * sizeof(u32));
    if (!grown) {
        throw std::bad_alloc{}; // the old array is still owned and intact
    }
    (void)words_.release();
    words_.reset(static_cast<u32*>(grown));
    std::memset(words_.get() + capacity_, 0, (capacity - capacity_) * sizeof(u32));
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
