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

// Holds the record under construction and nothing else: one decoder per thread.
class GcnDecoder {
public:
    // Decodes one instruction and advances the slice by its length. An instruction (or its
    // literal, SDWA or DPP word) cut off by the slice's end stops as an illegal encoding.
    GcnInstruction decodeInstruction(GcnCodeSlice& code);

private:
    uint32_t ReadWord(GcnCodeSlice& code);
    void DecodeSop2(uint32_t w);
    void DecodeSopk(uint32_t w);
    void DecodeSop1(uint32_t w);
    void DecodeSopc(uint32_t w);
    void DecodeSopp(uint32_t w);
    void DecodeSmrd(uint32_t w);
    void DecodeVintrp(uint32_t w);
    void DecodeVop2(uint32_t w);
    void DecodeVopc(uint32_t w);
    void DecodeVop1(uint32_t w);
    void DecodeVop3(uint64_t q);
    void DecodeVop3p(uint64_t q);
    void DecodeDs(uint64_t q);
    void DecodeMubuf(uint64_t q);
    void DecodeMtbuf(uint64_t q);
    void DecodeMimg(uint64_t q);
    void DecodeExp(uint64_t q);

    void updateInstructionMeta(GcnEncoding encoding);
    void ReadLiteral(GcnCodeSlice& code);
    void decodeSubDwordAddressing(GcnCodeSlice& code);
    void decodeDataParallelPrimitive(GcnCodeSlice& code);

    GcnInstruction inst_{};
    GcnFormat format_{};
    uint32_t first_word_ = 0;
};

} // namespace Shader
