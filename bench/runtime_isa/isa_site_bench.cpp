// One rewritten site per call: through its stub (jump site) and through the fault handler
// (breakpoint site), beside the same instruction run natively.
#include <cstring>

#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "runtime/fault/fault_handler.h"
#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

// uint64_t f(uint64_t value): lzcnt rax, rdi (five bytes, or four for the 32-bit form); ret.
const uint8_t kLzcnt64[] = {0xF3, 0x48, 0x0F, 0xBD, 0xC7};
const uint8_t kLzcnt32[] = {0xF3, 0x0F, 0xBD, 0xC7};
constexpr uint8_t kRet = 0xC3;

// Owns two executable pages: the instruction and its ret start the first, and the second is handed
// to the rewrite separately. The table points at this object's own record and counter, so a Site
// must stay where it was built; a copy would also unmap the pages twice.
struct Site {
    uint8_t* memory = nullptr;
    IsaSiteRecord record{};
    uint64_t counter = 0;
    IsaRewriteTable table;
    using Fn = uint64_t (*)(uint64_t);
    Fn fn = nullptr;

    Site(const uint8_t* bytes, uint8_t length, uint8_t method) {
        memory = static_cast<uint8_t*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memcpy(memory, bytes, length);
        memory[length] = kRet;
        fn = reinterpret_cast<Fn>(memory);
        if (method == kIsaMethodNone) {
            return;  // native
        }
        record.site_offset = 0;
        record.length = length;
        record.kind = 3;
        // The five-byte form carries the REX.W prefix 0x48, which makes the operands 64-bit.
        record.operand_size = length == 5 ? 64 : 32;
        record.method = method;
        // Register numbers come from the ModRM byte 0xC7 (11 000 111): reg 0 is rax, rm 7 is rdi.
        record.destination = 0;
        record.source1 = 7;
        record.source2 = record.base = record.index = kIsaNoRegister;
        std::memcpy(record.bytes, bytes, length);
        table.records = &record;
        table.counters = &counter;
        table.site_count = 1;
        table.image_size = 4096;
        IsaRewriteSummary summary;
        apply_isa_rewrite(&summary, &table, memory, memory + 4096, ~uint64_t{0});
    }
    ~Site() { munmap(memory, 2 * 4096); }
};

void Run(benchmark::State& state, Site& site) {
    uint64_t value = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(site.fn(value));
        // Gives each call a new input (1, 4, 13, 40, ...); overflow just wraps, as the type is
        // unsigned.
        value = value * 3 + 1;
    }
}

void BM_NativeInstruction(benchmark::State& state) {
    Site site(kLzcnt64, 5, kIsaMethodNone);
    Run(state, site);
}
BENCHMARK(BM_NativeInstruction);

void BM_JumpSiteThroughStub(benchmark::State& state) {
    // Five bytes are just enough for a near jump with a 32-bit displacement.
    Site site(kLzcnt64, 5, kIsaMethodJump);
    Run(state, site);
}
BENCHMARK(BM_JumpSiteThroughStub);

void BM_BreakpointSiteThroughFaultHandler(benchmark::State& state) {
    install_fault_handler();
    Site site(kLzcnt32, 4, kIsaMethodBreakpoint);
    // Set before the first call, which traps, and cleared after the last, because the table lives
    // inside the local site.
    set_isa_rewrite_table(&site.table);
    Run(state, site);
    set_isa_rewrite_table(nullptr);
}
BENCHMARK(BM_BreakpointSiteThroughFaultHandler);

} // namespace
