/*
 * Gives the translator tests their shared setup: it builds decoded instructions by hand, keeps a
 * translator attached to an empty IR block, and turns that block into short text that a test can
 * compare with a string. A test makes operands and passes them to Make, hands the instruction to
 * the translator and reads the block back through Text. The fixture's translator works on the
 * fixture's info, runtime_info and profile records, and Reset replaces translator and block while
 * leaving those records as they are. A test that changes a record therefore calls Reset
 * afterwards, before it translates.
 */
#pragma once
// A translator over one empty block, builders of decoded instructions and operands, and the
// block's IR as compact text: "%0 = GetScalarRegister SGPR4; SetScalarRegister SGPR0, %0".
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Test {

using Kind = GcnOperandKind;

// A float's bits, as a register holds them.
inline uint32_t Bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

inline GcnOperand Op(Kind kind, uint32_t code) {
    GcnOperand op;
    op.kind = kind;
    op.code = code;
    return op;
}
inline GcnOperand S(uint32_t n) {
    return Op(Kind::ScalarGpr, n);
}
inline GcnOperand V(uint32_t n) {
    return Op(Kind::VectorGpr, n);
}
// The code field carries the literal's 32 bits themselves rather than an operand number.
inline GcnOperand Lit(uint32_t value) {
    return Op(Kind::Literal, value);
}
// An inline integer -16..64 with the decoder's kind and code.
inline GcnOperand Int(int32_t value) {
    if (value == 0) {
        return Op(Kind::IntZero, 128);
    }
    if (value > 0) {
        // Positive values count up from 128 and negative ones up from 192: 1 is 129, 64 is 192, -1
        // is 193 and -16 is 208. The range is not checked here.
        return Op(Kind::IntPositive, static_cast<uint32_t>(128 + value));
    }
    return Op(Kind::IntNegative, static_cast<uint32_t>(192 - value));
}
inline GcnOperand Special(Kind kind) {
    // The enumerator's own number doubles as the operand code, so this suits kinds whose value is
    // that code.
    return Op(kind, static_cast<uint32_t>(kind));
}

// A decoded instruction with its category taken from the format tables.
inline GcnInstruction Make(GcnOpcode opcode, std::initializer_list<GcnOperand> dst,
                           std::initializer_list<GcnOperand> src, uint64_t control = 0,
                           uint32_t length = 4) {
    GcnInstruction inst;
    inst.opcode = opcode;
    const uint32_t value = static_cast<uint32_t>(opcode);
    static constexpr GcnEncoding kEncodings[] = {
        GcnEncoding::SOP2, GcnEncoding::SOPK, GcnEncoding::SOP1, GcnEncoding::SOPC,
        GcnEncoding::SOPP, GcnEncoding::VOPC, GcnEncoding::VOP2, GcnEncoding::VOP1,
        GcnEncoding::VOP3, GcnEncoding::VINTRP, GcnEncoding::SMRD, GcnEncoding::DS,
        GcnEncoding::MUBUF, GcnEncoding::MTBUF, GcnEncoding::MIMG, GcnEncoding::EXP,
        GcnEncoding::VOP3P};
    for (const GcnEncoding enc : kEncodings) {
        const uint32_t base = OpcodeBase(enc);
        // Each encoding owns the opcode numbers from its base up to base plus count. The first
        // test also guards the subtraction, which would wrap for a value below the base. If no
        // range matches, encoding and category keep their defaults.
        if (value >= base && value - base < FormatCount(enc)) {
            inst.encoding = enc;
            inst.category = InstructionFormat(enc, value - base).category;
        }
    }
    inst.control = control;
    inst.length = length;
    size_t i = 0;
    for (const GcnOperand& op : dst) {
        // Neither list may be longer than the operand array it fills.
        inst.dst[i++] = op;
    }
    inst.dst_count = static_cast<uint32_t>(dst.size());
    i = 0;
    for (const GcnOperand& op : src) {
        inst.src[i++] = op;
    }
    inst.src_count = static_cast<uint32_t>(src.size());
    return inst;
}

// Block text without addresses, use counts or column padding, lines joined by "; ".
inline std::string CompactText(const IR::Block& block) {
    const std::string text = IR::DumpBlock(block);
    static const std::regex kAddress{R"(\[[0-9a-f]{16}\] +)"};
    static const std::regex kUses{R"( \(uses: \d+\))"};
    static const std::regex kAssign{R"((%\d+) += )"};
    std::string out;
    // Skips the header line of the dump, so a block without instructions gives the empty string
    // that the tests for missing opcodes compare with.
    size_t start = text.find('\n') + 1;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        line = std::regex_replace(line, kAddress, "");
        line = std::regex_replace(line, kUses, "");
        line = std::regex_replace(line, kAssign, "$1 = ");
        if (!out.empty()) {
            out += "; ";
        }
        out += line;
        // The dump has to end in a newline: after the last line end + 1 is then text.size() and
        // the loop stops.
        start = end + 1;
    }
    return out;
}

struct TranslatorFixture : ::testing::Test {
    IR::Pools pools;
    Info info;
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    Profile profile;
    // Uses pools, so it must stay declared after it. The constructor's Reset replaces this first
    // block at once.
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    std::unique_ptr<Translator> t;

    TranslatorFixture() {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        // Comes after the stages are set, so that the translator is built from records that
        // already name the compute stage.
        Reset();
    }
    ~TranslatorFixture() override {
        // The translator's emitter refers to a block owned by the pools, so the translator goes
        // first.
        t.reset();
        pools.ReleaseContents();
    }
    // A fresh translator and block (after the records were changed).
    void Reset() {
        // Earlier blocks are not released here; they stay in the pool until the fixture is
        // destroyed.
        block = pools.block_pool.Create(pools.inst_pool);
        t = std::make_unique<Translator>(info, runtime_info, profile);
        // Lets tests call TranslateInstruction directly, without going through Translate, which is
        // given its block as an argument.
        t->ir = IR::IREmitter{*block};
    }
    std::string Text() const {
        return CompactText(*block);
    }
    // The text of a returned value: its instruction number or its immediate.
    std::string ValueText(const IR::Value& value) const {
        if (!value.IsImmediate()) {
            // Instructions are numbered in block order; find this one's position.
            size_t index = 0;
            for (const IR::Inst& inst : *block) {
                if (&inst == value.InstPtr()) {
                    return "=" + std::to_string(index);
                }
                // Instructions without a result take no number, as in the dump: in a block of a
                // read, a write and a read, the second read is "=1".
                if (IR::TypeOf(inst.GetOpcode()) != IR::Type::Void) {
                    ++index;
                }
            }
            // The value comes from an instruction that is not in the current block, for example
            // one made before a Reset.
            return "=?";
        }
        switch (value.Type()) {
        case IR::Type::U32:
            return fmt::format("#{:#x}", value.U32());
        case IR::Type::F32:
            return fmt::format("#f{}", value.F32());
        case IR::Type::U64:
            return fmt::format("#{:#x}", value.U64());
        case IR::Type::F64:
            return fmt::format("#d{}", value.F64());
        default:
            return "#?";
        }
    }
};

} // namespace Shader::Test
