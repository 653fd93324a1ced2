#pragma once
// Value numbering of the user-data flattening pass: two reads of the same dword through the same
// pointer expression get one number, so the walker copies it once.
#include <cstdint>
#include <unordered_map>
#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

enum class Opcode : uint32_t;

// The 32-bit arithmetic a table offset may be computed with: the walker computes each of them.
bool IsSrtOffsetArithmetic(Opcode op);

class SrtGvnTable {
public:
    uint32_t GetValueNumber(const Value& value);
    uint32_t ComputeInstValueNumber(Inst* inst);

    // The arithmetic, constant-read and user-data opcodes numbered by their operands.
    static bool IsArgHashInst(const Inst& inst);

private:
    using Key = boost::container::small_vector<uint32_t, 8>;
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };

    std::unordered_map<Value, uint32_t> value_numbers;
    std::unordered_map<Key, uint32_t, KeyHash> expression_numbers;
    uint32_t next_number = 0;
};

} // namespace Shader::IR
