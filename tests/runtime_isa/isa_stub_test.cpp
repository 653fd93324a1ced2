// The generated stubs run for real: a harness loads every register, the vector and x87 state
// and the flags (direction flag set), runs a patched site and stores everything back. The host
// call in between disturbs what host code may disturb; the interrupted code must see none of it.
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

// Executes generated stubs in-process and compares the machine state before and after. The test
// fills the input half of State; Harness::Build emits a function that loads it into the processor,
// falls into the site's bytes and stores the result in the out_ half. apply_isa_rewrite then
// patches those bytes, so running the function goes through the stub to DisturbingTarget and back.
// Build addresses State by number, so its offsets must stay as they are. The call target is
// replaced for the whole test and has to be reset at the end.
struct alignas(32) State {
    uint64_t gpr[16];      // 0
    uint64_t flags;        // 128
    uint64_t pad0[3];      // 136
    uint8_t ymm[2][32];    // 160: ymm0, ymm15
    uint64_t out_gpr[16];  // 224
    uint64_t out_flags;    // 352
    uint64_t pad1[3];      // 360
    uint8_t out_ymm[2][32];  // 384
    uint32_t mxcsr;        // 448
    uint32_t out_mxcsr;    // 452
    uint16_t x87_control;  // 456
    uint16_t out_x87_control;  // 458
};
// Build uses these offsets as plain numbers. A field moved without changing them would make the
// generated code load or store the wrong data.
static_assert(offsetof(State, ymm) == 160 && offsetof(State, out_gpr) == 224 &&
              offsetof(State, out_ymm) == 384 && offsetof(State, mxcsr) == 448 &&
              offsetof(State, x87_control) == 456);

constexpr uint64_t kDirectionFlag = 0x400;
// Carries the flags from DisturbingTarget to the test, since the target's signature has no place
// for them.
uint64_t g_flags_seen_by_host = 0;

// Host code as the stub must expect it: it clears vector registers, changes the rounding and
// precision controls, and relies on a clear direction flag.
void DisturbingTarget(const IsaSiteRecord* record, IsaRegisterBlock* block) {
    // Read before anything else in the function can alter the flags, so this is the state in which
    // the stub made its call.
    uint64_t flags;
    __asm__ volatile("pushfq\n\tpop %0" : "=r"(flags));
    g_flags_seen_by_host = flags;
    // Both control values differ from the 0x9FC0 and 0x037F that the test loads, so a stub that
    // fails to restore them is noticed.
    const uint32_t mxcsr = 0x7F80;
    const uint16_t control = 0x0C7F;
    __asm__ volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0\n\tvpxor %%ymm15, %%ymm15, %%ymm15\n\t"
                     "ldmxcsr %0\n\tfldcw %1\n\tvzeroupper"
                     : : "m"(mxcsr), "m"(control) : "xmm0", "xmm15", "memory");
    // The real emulation still runs, so the result in rax can be checked together with the
    // preserved state.
    emulate_isa_site(record, block);
}

class Harness : public Xbyak::CodeGenerator {
public:
    // Emits into the caller's buffer, which must be executable and stay mapped while the code
    // runs.
    explicit Harness(uint8_t* buffer) : Xbyak::CodeGenerator(4096, buffer) {}

    // void run(State*); the site's bytes start at site_offset, the carried instruction follows.
    void Build(const std::vector<uint8_t>& site, const std::vector<uint8_t>& after) {
        using namespace Xbyak::util;
        const Xbyak::Reg64 saved[] = {rbx, rbp, r12, r13, r14, r15};
        for (const auto& r : saved) push(r);
        // Keeps the State pointer on the stack, because the site runs with all registers but rsp
        // holding test values.
        push(rdi);
        vmovdqu(ymm0, ptr[rdi + 160]);
        vmovdqu(ymm15, ptr[rdi + 192]);
        ldmxcsr(ptr[rdi + 448]);
        fldcw(ptr[rdi + 456]);
        // Ordered by hardware register number, so index i matches gpr[i]; 4 is rsp and 7 is rdi.
        const Xbyak::Reg64 regs[] = {rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
                                     r8,  r9,  r10, r11, r12, r13, r14, r15};
        // The flags are pushed while rdi still points to State and popped after the loads, just
        // before the site.
        push(qword[rdi + 128]);
        for (int i = 0; i < 16; ++i) {
            if (i != 4 && i != 7) mov(regs[i], ptr[rdi + i * 8]);
        }
        popfq();
        // Must come last, as it overwrites the State pointer; mov leaves the flags just loaded
        // intact.
        mov(rdi, ptr[rdi + 7 * 8]);
        site_offset = getSize();
        for (uint8_t b : site) db(b);
        for (uint8_t b : after) db(b);
        // Has to be the first instruction after the site, before anything changes the flags.
        pushfq();
        push(rdi);
        // The stack now holds the site's rdi at rsp, its flags at rsp + 8 and the State pointer at
        // rsp + 16. The two pops below store the first two in that order.
        mov(rdi, ptr[rsp + 16]);
        pop(qword[rdi + 224 + 7 * 8]);
        pop(qword[rdi + 352]);
        for (int i = 0; i < 16; ++i) {
            if (i != 4 && i != 7) mov(ptr[rdi + 224 + i * 8], regs[i]);
        }
        vmovdqu(ptr[rdi + 384], ymm0);
        vmovdqu(ptr[rdi + 416], ymm15);
        stmxcsr(ptr[rdi + 452]);
        fnstcw(ptr[rdi + 458]);
        vzeroupper();
        // The site ran with the direction flag set, but the calling convention requires it clear
        // on return.
        cld();
        // Drops the saved State pointer, so that the callee-saved registers are next on the stack.
        pop(rdi);
        for (int i = 5; i >= 0; --i) pop(saved[i]);
        ret();
    }
    size_t site_offset = 0;
};

TEST(IsaStub, SiteRunsWithEveryOtherRegisterAndStateKept) {
    struct Case {
        const char* name;
        std::vector<uint8_t> site;
        std::vector<uint8_t> carried;  // empty: a jump site
        uint8_t operand_size;
        uint64_t result;
    };
    // A jump takes five bytes. The 64-bit lzcnt has exactly five; the 32-bit one has four, so the
    // following three-byte mov moves into the stub as well.
    const Case cases[] = {
        {"Jump", {0xF3, 0x48, 0x0F, 0xBD, 0xC1}, {}, 64, 4},  // lzcnt rax, rcx
        {"CarriesNext", {0xF3, 0x0F, 0xBD, 0xC1}, {0x48, 0x89, 0xC2}, 32, 4},  // + mov rdx, rax
    };
    set_isa_stub_call_target_for_test(DisturbingTarget);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first page holds the harness and serves as the image, the second is the stub area.
        // The memory is writable for the generator and patcher, and executable for the run.
        void* memory = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        auto* image = static_cast<uint8_t*>(memory);
        Harness harness(image);
        harness.Build(c.site, c.carried);

        IsaSiteRecord record{};
        record.site_offset = harness.site_offset;
        record.length = static_cast<uint8_t>(c.site.size());
        record.kind = 3;
        record.operand_size = c.operand_size;
        record.method = c.carried.empty() ? kIsaMethodJump : kIsaMethodJumpNext;
        record.destination = 0;
        record.source1 = 1;
        record.source2 = record.base = record.index = kIsaNoRegister;
        std::memcpy(record.bytes, c.site.data(), c.site.size());
        record.next_length = static_cast<uint8_t>(c.carried.size());
        std::memcpy(record.next_bytes, c.carried.data(), c.carried.size());
        uint64_t counter = 0;
        IsaRewriteTable table;
        table.records = &record;
        table.counters = &counter;
        table.site_count = 1;
        table.image_size = 4096;
        IsaRewriteSummary summary;
        apply_isa_rewrite(&summary, &table, image, image + 4096, ~uint64_t{0});
        // Without this stop the harness would run the unpatched instruction natively and test
        // nothing about stubs.
        ASSERT_EQ(summary.rewritten, 1u);

        State state{};
        for (int i = 0; i < 16; ++i) {
            state.gpr[i] = 0x1111111111111111ull * static_cast<uint64_t>(i + 1);
        }
        state.gpr[1] = 0x0800000000000000ull;  // rcx: the source, 4 leading zeros
        // Bit 27 of 32 and bit 59 of 64 both leave 4 leading zeros, so the two cases expect the
        // same result.
        state.gpr[1] = c.operand_size == 32 ? 0x08000000u : state.gpr[1];
        state.flags = 0x202 | kDirectionFlag | 0x8D5;
        for (int v = 0; v < 2; ++v) {
            for (int i = 0; i < 32; ++i) {
                state.ymm[v][i] = static_cast<uint8_t>(v * 64 + i + 1);
            }
        }
        state.mxcsr = 0x9FC0;
        state.x87_control = 0x037F;
        // All ones includes the direction flag, so the check below also fails if the target was
        // never called.
        g_flags_seen_by_host = ~uint64_t{0};
        reinterpret_cast<void (*)(State*)>(image)(&state);

        EXPECT_EQ(counter, 1u);
        EXPECT_EQ(g_flags_seen_by_host & kDirectionFlag, 0u);
        EXPECT_EQ(state.out_gpr[0], c.result);
        for (int i = 1; i < 16; ++i) {
            // Skips rsp, which the harness neither loads nor stores.
            if (i == 4) continue;
            SCOPED_TRACE(i);
            // The carried mov copies rax to rdx, so rdx must hold the new result, which shows that
            // it ran after the emulation.
            const uint64_t want = (i == 2 && !c.carried.empty()) ? c.result : state.gpr[i];
            EXPECT_EQ(state.out_gpr[i], want);
        }
        // CF and ZF from the emulation (both clear); everything else, the direction flag too, kept.
        EXPECT_EQ(state.out_flags & 0xFFF, (state.flags & ~uint64_t{0x41}) & 0xFFF);
        EXPECT_EQ(std::memcmp(state.out_ymm, state.ymm, sizeof(state.ymm)), 0);
        EXPECT_EQ(state.out_mxcsr, state.mxcsr);
        EXPECT_EQ(state.out_x87_control, state.x87_control);
        munmap(memory, 2 * 4096);
    }
    // Ends the replacement, so later stubs do not call DisturbingTarget.
    set_isa_stub_call_target_for_test(nullptr);
}

} // namespace
