// Fibers on host threads: initialisation checks, values handed in and out by Run, Switch and
// ReturnToThread, the calls made in the wrong place, the recorded stack bounds, the floating
// point control state kept per fiber, resumption on another thread, and an entry that returns.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/kernel/threads/stack_bounds.h"

namespace {

using namespace libSceFiber;

// The fiber calls take the entry as a 64-bit integer. Being a template, this converts a function
// of whatever signature.
template <typename F>
uint64_t as_entry(F* function) {
    return reinterpret_cast<uint64_t>(function);
}

// Entry for fibers that must never run; getting here ends the test program.
void never_started(uint64_t, uint64_t) {
    std::abort();
}

// Buffer size and context size are separate so that a wrong size can be passed with a real buffer
// behind it, and a size with no buffer at all.
struct InitCase {
    const char* name;
    uint64_t buffer_size; // 0: no buffer
    uint64_t context_size;
    uint64_t buffer_offset; // added to the buffer's 16-byte aligned address
    int32_t result;
    uint64_t stack_size;
};

class FiberInitTest : public testing::TestWithParam<InitCase> {};

TEST_P(FiberInitTest, StackSizeFollowsTheContext) {
    const InitCase& c = GetParam();
    // The 16 spare bytes keep a context shifted by buffer_offset inside the allocation. The total
    // also stays a multiple of the alignment, which is why the 500-byte case allocates 512.
    void* buffer = c.buffer_size != 0 ? std::aligned_alloc(16, c.buffer_size + 16) : nullptr;
    void* context = buffer != nullptr ? static_cast<uint8_t*>(buffer) + c.buffer_offset : nullptr;
    // The block starts zeroed, so a magic of 0 after a refused call shows that no fiber was set
    // up.
    alignas(8) GuestFiber fiber{};
    EXPECT_EQ(_sceFiberInitializeImpl(&fiber, "sized", as_entry(never_started), 1, context,
                                      c.context_size, nullptr, 0),
              c.result);
    if (c.result == 0) {
        EXPECT_EQ(fiber.magic, kFiberMagic);
        EXPECT_EQ(fiber.magic2, kFiberMagic2);
        EXPECT_EQ(fiber.state, kFiberStateInitialized);
        EXPECT_EQ(fiber.stack_size, c.stack_size);
        EXPECT_EQ(fiber.context_size, c.context_size);
        EXPECT_EQ(fiber.context_addr, reinterpret_cast<uint64_t>(context));
        EXPECT_LT(fiber.stack_base, 1ull << 40);
        // The first stack pointer lies 64 bytes below the top of the stack: with a size of 0x40000
        // it is stack_base + 0x3FFC0.
        EXPECT_EQ(fiber.saved_sp, fiber.stack_base + fiber.stack_size - 64);
        EXPECT_STREQ(fiber.name, "sized");
        EXPECT_EQ(sceFiberFinalize(&fiber), 0);
        // Finalising wipes the magic, which makes the block unusable as a fiber until it is
        // initialised again.
        EXPECT_EQ(fiber.magic, 0u);
    } else {
        EXPECT_EQ(fiber.magic, 0u);
    }
    std::free(buffer);
}

// The stack is at least 0x40000 bytes and grows with the context: 0x4000 still gives 0x40000,
// while 0x100000 gives 0x100000. A size of 520 is refused although it exceeds the accepted 512,
// because it is no multiple of 16.
INSTANTIATE_TEST_SUITE_P(
    Contexts, FiberInitTest,
    testing::Values(InitCase{"no_context", 0, 0, 0, 0, 0x40000},
                    InitCase{"context_16k", 0x4000, 0x4000, 0, 0, 0x40000},
                    InitCase{"context_1m", 0x100000, 0x100000, 0, 0, 0x100000},
                    InitCase{"context_512", 512, 512, 0, 0, 0x40000},
                    InitCase{"context_500", 512, 500, 0, kFiberErrorRange, 0},
                    InitCase{"context_not_16_multiple", 1024, 520, 0, kFiberErrorRange, 0},
                    InitCase{"size_without_buffer", 0, 64, 0, kFiberErrorInvalid, 0},
                    InitCase{"misaligned_buffer", 1024, 512, 8, kFiberErrorAlignment, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FiberInitTest, NullAndMisalignedArguments) {
    alignas(8) uint8_t storage[136] = {};
    auto* fiber = reinterpret_cast<GuestFiber*>(storage);
    EXPECT_EQ(_sceFiberInitializeImpl(nullptr, "n", as_entry(never_started), 0, nullptr, 0, nullptr, 0),
              kFiberErrorNull);
    EXPECT_EQ(_sceFiberInitializeImpl(fiber, nullptr, as_entry(never_started), 0, nullptr, 0, nullptr, 0),
              kFiberErrorNull);
    EXPECT_EQ(_sceFiberInitializeImpl(fiber, "n", 0, 0, nullptr, 0, nullptr, 0), kFiberErrorNull);
    // Four bytes into 8-aligned storage is a misaligned address, and both initialisation and Run
    // must notice it.
    auto* misaligned = reinterpret_cast<GuestFiber*>(storage + 4);
    EXPECT_EQ(_sceFiberInitializeImpl(misaligned, "n", as_entry(never_started), 0, nullptr, 0, nullptr, 0),
              kFiberErrorAlignment);
    EXPECT_EQ(sceFiberRun(misaligned, 0, nullptr), kFiberErrorAlignment);
    EXPECT_EQ(sceFiberRun(nullptr, 0, nullptr), kFiberErrorNull);
    // The storage is aligned but still zeroed, as the refused calls above set nothing up, so Run
    // and Finalize find no fiber in it.
    EXPECT_EQ(sceFiberRun(fiber, 0, nullptr), kFiberErrorInvalid);
    EXPECT_EQ(sceFiberFinalize(fiber), kFiberErrorInvalid);
    // A long name is cut to 31 characters.
    ASSERT_EQ(_sceFiberInitializeImpl(fiber, "0123456789abcdefghijklmnopqrstuvwxyz",
                                      as_entry(never_started), 0, nullptr, 0, nullptr, 0),
              0);
    EXPECT_STREQ(fiber->name, "0123456789abcdefghijklmnopqrstu");
    EXPECT_EQ(sceFiberFinalize(fiber), 0);
}

TEST(FiberTest, PlainThreadIsNoFiber) {
    GuestFiber* self = nullptr;
    uint64_t value = 0;
    EXPECT_EQ(sceFiberGetSelf(&self), kFiberErrorPermission);
    // A null output is reported as such even on a thread without a fiber, so that check comes
    // before the permission check.
    EXPECT_EQ(sceFiberGetSelf(nullptr), kFiberErrorNull);
    EXPECT_EQ(sceFiberReturnToThread(1, &value), kFiberErrorPermission);
    alignas(8) GuestFiber fiber{};
    ASSERT_EQ(_sceFiberInitializeImpl(&fiber, "idle", as_entry(never_started), 0, nullptr, 0, nullptr, 0), 0);
    // Switch needs a running fiber to leave. The refused call must not start the target or change
    // its state.
    EXPECT_EQ(sceFiberSwitch(&fiber, 1, &value), kFiberErrorPermission);
    EXPECT_EQ(fiber.state, kFiberStateInitialized);
    EXPECT_EQ(sceFiberFinalize(&fiber), 0);
    EXPECT_EQ(sceFiberRun(&fiber, 0, nullptr), kFiberErrorInvalid);
}

// What the fiber entries of the value tests saw.
struct Trace {
    std::vector<uint64_t> values;
    GuestFiber* a = nullptr;
    GuestFiber* b = nullptr;
    // checking_entry fills these slots in order: GetSelf, Run, Switch, Finalize.
    int32_t errors[6] = {};
    StackBounds bounds{};
    uint64_t local_address = 0;
    GuestFiber* self = nullptr;
};
// Entries receive only two integers, so they find their partner fibers and report what they saw
// through this global. Each test that uses it resets it before running a fiber.
Trace g_trace;

// The value of each later Run arrives through the output pointer of the ReturnToThread call that
// suspended the fiber. In the test below, 11 lands in x and 12 goes back; 30 lands in y and 60
// goes back.
void echo_entry(uint64_t on_initialize, uint64_t on_run) {
    g_trace.values.push_back(on_initialize);
    g_trace.values.push_back(on_run);
    uint64_t x = 0;
    sceFiberReturnToThread(9, &x);
    g_trace.values.push_back(x);
    uint64_t y = 0;
    sceFiberReturnToThread(x + 1, &y);
    // The loop never ends because an entry that returns stops the process.
    for (;;) {
        g_trace.values.push_back(y);
        sceFiberReturnToThread(y * 2, &y);
    }
}

TEST(FiberValueTest, RunAndReturnToThreadPassValuesBothWays) {
    g_trace = Trace{};
    alignas(8) GuestFiber a{};
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "echo", as_entry(echo_entry), 100, nullptr, 0, nullptr, 0), 0);
    uint64_t out = 0;
    ASSERT_EQ(sceFiberRun(&a, 7, &out), 0);
    EXPECT_EQ(out, 9u);
    EXPECT_EQ(a.state, kFiberStateSuspended);
    ASSERT_EQ(sceFiberRun(&a, 11, &out), 0);
    EXPECT_EQ(out, 12u);
    // The fiber hands back 40 here, and the null output simply drops it.
    ASSERT_EQ(sceFiberRun(&a, 20, nullptr), 0);
    ASSERT_EQ(sceFiberRun(&a, 30, &out), 0);
    EXPECT_EQ(out, 60u);
    EXPECT_EQ(a.arg_on_run, 30u);
    EXPECT_EQ(g_trace.values, (std::vector<uint64_t>{100, 7, 11, 20, 30}));
    // A suspended fiber can be finalised.
    EXPECT_EQ(sceFiberFinalize(&a), 0);
}

// Run passes 1 in and the switch hands 5 to pong_entry. That one switches back with 6, which
// becomes y, so the thread receives 106.
void ping_entry(uint64_t, uint64_t on_run) {
    g_trace.values.push_back(on_run);
    uint64_t y = 0;
    sceFiberSwitch(g_trace.b, 5, &y);
    g_trace.values.push_back(y);
    sceFiberReturnToThread(y + 100, nullptr);
    std::abort();
}

void pong_entry(uint64_t, uint64_t on_run) {
    g_trace.values.push_back(on_run);
    sceFiberSwitch(g_trace.a, 6, nullptr);
    // Nothing resumes this fiber after its switch, so reaching this line would be an error.
    std::abort();
}

TEST(FiberValueTest, SwitchDeliversToTheTargetAndBack) {
    g_trace = Trace{};
    alignas(8) GuestFiber a{};
    alignas(8) GuestFiber b{};
    // The partner pointers must be set before the run, because the entries read them to find their
    // switch targets.
    g_trace.a = &a;
    g_trace.b = &b;
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "ping", as_entry(ping_entry), 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(_sceFiberInitializeImpl(&b, "pong", as_entry(pong_entry), 0, nullptr, 0, nullptr, 0), 0);
    uint64_t out = 0;
    ASSERT_EQ(sceFiberRun(&a, 1, &out), 0);
    EXPECT_EQ(out, 106u);
    EXPECT_EQ(g_trace.values, (std::vector<uint64_t>{1, 5, 6}));
    EXPECT_EQ(a.state, kFiberStateSuspended);
    EXPECT_EQ(b.state, kFiberStateSuspended);
    EXPECT_EQ(sceFiberFinalize(&a), 0);
    EXPECT_EQ(sceFiberFinalize(&b), 0);
}

void checking_entry(uint64_t, uint64_t) {
    GuestFiber* self = nullptr;
    g_trace.errors[0] = sceFiberGetSelf(&self);
    g_trace.self = self;
    // The other fiber is initialised and idle, so the refusal comes from calling Run inside a
    // fiber and not from a bad target.
    g_trace.errors[1] = sceFiberRun(g_trace.b, 0, nullptr);
    g_trace.errors[2] = sceFiberSwitch(self, 0, nullptr);
    g_trace.errors[3] = sceFiberFinalize(self);
    // The bounds have to be read while the fiber is running, since the thread's own bounds are
    // back after the return.
    g_trace.bounds = current_stack_bounds();
    uint64_t local = 0;
    g_trace.local_address = reinterpret_cast<uint64_t>(&local);
    sceFiberReturnToThread(0, nullptr);
    std::abort();
}

TEST(FiberTest, CallsInsideAFiberAndItsStackBounds) {
    g_trace = Trace{};
    alignas(8) GuestFiber a{};
    alignas(8) GuestFiber b{};
    g_trace.b = &b;
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "checker", as_entry(checking_entry), 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(_sceFiberInitializeImpl(&b, "other", as_entry(never_started), 0, nullptr, 0, nullptr, 0), 0);
    const StackBounds before = current_stack_bounds();
    ASSERT_EQ(sceFiberRun(&a, 0, nullptr), 0);
    EXPECT_EQ(g_trace.errors[0], 0);
    EXPECT_EQ(g_trace.self, &a);
    EXPECT_EQ(g_trace.errors[1], kFiberErrorPermission);
    EXPECT_EQ(g_trace.errors[2], kFiberErrorState);
    EXPECT_EQ(g_trace.errors[3], kFiberErrorState);
    // The limit is the low end of the stack and the base the high end, as the stack grows
    // downwards.
    EXPECT_EQ(g_trace.bounds.limit, a.stack_base);
    EXPECT_EQ(g_trace.bounds.base, a.stack_base + a.stack_size);
    EXPECT_GT(g_trace.local_address, a.stack_base);
    EXPECT_LT(g_trace.local_address, a.stack_base + a.stack_size);
    const StackBounds after = current_stack_bounds();
    EXPECT_EQ(after.base, before.base);
    EXPECT_EQ(after.limit, before.limit);
    EXPECT_EQ(b.state, kFiberStateInitialized);
    EXPECT_EQ(sceFiberFinalize(&a), 0);
    EXPECT_EQ(sceFiberFinalize(&b), 0);
}

uint32_t read_mxcsr() {
    uint32_t value = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(value));
    return value;
}

void write_mxcsr(uint32_t value) {
    __asm__ volatile("ldmxcsr %0" : : "m"(value));
}

// Bits 13 and 14 of MXCSR are the rounding control; both set means rounding toward zero.
constexpr uint32_t kRoundTowardZero = 0x6000;

void rounding_entry(uint64_t, uint64_t) {
    // The mode is set once, before the loop. Later rounds only read it, so the bits seen in the
    // second run must have been restored with the fiber.
    write_mxcsr(read_mxcsr() | kRoundTowardZero);
    for (;;) {
        uint64_t unused = 0;
        sceFiberReturnToThread(read_mxcsr(), &unused);
    }
}

// MXCSR belongs to whichever stack runs: the fiber's rounding mode leaves with it and comes back.
TEST(FiberTest, FloatingPointControlTravelsWithTheFiber) {
    alignas(8) GuestFiber a{};
    const uint32_t thread_mxcsr = read_mxcsr();
    // If the thread already rounded toward zero, the checks could not tell its state from the
    // fiber's.
    ASSERT_EQ(thread_mxcsr & kRoundTowardZero, 0u);
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "rounding", as_entry(rounding_entry), 0, nullptr, 0, nullptr, 0), 0);
    uint64_t seen = 0;
    ASSERT_EQ(sceFiberRun(&a, 0, &seen), 0);
    EXPECT_EQ(seen & kRoundTowardZero, kRoundTowardZero);
    EXPECT_EQ(read_mxcsr(), thread_mxcsr);
    ASSERT_EQ(sceFiberRun(&a, 0, &seen), 0);
    EXPECT_EQ(seen & kRoundTowardZero, kRoundTowardZero);
    EXPECT_EQ(read_mxcsr(), thread_mxcsr);
    EXPECT_EQ(sceFiberFinalize(&a), 0);
}

void travelling_entry(uint64_t, uint64_t on_run) {
    uint64_t value = on_run;
    for (;;) {
        GuestFiber* self = nullptr;
        // The lookup is repeated after each resumption, so it is also checked on the second
        // thread.
        if (sceFiberGetSelf(&self) != 0) {
            std::abort();
        }
        // The argument is computed before the call, so the same variable can then receive the
        // value of the next Run.
        sceFiberReturnToThread(value + 1, &value);
    }
}

// A fiber suspended on one thread resumes on another and returns to that thread.
TEST(FiberTest, ResumesOnAnotherThread) {
    alignas(8) GuestFiber a{};
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "traveller", as_entry(travelling_entry), 0, nullptr, 0, nullptr, 0), 0);
    uint64_t out = 0;
    ASSERT_EQ(sceFiberRun(&a, 10, &out), 0);
    EXPECT_EQ(out, 11u);
    int32_t other_result = -1;
    uint64_t other_out = 0;
    GuestFiber* other_self = &a;
    std::thread other([&] {
        other_result = sceFiberRun(&a, 20, &other_out);
        sceFiberGetSelf(&other_self);
    });
    // The join makes the other thread's results readable here and ensures it is done with the
    // fiber before this thread runs it again.
    other.join();
    EXPECT_EQ(other_result, 0);
    EXPECT_EQ(other_out, 21u);
    EXPECT_EQ(other_self, &a); // untouched: the other thread runs no fiber any more
    ASSERT_EQ(sceFiberRun(&a, 30, &out), 0);
    EXPECT_EQ(out, 31u);
    EXPECT_EQ(sceFiberFinalize(&a), 0);
}

void quitting_entry(uint64_t, uint64_t) {}

TEST(FiberDeathTest, EntryThatReturnsStopsTheProcess) {
    // In this style gtest starts the test program afresh for the child process instead of
    // continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(8) GuestFiber a{};
    ASSERT_EQ(_sceFiberInitializeImpl(&a, "quitter", as_entry(quitting_entry), 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EXIT(sceFiberRun(&a, 0, nullptr), testing::ExitedWithCode(21),
                "STOP: fiber quitter returned from its entry function");
    // The run happened only in the child process, so this process still holds a fiber that was
    // never started and can be finalised.
    EXPECT_EQ(sceFiberFinalize(&a), 0);
}

} // namespace
