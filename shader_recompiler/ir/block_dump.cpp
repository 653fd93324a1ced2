/*
 * Prints a block as text for reading the program between passes or after a failure. The header
 * line lists the predecessors, and each instruction line shows its address, result number, opcode,
 * arguments and use details. Instruction numbers are handed out on first sight, whether as a
 * result or as an argument, from a map and counter that the caller owns. Passing the same pair for
 * several blocks keeps one number per instruction across the whole dump, while block numbers must
 * be filled in beforehand.
 */
#include <fmt/format.h>
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value_text.h"

namespace Shader::IR {

namespace {

std::string BlockRef(const Block* block, const BlockNumbering& block_numbers) {
    if (const auto it = block_numbers.find(block); it != block_numbers.end()) {
        // Doubled braces print as single ones, so block 3 gives {Block $3}.
        return fmt::format("{{Block ${}}}", it->second);
    }
    return fmt::format("$<unknown block {:016x}>", reinterpret_cast<uintptr_t>(block));
}

} // namespace

// The counter moves on only when the instruction is new. With the counter at 5, a first call
// returns 5 and leaves it at 6; a repeated call for the same instruction returns 5 again and
// leaves it alone.
size_t InstNumber(const Inst* inst, InstNumbering& inst_numbers, size_t& inst_index) {
    const auto [it, inserted] = inst_numbers.try_emplace(inst, inst_index);
    if (inserted) {
        ++inst_index;
    }
    return it->second;
}

std::string ArgText(const Value& arg, InstNumbering& inst_numbers, size_t& inst_index) {
    const Type tag = arg.Tag();
    if (tag == Type::Opaque) {
        if (arg.InstPtr() == nullptr) {
            return "<null>";
        }
        // This can number an instruction before its own line is printed, as when a loop's phi
        // takes a value computed further down. That later line then finds the number already in
        // the map.
        return fmt::format("%{}", InstNumber(arg.InstPtr(), inst_numbers, inst_index));
    }
    switch (tag) {
    case Type::Void:
        return "<null>";
    case Type::ScalarReg:
        return fmt::format("SGPR{}", static_cast<uint32_t>(arg.ScalarReg()));
    case Type::VectorReg:
        return fmt::format("VGPR{}", static_cast<uint32_t>(arg.VectorReg()));
    case Type::VirtualReg: {
        const VirtualReg reg = arg.VirtualReg();
        return fmt::format("REG{}_{}", reg.index, NameOf(reg.type));
    }
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    default:
        return "<unknown immediate type>";
    }
}

std::string DumpBlock(const Block& block, const BlockNumbering& block_numbers,
                      InstNumbering& inst_numbers, size_t& inst_index) {
    std::string out = "Block";
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        out += fmt::format(" ${}", it->second);
    }
    out += " predecessors [";
    const auto preds = block.ImmPredecessors();
    for (size_t index = 0; index < preds.size(); ++index) {
        if (index != 0) {
            out += ", ";
        }
        if (const auto it = block_numbers.find(preds[index]); it != block_numbers.end()) {
            out += fmt::format("${}", it->second);
        } else {
            out += fmt::format("$<unknown block {:016x}>", reinterpret_cast<uintptr_t>(preds[index]));
        }
    }
    out += "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        out += fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(&inst));
        // Instructions without a result get no number here; nine spaces fill the width of the
        // number column, so opcodes line up for numbers of up to five digits.
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            // The result is numbered before the arguments: with an empty map and the counter at 0,
            // the first result becomes %0 and an argument not met before becomes %1.
            out += fmt::format("%{:<5} = {}", InstNumber(&inst, inst_numbers, inst_index), op);
        } else {
            out += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            out += fmt::format(" (flags={:#x}) ", static_cast<uint32_t>(inst.Flags()));
        } else if (op == Opcode::ReadConstBuffer) {
            const uint64_t flags = inst.Flags();
            // Bit 24 holds the sharp source flag and the top 16 bits the offset in dwords: flags
            // of 0x0010000001000000 print sharp_source=true and flatbuf_off_dw=0x10.
            out += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ", ((flags >> 24) & 1) != 0,
                               flags >> 48);
        }
        const size_t num_args = inst.NumArgs();
        for (size_t index = 0; index < num_args; ++index) {
            out += index == 0 ? " " : ", ";
            const Value arg = inst.Arg(index);
            const std::string text = ArgText(arg, inst_numbers, inst_index);
            // Argument i of a phi belongs to the incoming block i, so the two are printed as a
            // pair. The type check below is skipped for phis.
            if (op == Opcode::Phi) {
                out += fmt::format("[ {}, {} ]", text, BlockRef(inst.PhiBlock(index), block_numbers));
                continue;
            }
            out += text;
            const Type actual = arg.Type();
            const Type expected = ArgTypeOf(op, index);
            // A mismatch is written into the text and the dump goes on, so a malformed block can
            // still be printed in full.
            if (!AreTypesCompatible(actual, expected)) {
                out += fmt::format("<type error: {} != {}>", actual, expected);
            }
        }
        if (has_result) {
            out += fmt::format(" (uses: {})", inst.UseCount());
            if (!inst.GetRegTag().IsNone()) {
                out += fmt::format(" (tag: {})", RegTagInfo(inst.GetRegTag()));
            }
            if (op == Opcode::Phi) {
                out += fmt::format(" (scc{})", inst.PhiGroup());
            }
        }
        out += '\n';
    }
    return out;
}

std::string DumpBlock(const Block& block) {
    // With this block alone in the map, a predecessor prints as an unknown block unless the block
    // is its own predecessor, which prints as $0.
    const BlockNumbering block_numbers{{&block, 0}};
    InstNumbering inst_numbers;
    size_t inst_index = 0;
    return DumpBlock(block, block_numbers, inst_numbers, inst_index);
}

} // namespace Shader::IR
