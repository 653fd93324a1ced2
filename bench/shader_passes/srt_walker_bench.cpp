// RefreshFlatBuf of a three-level, 64-slot SRT walker (the user data copied, the slots zeroed,
// the generated code run with its range checks), beside memcpy of the same 64 words from the
// same three tables, following the same two pointers.
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_walker_code.h"

namespace {

using Shader::IR::Opcode;
using Shader::IR::Value;

// Three tables of 20 words plus two pointers of two words each give 3 * 20 + 2 * 2 = 64 slots. The
// benchmarks below write that 64 as a literal, so a change here has to be carried there too.
constexpr uint32_t kWordsPerTable = 20; // besides the pointer to the next table
constexpr uint64_t kTableBytes = 4096;

// info is declared before program because program is initialized from it.
struct ThreeLevels {
    Shader::IR::Pools pools;
    Shader::Info info;
    Shader::IR::Program program{info};
    std::array<uint32_t, 16> user_data{};
    uint8_t* memory = nullptr;

    ThreeLevels() {
        // Without MAP_FIXED the address is only a hint, so everything below works from the pointer
        // mmap returns.
        memory = static_cast<uint8_t*>(mmap(reinterpret_cast<void*>(0x3800000000ull),
                                            3 * kTableBytes, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        Shader::SetSrtGuestRange(reinterpret_cast<uint64_t>(memory),
                                 reinterpret_cast<uint64_t>(memory) + 3 * kTableBytes);
        for (uint32_t level = 0; level < 3; ++level) {
            uint32_t* table = Table(level);
            for (uint32_t i = 0; i < 1024; ++i) {
                table[i] = level * 1000 + i;
            }
            // Written after the fill, the pointer replaces words 0 and 1 of the first two tables;
            // the last table keeps 2000 and 2001 there.
            if (level < 2) {
                const uint64_t next = reinterpret_cast<uint64_t>(Table(level + 1));
                std::memcpy(table, &next, 8);
            }
        }
        // The root address is split over user data words 2 and 3, the same registers the IR reads
        // below as lo and hi.
        const uint64_t root = reinterpret_cast<uint64_t>(Table(0));
        user_data[2] = static_cast<uint32_t>(root);
        user_data[3] = static_cast<uint32_t>(root >> 32);

        Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        const auto op = [&](Opcode code, std::initializer_list<Value> args) {
            return Value{&*block->AppendNewInst(code, args)};
        };
        Value lo = op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{2}}});
        Value hi = op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{3}}});
        // Each level reads words 2 to 21 of its table, then words 0 and 1, which become the
        // address the next level reads through. That chain makes the walk three levels deep.
        for (uint32_t level = 0; level < 3; ++level) {
            const Value address = op(Opcode::CompositeConstructU32x2, {lo, hi});
            for (uint32_t i = 0; i < kWordsPerTable; ++i) {
                op(Opcode::ReadConst, {address, Value{2 + i}});
            }
            if (level < 2) {
                lo = op(Opcode::ReadConst, {address, Value{0u}});
                hi = op(Opcode::ReadConst, {address, Value{1u}});
            }
        }
        program.post_order_blocks = Shader::IR::PostOrder(block);
        Shader::Optimization::FlattenExtendedUserdataPass(program);
        // Set before any refresh, since the walk starts from the root pointer held in these words.
        info.user_data = user_data;
    }
    ~ThreeLevels() {
        munmap(memory, 3 * kTableBytes);
    }
    uint32_t* Table(uint32_t level) const {
        return reinterpret_cast<uint32_t*>(memory + level * kTableBytes);
    }
};

void BM_RefreshFlatBufThreeLevels(benchmark::State& state) {
    ThreeLevels levels;
    // 16 user data words come ahead of the 64 slots, 80 in all; another size would make the items
    // figure below wrong.
    if (levels.info.flat_buffer_size != 16 + 64) {
        state.SkipWithError("the walker does not have 64 slots");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Shader::RefreshFlatBuf(levels.info));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_RefreshFlatBufThreeLevels);

void BM_MemcpySameWords(benchmark::State& state) {
    ThreeLevels levels;
    std::array<uint32_t, 16 + 64> flat{};
    for (auto _ : state) {
        // 64 bytes here are the 16 user data words, not the 64 slots.
        std::memcpy(flat.data(), levels.user_data.data(), 64);
        uint64_t address = levels.user_data[2] | (uint64_t{levels.user_data[3]} << 32);
        uint32_t* out = flat.data() + 16;
        for (uint32_t level = 0; level < 3; ++level) {
            // Hides the address from the optimizer, so each table is reached through the pointer
            // just loaded.
            benchmark::DoNotOptimize(address);
            const auto* table = reinterpret_cast<const uint32_t*>(address);
            // 22, 22 and 20 words add up to 64: the first two tables are copied from word 0 with
            // their pointer, the last from word 2.
            const uint32_t words = level < 2 ? kWordsPerTable + 2 : kWordsPerTable;
            std::memcpy(out, level < 2 ? table : table + 2, words * 4);
            out += words;
            // On the last level this loads plain table numbers, which are never followed because
            // the loop ends.
            std::memcpy(&address, table, 8);
            address &= 0x0000FFFFFFFFFFFFull;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MemcpySameWords);

} // namespace
