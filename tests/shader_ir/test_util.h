#pragma once
#include <gtest/gtest.h>
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

// Pools and one block to build instructions in; small chunks so tests also
// cross chunk boundaries.
struct IrFixture : ::testing::Test {
    ObjectPool<Inst> inst_pool{16};
    ObjectPool<Block> block_pool{4};

    Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }
    ~IrFixture() override {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

// The stops log "Assertion Failed!"/"Unreachable code!" and exit with 23.
inline constexpr int kStopExitCode = 23;

} // namespace Shader::IR::Test
