#pragma once
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/ir_emitter.h"
#include "test_util.h"

namespace Shader::IR::Test {

// One instruction-made operand of every type the emitter dispatches on, built
// in a block of their own, and an empty block to emit into.
struct EmitterFixture : IrFixture {
    Block* src = NewBlock();
    Block* block = NewBlock();
    IREmitter s{*src};
    IREmitter ir{*block};

    U1 u1 = s.GetScc();
    U32 u32 = s.GetVectorReg(VectorReg{0});
    U32 u32b = s.GetVectorReg(VectorReg{1});
    F32 f32 = s.GetVectorReg<F32>(VectorReg{2});
    U16 u16{s.UConvert(16, u32)};
    U8 u8{s.UConvert(8, u32)};
    F16 f16{s.FPConvert(16, f32)};
    Value u32x2 = s.CompositeConstruct(u32, u32b);
    Value u32x3 = s.CompositeConstruct(u32, u32b, u32);
    Value u32x4 = s.CompositeConstruct(u32, u32b, u32, u32b);
    Value f32x2 = s.CompositeConstruct(f32, f32);
    Value f32x3 = s.CompositeConstruct(f32, f32, f32);
    Value f32x4 = s.CompositeConstruct(f32, f32, f32, f32);
    U64 u64 = s.PackUint2x32(u32x2);
    F64 f64 = s.PackDouble2x32(u32x2);
    Value handle = s.ImageHandle(u32x4, u32x4);

    // A phi whose type is a set, not one type: it passes a typed view that
    // shares a flag with it but no dispatch table accepts it.
    Value SetTyped(Type type) {
        Inst* phi =
            &*src->PrependNewInst(src->begin(), Opcode::Phi, {}, static_cast<uint32_t>(type));
        return Value{phi};
    }

    std::vector<Opcode> Emitted() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }
};

// The text of a block's instruction lines without their address column.
inline std::vector<std::string> InstLines(const Block& block) {
    const std::string text = DumpBlock(block);
    std::vector<std::string> lines;
    size_t start = text.find('\n') + 1; // skip the block header
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // "[0123456789abcdef] " precedes every instruction.
        lines.push_back(line.size() > 19 && line[0] == '[' ? line.substr(19) : line);
        start = end + 1;
    }
    return lines;
}

} // namespace Shader::IR::Test
