// The SRT walker's fault path through the runtime: a walker load on a reserved but unmapped
// guest page faults, the runtime's fault handler offers it through the registry and the GPU
// bridge to the walker handler, the word reads as 0 and is reported; once the game maps the
// page, the next refresh reads it. The walker's code never changes.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/startup/runtime_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace {

using Shader::IR::Opcode;
using Shader::IR::Value;

constexpr uint64_t kWalkerPage = 0x10000;

class SrtWalkerFaultRoundTrip : public GuestRangeTest {
protected:
    static void SetUpTestSuite() { install_fault_handler(); }

    void SetUp() override {
        GuestRangeTest::SetUp();
        reset_direct_memory_for_test();
        duskrend_gpu_clear_fault_handlers_for_test();
        duskrend_gpu_register_page_fault_handler();
        duskrend_gpu_register_srt_walker_fault_handler();
        duskrend_gpu_register_srt_walker_fault_handler(); // once is enough
        set_runtime_gpu_started();
        Shader::SetSrtGuestRange(base_, end_);
    }

    void TearDown() override {
        Shader::SetSrtGuestRange(kGuestRangeBase, kGuestRangeEnd);
        duskrend_gpu_clear_fault_handlers_for_test();
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }
};

TEST_F(SrtWalkerFaultRoundTrip, UnmappedGuestPageReadsAsZeroUntilMapped) {
    // A shader reading dwords 0 and 1 of the table s2:s3 points at.
    Shader::IR::Pools pools;
    Shader::Info info;
    Shader::IR::Program program{info};
    Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    const auto op = [&](Opcode code, std::initializer_list<Value> args) {
        return Value{&*block->AppendNewInst(code, args)};
    };
    const Value address =
        op(Opcode::CompositeConstructU32x2,
           {op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{2}}}),
            op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{3}}})});
    const Value first = op(Opcode::ReadConst, {address, Value{0u}});
    const Value second = op(Opcode::ReadConst, {address, Value{1u}});
    program.post_order_blocks = Shader::IR::PostOrder(block);
    Shader::Optimization::FlattenExtendedUserdataPass(program);
    ASSERT_NE(info.srt_walker, nullptr);

    const uint64_t table = base_ + kMiB + kWalkerPage; // reserved, not mapped
    std::vector<uint32_t> user_data(16, 0);
    user_data[2] = static_cast<uint32_t>(table);
    user_data[3] = static_cast<uint32_t>(table >> 32);
    info.user_data = user_data;
    const auto code = reinterpret_cast<const uint8_t*>(info.srt_walker);
    const std::vector<uint8_t> before(code, code + info.srt_walker_size);

    EXPECT_EQ(Shader::RefreshFlatBuf(info), 2u);
    const uint16_t slot0 = Shader::Optimization::GetFlatbufOffset(*first.InstPtr());
    const uint16_t slot1 = Shader::Optimization::GetFlatbufOffset(*second.InstPtr());
    EXPECT_EQ(info.flat_buffer[slot0], 0u);
    EXPECT_EQ(info.flat_buffer[slot1], 0u);
    EXPECT_EQ(std::memcmp(code, before.data(), before.size()), 0);

    map_fixed(table, kWalkerPage, 0);
    const uint32_t values[] = {0xC0FFEE, 0xBEEF};
    std::memcpy(reinterpret_cast<void*>(table), values, sizeof(values));
    EXPECT_EQ(Shader::RefreshFlatBuf(info), 0u);
    EXPECT_EQ(info.flat_buffer[slot0], 0xC0FFEEu);
    EXPECT_EQ(info.flat_buffer[slot1], 0xBEEFu);
}

} // namespace
