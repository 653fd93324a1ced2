#pragma once
// One section of a module's logical layout: a growable word array written one
// instruction at a time. Room for an instruction's largest size is made before its
// first word, so the writers below never reallocate and never check bounds.
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spirv_builder/operand_types.h"

namespace SpirvBuilder {

// Logs and aborts: a zero id operand is a programming error of the caller.
[[noreturn]] void ZeroIdStop(const char* what);

// Logs and aborts: `what` is an operand defined as one 32-bit word whose value needs more.
[[noreturn]] void WideLiteralStop(const char* what, const Literal& literal);

// Writes a literal's words at `out` (its bits; a 64-bit kind low word first) and returns
// the position after them. A literal without value throws std::bad_variant_access.
u32* WriteLiteral(const Literal& literal, u32* out);
// The one word of an operand defined as a single 32-bit literal: the bits of a 32-bit kind,
// or the value of a 64-bit integer that fits an unsigned or signed 32-bit integer. Any other
// value stops the process (WideLiteralStop), since its words would misalign the instruction.
u32 WordOfLiteral(const Literal& literal, const char* what);
// Words a literal string of `length` bytes takes, terminator and padding included.
constexpr std::size_t StringWordCount(std::size_t length) {
    return length / 4 + 1;
}

// Writes a literal string: bytes four to a word, first byte lowest, a terminating zero
// byte and zero padding; fills exactly StringWordCount(text.size()) words.
void EncodeString(std::string_view text, u32* out);

class SectionStream {
public:
    explicit SectionStream(u32* id_bound) : bound_{id_bound} {}
    // The word array goes back to this thread's spares for the next module.
    ~SectionStream();

    SectionStream(const SectionStream&) = delete;
    SectionStream& operator=(const SectionStream&) = delete;

    // The words in use.
    std::span<const u32> Words() const {
        return {words_.get(), length_};
    }
    std::size_t Length() const {
        return length_;
    }

    // Makes room for `max_words` more words; the array may grow beyond the length.
    void Reserve(std::size_t max_words) {
        if (capacity_ < length_ + max_words) [[unlikely]] {
            Grow(length_ + max_words);
        }
    }

    // Starts an instruction: records its start and writes the bare opcode.
    void Begin(u32 opcode) {
        start_ = length_;
        words_[length_++] = opcode;
    }
    // Writes the result type unless it is 0 (a result type of 0 is left out).
    void ResultType(Id type) {
        if (type.value != 0) {
            words_[length_++] = type.value;
        }
    }
    // Takes a new id and writes it.
    Id Result() {
        const Id id{++*bound_};
        words_[length_++] = id.value;
        return id;
    }
    void IdOperand(Id id) {
        if (id.value == 0) [[unlikely]] {
            ZeroIdStop("id operand");
        }
        words_[length_++] = id.value;
    }
    void IdOperands(List<Id> ids) {
        for (const Id id : ids) {
            IdOperand(id);
        }
    }
    void Word(u32 word) {
        words_[length_++] = word;
    }
    // A literal of the width of its kind (constants, switch cases).
    void LiteralOperand(const Literal& literal);
    // A literal SPIR-V defines as one word (indexes, decoration and mode operands, loop
    // parameters); `what` names it in the stop message when it does not fit.
    void WordLiteralOperand(const Literal& literal, const char* what) {
        words_[length_++] = WordOfLiteral(literal, what);
    }
    void WordLiteralOperands(List<Literal> literals, const char* what) {
        for (const Literal& literal : literals) {
            WordLiteralOperand(literal, what);
        }
    }
    void String(std::string_view text);
    // Finishes the instruction: ORs its word count into the first word.
    void End() {
        words_[start_] |= static_cast<u32>(length_ - start_) << 16;
    }

    u32& At(std::size_t index) {
        return words_[index];
    }

protected:
    struct FreeWords {
        void operator()(u32* words) const noexcept {
            std::free(words);
        }
    };
    void Grow(std::size_t needed);

    // malloc'ed, not std::vector: arrays move between streams of successive modules (see
    // Grow), and a large one grows by realloc, which remaps pages instead of copying them.
    std::unique_ptr<u32[], FreeWords> words_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    std::size_t start_ = 0;
    u32* bound_;
};

// The declaration section: types and constants, where equal declarations share one id.
class DeclarationStream : public SectionStream {
public:
    using SectionStream::SectionStream;

    // Starts a declaration whose result id is at word `result_position` (1 for types and
    // for constants without result type, 2 for constants with one).
    void BeginDeclaration(u32 opcode, u32 result_position) {
        Begin(opcode);
        result_position_ = result_position;
    }
    // Finishes the declaration being written: a new one gets its word count and keeps its
    // id; a repeat is dropped from the stream, gives its id back and returns the earlier id.
    Id Deduplicate();

private:
    // Keys are the declaration's words with the result id set to 0 and no word count.
    struct KeyHash {
        std::size_t operator()(const std::vector<u32>& key) const noexcept {
            // XOR of the words seeded with their count: one pass, no multiplication.
            u64 hash = key.size();
            for (const u32 word : key) {
                hash ^= word;
            }
            return static_cast<std::size_t>(hash);
        }
    };

    std::unordered_map<std::vector<u32>, Id, KeyHash> map_;
    std::vector<u32> key_; // scratch, reused so a repeat lookup allocates nothing
    u32 result_position_ = 1;
};

} // namespace SpirvBuilder
