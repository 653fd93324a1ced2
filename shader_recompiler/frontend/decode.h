#pragma once
// GCN machine code to decoded instruction records, one record per call.
#include <cstddef>
#include <cstdint>
#include <span>
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader {

// A cursor over the code words; decoding advances it by the instruction's length.
struct GcnCodeSlice {
    const uint32_t* cursor = nullptr;
    const uint32_t* end = nullptr;

    GcnCodeSlice() = default;
    GcnCodeSlice(const uint32_t* begin, const uint32_t* end_) : cursor(begin), end(end_) {}
    explicit GcnCodeSlice(std::span<const uint32_t> words)
        : cursor(words.data()), end(words.data() + words.size()) {}

    bool atEnd() const { return cursor >= end; }
    size_t remaining() const { return static_cast<size_t>(end - cursor); }
};

// Encoding of a first word; stops with "illegal encoding" for an unassigned pattern.
GcnEncoding ClassifyEncoding(uint32_t word);

// The DPP control of a DPP word; stops on a malformed dpp_ctrl.
DppControl GetOperation(uint32_t dpp_word);
std::string_view GetDppOperationName(DppOperation op);

// Keeps no state between instructions: one decoder per thread.
class GcnDecoder {
public:
    // Decodes one instruction and advances the slice by its length. An instruction (or its
    // literal, SDWA or DPP word) cut off by the slice's end stops as an illegal encoding.
    GcnInstruction decodeInstruction(GcnCodeSlice& code);
    // The same decode into a record that is default-constructed or holds an earlier decode's
    // result, unchanged: only what that decode may have set is cleared, so the record ends
    // equal to a fresh decode without paying for a whole fresh record per instruction.
    void decodeInstruction(GcnCodeSlice& code, GcnInstruction& inst);

private:
    template <bool kReused>
    void Decode(GcnCodeSlice& code, GcnInstruction& inst);
    uint32_t ReadWord(GcnCodeSlice& code);
    uint64_t ReadSecondWord(GcnCodeSlice& code, uint32_t first_word);
    void DecodeSop2(GcnInstruction& inst, uint32_t w);
    void DecodeSopk(GcnInstruction& inst, uint32_t w);
    void DecodeSop1(GcnInstruction& inst, uint32_t w);
    void DecodeSopc(GcnInstruction& inst, uint32_t w);
    void DecodeSopp(GcnInstruction& inst, uint32_t w);
    void DecodeSmrd(GcnInstruction& inst, uint32_t w);
    void DecodeVintrp(GcnInstruction& inst, uint32_t w);
    void DecodeVop2(GcnInstruction& inst, uint32_t w);
    void DecodeVopc(GcnInstruction& inst, uint32_t w);
    void DecodeVop1(GcnInstruction& inst, uint32_t w);
    void DecodeVop3(GcnInstruction& inst, uint64_t q);
    void DecodeVop3p(GcnInstruction& inst, uint64_t q);
    void DecodeDs(GcnInstruction& inst, uint64_t q);
    void DecodeMubuf(GcnInstruction& inst, uint64_t q);
    void DecodeMtbuf(GcnInstruction& inst, uint64_t q);
    void DecodeMimg(GcnInstruction& inst, uint64_t q);
    void DecodeExp(GcnInstruction& inst, uint64_t q);

    void updateInstructionMeta(GcnInstruction& inst, GcnEncoding encoding,
                               std::span<const GcnFormat> table, uint32_t slot);
    void ReadLiteral(GcnInstruction& inst, GcnCodeSlice& code);
    void decodeSubDwordAddressing(GcnInstruction& inst, GcnCodeSlice& code);
    void decodeDataParallelPrimitive(GcnInstruction& inst, GcnCodeSlice& code);

    // The record is built in the caller's record; the decoder keeps only the format record
    // and the first word of the instruction under construction.
    const GcnFormat* format_ = nullptr;
    uint32_t first_word_ = 0;
};

} // namespace Shader
