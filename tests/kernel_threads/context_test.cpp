// save_context / restore_saved_context: the second return carries the value and the saved
// registers come back.
#include <gtest/gtest.h>

#include "runtime/kernel/context/saved_context.h"

namespace {

[[gnu::noinline]] void resume_from_nested(SavedContext* block, uint64_t value, int depth) {
    if (depth < 0) {
        return;
    }
    if (depth > 0) {
        resume_from_nested(block, value, depth - 1);
    }
    restore_saved_context(block, value);
}

struct ResumeCase {
    uint64_t value;
    uint64_t expected;
};

class SavedContextTest : public testing::TestWithParam<ResumeCase> {};

TEST_P(SavedContextTest, SecondReturnCarriesTheValue) {
    SavedContext block{};
    volatile int passes = 0;
    const uint64_t got = save_context(&block);
    passes = passes + 1;
    if (got == 0) {
        resume_from_nested(&block, GetParam().value, 5);
    }
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(passes, 2);
}

INSTANTIATE_TEST_SUITE_P(Values, SavedContextTest,
                         testing::Values(ResumeCase{0, 1}, ResumeCase{1, 1}, ResumeCase{5, 5},
                                         ResumeCase{0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}));

TEST(SavedContextTest, CalleeSavedRegistersAndFpControlComeBack) {
    SavedContext block{};
    uint64_t rbx_after = 0;
    uint64_t r15_after = 0;
    uint32_t mxcsr_before = 0;
    uint32_t mxcsr_after = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr_before));
    // Pin known values in rbx and r15 across the save, clobber them (and MXCSR) before the
    // restore, and read them after the second return.
    __asm__ volatile(
        "subq $128, %%rsp\n" // keep the calls out of this function's red zone
        "movq $0x1122334455667788, %%rbx\n"
        "movq $0x0102030405060708, %%r15\n"
        "movq %2, %%rdi\n"
        "call save_context\n"
        "testq %%rax, %%rax\n"
        "jnz 1f\n"
        "movq $0, %%rbx\n"
        "movq $0, %%r15\n"
        "subq $8, %%rsp\n"
        "movl $0x1F80, (%%rsp)\n"
        "ldmxcsr (%%rsp)\n"
        "addq $8, %%rsp\n"
        "movq %2, %%rdi\n"
        "movq $7, %%rsi\n"
        "call restore_saved_context\n"
        "1:\n"
        "addq $128, %%rsp\n"
        "movq %%rbx, %0\n"
        "movq %%r15, %1\n"
        : "=m"(rbx_after), "=m"(r15_after)
        : "r"(&block)
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r15", "memory", "cc");
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr_after));
    EXPECT_EQ(rbx_after, 0x1122334455667788ull);
    EXPECT_EQ(r15_after, 0x0102030405060708ull);
    EXPECT_EQ(mxcsr_after, mxcsr_before);
    EXPECT_EQ(block.mxcsr, mxcsr_before);
}

TEST(SavedContextTest, X87ControlWordAndXmm6ComeBack) {
    SavedContext block{};
    uint16_t control_words[2] = {0x027F, 0x0F7F}; // at the save, and the clobber before restore
    uint64_t seen[2] = {};                        // x87 control word, low half of xmm6
    const uint64_t xmm6_value = 0x8877665544332211ull;
    uint16_t original = 0;
    __asm__ volatile("fnstcw %0" : "=m"(original));
    // The three pointers stay in callee-saved registers, which the restore brings back.
    __asm__ volatile(
        "movq %3, %%xmm6\n"
        "subq $128, %%rsp\n" // keep the calls out of this function's red zone
        "fldcw (%1)\n"
        "movq %0, %%rdi\n"
        "call save_context\n"
        "testq %%rax, %%rax\n"
        "jnz 1f\n"
        "fldcw 2(%1)\n"
        "pxor %%xmm6, %%xmm6\n"
        "movq %0, %%rdi\n"
        "movq $3, %%rsi\n"
        "call restore_saved_context\n"
        "1:\n"
        "addq $128, %%rsp\n"
        "fnstcw (%2)\n"
        "movq %%xmm6, 8(%2)\n"
        :
        : "r"(&block), "r"(control_words), "r"(seen), "m"(xmm6_value)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2",
          "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "memory", "cc");
    __asm__ volatile("fldcw %0" : : "m"(original));
    EXPECT_EQ(seen[0] & 0xFFFF, 0x027Fu);
    EXPECT_EQ(seen[1], xmm6_value);
    EXPECT_EQ(block.x87_control, 0x027F);
}

} // namespace
