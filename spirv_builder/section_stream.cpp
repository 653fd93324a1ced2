#include "spirv_builder/section_stream.h"

#include <bit>
#include <cstdlib>

#include "common/gpu_log.h"

namespace SpirvBuilder {

void ZeroIdStop(const char* what) {
    LOG_CRITICAL("Debug", "Assertion Failed!\nSPIR-V builder: zero {}", what);
    std::abort();
}

u32 LiteralWordCount(const Literal& literal) {
    return std::visit([](auto value) -> u32 { return sizeof(value) == 8 ? 2 : 1; }, literal);
}

void SectionStream::LiteralOperand(const Literal& literal) {
    std::visit(
        [this](auto value) {
            if constexpr (sizeof(value) == 8) {
                const u64 bits = std::bit_cast<u64>(value);
                words_[length_++] = static_cast<u32>(bits);
                words_[length_++] = static_cast<u32>(bits >> 32);
            } else {
                words_[length_++] = std::bit_cast<u32>(value);
            }
        },
        literal);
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
    EncodeString(text, words_.data() + length_);
    length_ += StringWordCount(text.size());
}

Id DeclarationStream::Deduplicate() {
    key_.assign(words_.begin() + start_, words_.begin() + length_);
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
