// Guest event flags: immediate and blocking waits, the clearing modes, waiters judged in arrival
// order, the single-waiter rule, timeouts with the time left, and deletion under waiters. The
// blocking cases run on host threads and also under ThreadSanitizer.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/event_flag.h"
#include "tests/kernel_threads/kernel_wait_support.h"

namespace {

using namespace libkernel;

// Creation is checked with EXPECT because gtest's ASSERT macros only work in functions returning
// void. After a failed creation the caller goes on with whatever the call left in the pointer,
// which starts as null.
GuestEventFlag* make_flag(uint32_t attributes, uint64_t pattern) {
    GuestEventFlag* flag = nullptr;
    EXPECT_EQ(sceKernelCreateEventFlag(&flag, "test flag", attributes, pattern, nullptr), 0);
    return flag;
}

// One wait that must not block. In the modes used here the low digit picks the condition (1 for
// all wanted bits, 2 for at least one) and the high digit the clearing (0x10 clears the whole
// pattern, 0x20 only the wanted bits, none keeps it).
struct ImmediateCase {
    const char* name;
    uint64_t pattern;
    uint64_t wanted;
    uint32_t mode;
    int32_t result;
    uint64_t pattern_after;
};

class EventFlagImmediateTest : public testing::TestWithParam<ImmediateCase> {};

// Waits that are decided at once: satisfied ones (with their clearing), and unsatisfied ones with
// a zero timeout. The result pattern is the pattern before clearing.
TEST_P(EventFlagImmediateTest, DecidesAtOnce) {
    const ImmediateCase& c = GetParam();
    GuestEventFlag* flag = make_flag(0x01, c.pattern);
    // The counters are not tied to one flag, so the test compares differences and stays
    // independent of what ran earlier in the process.
    const uint64_t timeouts = event_flag_counter(EventFlagCounter::Timeouts);
    const uint64_t blocking = event_flag_counter(EventFlagCounter::BlockingWaits);
    // This start value matches no pattern in the cases, so a call that failed to write the result
    // would show up.
    uint64_t seen = 0xdead;
    // A zero timeout makes an unsatisfied wait return kKernelETIMEDOUT at once, where a null
    // timeout would block the test.
    uint32_t zero = 0;
    EXPECT_EQ(sceKernelWaitEventFlag(flag, c.wanted, c.mode, &seen, &zero), c.result);
    // The pattern is reported on success and on timeout alike, as it stood before any clearing.
    EXPECT_EQ(seen, c.pattern);
    EXPECT_EQ(flag->pattern, c.pattern_after);
    // An unsatisfied wait with a zero timeout counts as a timeout, yet the next check shows it
    // does not count as a blocking wait.
    EXPECT_EQ(event_flag_counter(EventFlagCounter::Timeouts) - timeouts, c.result != 0 ? 1u : 0u);
    EXPECT_EQ(event_flag_counter(EventFlagCounter::BlockingWaits), blocking);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
}

// In or_clear_wanted, 0110 shares bit 0010 with the wanted 0011, so the wait succeeds and clearing
// 0011 leaves 0100. In and_missing_bit the same pattern lacks 0001, so the wait for both bits
// times out and 0110 stays, although the mode asks for clearing.
INSTANTIATE_TEST_SUITE_P(
    Modes, EventFlagImmediateTest,
    testing::Values(ImmediateCase{"or_clear_wanted", 0b0110, 0b0011, 0x22, 0, 0b0100},
                    ImmediateCase{"and_keeps", 0b0111, 0b0011, 0x01, 0, 0b0111},
                    ImmediateCase{"and_clear_all", 0b0111, 0b0011, 0x11, 0, 0},
                    ImmediateCase{"or_clear_all", 0b1000, 0b1100, 0x12, 0, 0},
                    ImmediateCase{"and_clear_wanted", 0b1111, 0b0101, 0x21, 0, 0b1010},
                    ImmediateCase{"and_missing_bit", 0b0110, 0b0011, 0x21, kKernelETIMEDOUT, 0b0110},
                    ImmediateCase{"or_no_bit", 0b0100, 0b0011, 0x02, kKernelETIMEDOUT, 0b0100}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EventFlagTest, BadArgumentsChangeNothing) {
    GuestEventFlag* flag = make_flag(0x21, 0b1);
    // The refused modes have no condition (0x00), both conditions (0x03), both clearings (0x31) or
    // other bits. The wanted bit is already set, so a satisfied wait that got through by mistake
    // would return a wrong result instead of hanging, and a clearing one would also change the
    // pattern checked below.
    for (const uint32_t mode : {0x00u, 0x03u, 0x04u, 0x31u, 0x41u, 0x102u, 0x1F1u}) {
        EXPECT_EQ(sceKernelWaitEventFlag(flag, 0b1, mode, nullptr, nullptr), kKernelEINVAL) << mode;
    }
    // Wanting no bits is an error in itself, even with a valid mode.
    EXPECT_EQ(sceKernelWaitEventFlag(flag, 0, 0x01, nullptr, nullptr), kKernelEINVAL);
    EXPECT_EQ(flag->pattern, 0b1u);

    // A zeroed object that never went through sceKernelCreateEventFlag is not a flag: each call
    // must answer kKernelESRCH, as it does for a null handle.
    GuestEventFlag stranger{};
    EXPECT_EQ(sceKernelWaitEventFlag(&stranger, 1, 0x01, nullptr, nullptr), kKernelESRCH);
    EXPECT_EQ(sceKernelSetEventFlag(&stranger, 1), kKernelESRCH);
    EXPECT_EQ(sceKernelDeleteEventFlag(&stranger), kKernelESRCH);
    EXPECT_EQ(sceKernelSetEventFlag(nullptr, 1), kKernelESRCH);

    // After the deletion the old pointer serves only as a handle value to pass in. The test no
    // longer reads through it, and a second deletion has to fail like the other calls.
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
    EXPECT_EQ(sceKernelSetEventFlag(flag, 1), kKernelESRCH);
    EXPECT_EQ(sceKernelWaitEventFlag(flag, 1, 0x01, nullptr, nullptr), kKernelESRCH);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), kKernelESRCH);
}

// Arguments for one creation. null_out passes no place for the handle and option passes a non-null
// option pointer; both must be refused.
struct CreateCase {
    const char* name;
    uint32_t attributes;
    const char* flag_name;
    bool null_out;
    bool option;
    int32_t result;
};

class EventFlagCreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(EventFlagCreateTest, ChecksArguments) {
    const CreateCase& c = GetParam();
    GuestEventFlag* flag = nullptr;
    // The option's content is zero, so the refusal in that case comes from the pointer being given
    // at all.
    const uint64_t option = 0;
    EXPECT_EQ(sceKernelCreateEventFlag(c.null_out ? nullptr : &flag, c.flag_name, c.attributes, 5,
                                       c.option ? &option : nullptr),
              c.result);
    if (c.result == 0) {
        // ASSERT stops the test here because the checks below read through the handle.
        ASSERT_NE(flag, nullptr);
        // The handle itself must lie below 2^40, which the address of an ordinary host heap object
        // need not do.
        EXPECT_LT(reinterpret_cast<uint64_t>(flag), 1ull << 40);
        EXPECT_EQ(flag->pattern, 5u);
        EXPECT_EQ(flag->attributes, c.attributes);
        EXPECT_STREQ(flag->name, c.flag_name);
        EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
    } else {
        // A failed creation must leave the caller's variable alone, which is why it starts as
        // null.
        EXPECT_EQ(flag, nullptr);
    }
}

// The two names sit on either side of the length limit: 26 letters and 5 digits make 31
// characters, which with the terminator fill 32 bytes. One more digit gives 32 characters and
// kKernelENAMETOOLONG.
const char kName31[] = "abcdefghijklmnopqrstuvwxyz01234";
const char kName32[] = "abcdefghijklmnopqrstuvwxyz012345";

// The low digit of the attributes may be 0, 1 or 2 but not 3, whatever the high digit is, and 0x30
// is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Arguments, EventFlagCreateTest,
    testing::Values(CreateCase{"single", 0x01, "f", false, false, 0},
                    CreateCase{"multi", 0x22, "f", false, false, 0},
                    CreateCase{"name_31", 0x00, kName31, false, false, 0},
                    CreateCase{"name_32", 0x00, kName32, false, false, kKernelENAMETOOLONG},
                    CreateCase{"low_bits_3", 0x03, "f", false, false, kKernelEINVAL},
                    CreateCase{"low_bits_3_multi", 0x13, "f", false, false, kKernelEINVAL},
                    CreateCase{"above_0x22", 0x30, "f", false, false, kKernelEINVAL},
                    CreateCase{"null_out", 0x01, "f", true, false, kKernelEINVAL},
                    CreateCase{"null_name", 0x01, nullptr, false, false, kKernelEINVAL},
                    CreateCase{"option", 0x01, "f", false, true, kKernelEINVAL}),
    [](const auto& test) { return std::string(test.param.name); });

// A blocking wait on a host thread.
struct Waiter {
    uint64_t wanted;
    uint32_t mode;
};

struct WakeStep {
    uint64_t set_bits;
    std::vector<int> woken;     // waiters this set satisfies, by arrival index
    uint64_t pattern_after;     // the pattern once their clearing is done
};

// One scenario: the waiters in arrival order, then the sets in the order they are made. A result
// pattern is what that waiter's call reports, taken before the waiter's own clearing.
struct OrderCase {
    const char* name;
    uint64_t initial;
    std::vector<Waiter> waiters;
    std::vector<WakeStep> steps;
    std::vector<uint64_t> result_patterns; // per waiter; the deletion's pattern for those left
};

class EventFlagOrderTest : public testing::TestWithParam<OrderCase> {};

// Waiters arrive one by one; each set wakes exactly the listed ones, each judged on the pattern
// that the earlier waiters' clearing left. Deleting the flag ends the waits that are left.
TEST_P(EventFlagOrderTest, WakesInArrivalOrder) {
    const OrderCase& c = GetParam();
    // Attribute 0x20 admits several waiters at once; with 0x01 alone the second one would get
    // kKernelEPERM.
    GuestEventFlag* flag = make_flag(0x21, c.initial);
    const size_t n = c.waiters.size();
    // The vector gets its full size here and is never resized, so the element addresses handed to
    // the waiting calls stay valid.
    std::vector<uint64_t> seen(n, 0xdead);
    std::vector<std::unique_ptr<BlockedCall>> calls;
    for (size_t i = 0; i < n; ++i) {
        // The waiter and the output pointer are copied into the closure, which outlives this loop
        // iteration.
        const Waiter w = c.waiters[i];
        uint64_t* out = &seen[i];
        calls.push_back(std::make_unique<BlockedCall>(
            [=] { return sceKernelWaitEventFlag(flag, w.wanted, w.mode, out, nullptr); }));
        // The next wait starts only once this one is counted on the flag. Without this step the
        // thread scheduler would decide the arrival order and the expected wake order would mean
        // nothing.
        ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == i + 1; })) << i;
    }
    std::vector<bool> finished(n, false);
    size_t left = n;
    for (const WakeStep& step : c.steps) {
        SCOPED_TRACE(step.set_bits);
        ASSERT_EQ(sceKernelSetEventFlag(flag, step.set_bits), 0);
        // The pattern is read before any woken call is collected, so the waiters' clearing has to
        // be complete by the time the set returns.
        EXPECT_EQ(flag->pattern, step.pattern_after);
        for (const int index : step.woken) {
            ASSERT_TRUE(calls[index]->Finish()) << index;
            EXPECT_EQ(calls[index]->result(), 0) << index;
            finished[index] = true;
        }
        left -= step.woken.size();
        // Once the count has dropped to the expected number, the loop below checks each call,
        // including those that must still be blocked. That is how a waiter woken by mistake is
        // caught.
        ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == left; }));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(calls[i]->done(), finished[i]) << i;
        }
    }
    // Waiters still on the list are ended by the deletion with kKernelEACCES, and they report the
    // pattern as it stood then.
    ASSERT_EQ(sceKernelDeleteEventFlag(flag), 0);
    for (size_t i = 0; i < n; ++i) {
        if (!finished[i]) {
            ASSERT_TRUE(calls[i]->Finish()) << i;
            EXPECT_EQ(calls[i]->result(), kKernelEACCES) << i;
        }
        EXPECT_EQ(seen[i], c.result_patterns[i]) << i;
    }
}

// In later_waiter_first the set of 010 gives A nothing, since it wants 100, but satisfies B, which
// takes either bit of 110 and reports 010. Nothing is cleared, so the set of 100 makes the pattern
// 110, which A reports.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventFlagOrderTest,
    testing::Values(
        // A clears everything, so B (any bit) is judged on 0 and keeps waiting.
        OrderCase{"clear_all_starves_later", 0,
                  {{0b01, 0x11}, {0b01, 0x02}},
                  {{0b01, {0}, 0}, {0b01, {1}, 0b01}},
                  {0b01, 0b01}},
        // A takes its bit; B needs both and the cleared bit is gone.
        OrderCase{"clear_wanted_then_and", 0,
                  {{0b01, 0x21}, {0b11, 0x01}},
                  {{0b11, {0}, 0b10}},
                  {0b11, 0b10}},
        // A later waiter is satisfied while an earlier one keeps waiting.
        OrderCase{"later_waiter_first", 0,
                  {{0b100, 0x02}, {0b110, 0x02}},
                  {{0b010, {1}, 0b010}, {0b100, {0}, 0b110}},
                  {0b110, 0b010}},
        // Two waiters for the same bit with clearing: one set, one waiter.
        OrderCase{"one_bit_two_claims", 0,
                  {{0b1, 0x21}, {0b1, 0x21}, {0b1, 0x21}},
                  {{0b1, {0}, 0}, {0b1, {1}, 0}},
                  {0b1, 0b1, 0}},
        // Without clearing one set wakes every satisfied waiter.
        OrderCase{"no_clearing_wakes_all", 0b1000,
                  {{0b11, 0x01}, {0b01, 0x02}, {0b10, 0x01}},
                  {{0b11, {0, 1, 2}, 0b1011}},
                  {0b1011, 0b1011, 0b1011}}),
    [](const auto& test) { return std::string(test.param.name); });

struct SingleWaiterCase {
    const char* name;
    uint32_t attributes;
    int32_t second;
};

class EventFlagSingleWaiterTest : public testing::TestWithParam<SingleWaiterCase> {};

// The first wait is on the list before the second is tried, so the second meets a flag that
// already has a waiter.
TEST_P(EventFlagSingleWaiterTest, SecondWaiterNeedsMultiAttribute) {
    const SingleWaiterCase& c = GetParam();
    GuestEventFlag* flag = make_flag(c.attributes, 0);
    BlockedCall first([=] { return sceKernelWaitEventFlag(flag, 0b1, 0x01, nullptr, nullptr); });
    ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == 1; }));
    if (c.second == kKernelEPERM) {
        // Five seconds, in microseconds, keeps the test from hanging if the wait is not refused.
        // The value must come back unchanged, since a refused wait uses up no time.
        uint32_t timeout = 5000000;
        EXPECT_EQ(sceKernelWaitEventFlag(flag, 0b10, 0x01, nullptr, &timeout), kKernelEPERM);
        EXPECT_EQ(timeout, 5000000u);
        ASSERT_EQ(sceKernelSetEventFlag(flag, 0b1), 0);
    } else {
        BlockedCall second([=] { return sceKernelWaitEventFlag(flag, 0b10, 0x01, nullptr, nullptr); });
        ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == 2; }));
        // The waiters want different bits and clear nothing, so a single set of both bits
        // satisfies both.
        ASSERT_EQ(sceKernelSetEventFlag(flag, 0b11), 0);
        ASSERT_TRUE(second.Finish());
        EXPECT_EQ(second.result(), 0);
    }
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
}

// Only the 0x20 bit decides: 0x01 and 0x02 refuse a second waiter, while 0x20 admits one with or
// without a low bit.
INSTANTIATE_TEST_SUITE_P(Attributes, EventFlagSingleWaiterTest,
                         testing::Values(SingleWaiterCase{"single", 0x01, kKernelEPERM},
                                         SingleWaiterCase{"single_fifo_bits", 0x02, kKernelEPERM},
                                         SingleWaiterCase{"multi", 0x21, 0},
                                         SingleWaiterCase{"multi_only", 0x20, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(EventFlagTimeoutTest, ExpiredWaitWritesZeroAndThePattern) {
    GuestEventFlag* flag = make_flag(0x01, 0b100);
    const uint64_t timeouts = event_flag_counter(EventFlagCounter::Timeouts);
    uint32_t timeout = 1000;
    uint64_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitEventFlag(flag, 0b11, 0x02, &seen, &timeout), kKernelETIMEDOUT);
    // Only the lower bound is checked, because a loaded machine may wake the thread much later
    // than 1000 microseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1000));
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(seen, 0b100u);
    EXPECT_EQ(event_flag_counter(EventFlagCounter::Timeouts) - timeouts, 1u);
    EXPECT_EQ(event_flag_waiters(flag), 0u);
    // The timed-out waiter left the list: a set now changes only the pattern.
    EXPECT_EQ(sceKernelSetEventFlag(flag, 0b1), 0);
    EXPECT_EQ(flag->pattern, 0b101u);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
}

TEST(EventFlagTimeoutTest, SatisfiedWaitWritesTheTimeLeft) {
    GuestEventFlag* flag = make_flag(0x01, 0);
    // Twenty seconds is far longer than the set should take, so the wait should end by being
    // satisfied.
    constexpr uint32_t kTimeout = 20000000;
    uint32_t timeout = kTimeout;
    uint64_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    BlockedCall waiter([&] { return sceKernelWaitEventFlag(flag, 0b1, 0x11, &seen, &timeout); });
    // The set must find the waiter already blocked; otherwise the wait could be satisfied at once
    // and the time left would not be exercised.
    ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == 1; }));
    ASSERT_EQ(sceKernelSetEventFlag(flag, 0b11), 0);
    ASSERT_TRUE(waiter.Finish());
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_EQ(waiter.result(), 0);
    // The wait wanted only bit 0b1 but reports the whole pattern, and mode 0x11 then clears all of
    // it, including 0b10.
    EXPECT_EQ(seen, 0b11u);
    EXPECT_EQ(flag->pattern, 0u);
    EXPECT_LT(timeout, kTimeout);
    // The measured span covers the whole wait, so it is at least as long as the time the call may
    // deduct; 1000 microseconds are allowed on top. With 3000 measured, at least 19996000 must be
    // left.
    EXPECT_GE(timeout, kTimeout - static_cast<uint32_t>(waited) - 1000);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
}

TEST(EventFlagDeleteTest, EveryWaiterEndsWithDeletedAndTheHandleIsGone) {
    // The pattern 0b1000 satisfies neither wait below, so both are still blocked when the flag is
    // deleted.
    GuestEventFlag* flag = make_flag(0x21, 0b1000);
    const uint64_t deleted = event_flag_counter(EventFlagCounter::Deleted);
    uint64_t seen[2] = {0, 0};
    uint32_t timeout = 30000000;
    BlockedCall first([&] { return sceKernelWaitEventFlag(flag, 0b1, 0x01, &seen[0], nullptr); });
    ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == 1; }));
    BlockedCall second([&] { return sceKernelWaitEventFlag(flag, 0b11, 0x02, &seen[1], &timeout); });
    ASSERT_TRUE(wait_until([&] { return event_flag_waiters(flag) == 2; }));
    ASSERT_EQ(sceKernelDeleteEventFlag(flag), 0);
    // The handle is refused as soon as the deletion returns, before the test has collected either
    // waiter.
    EXPECT_EQ(sceKernelSetEventFlag(flag, 1), kKernelESRCH);
    ASSERT_TRUE(first.Finish());
    ASSERT_TRUE(second.Finish());
    EXPECT_EQ(first.result(), kKernelEACCES);
    EXPECT_EQ(second.result(), kKernelEACCES);
    EXPECT_EQ(seen[0], 0b1000u);
    EXPECT_EQ(seen[1], 0b1000u);
    // Time is left over, so the second wait ended through the deletion and not by expiring.
    EXPECT_GT(timeout, 0u);
    // The counter counts deleted flags, not the waiters ended by the deletion.
    EXPECT_EQ(event_flag_counter(EventFlagCounter::Deleted) - deleted, 1u);
}

// Many setters and waiters on one flag: every waiter takes its own bit back (clearing it), so
// each set is consumed exactly once and nothing is lost or woken twice.
TEST(EventFlagStressTest, SetsAndClearingWaitsBalance) {
    constexpr int kPairs = 4;
    constexpr int kRounds = 300;
    GuestEventFlag* flag = make_flag(0x21, 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int p = 0; p < kPairs; ++p) {
        // Each pair owns one request bit and one acknowledge bit, so pairs never touch each
        // other's bits: pair 2 uses bits 2 and 34. The 64-bit literal is needed for shifts of 32
        // and more.
        const uint64_t bit = 1ull << p;
        const uint64_t ack = 1ull << (32 + p);
        threads.emplace_back([=, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                uint64_t seen = 0;
                if (sceKernelWaitEventFlag(flag, bit, 0x21, &seen, nullptr) != 0 ||
                    (seen & bit) == 0 || sceKernelSetEventFlag(flag, ack) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
        // The setter waits for the acknowledgement before it sets its bit again. Without that, two
        // sets could merge into one bit and the partner would wait forever for the missing one.
        threads.emplace_back([=, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                if (sceKernelSetEventFlag(flag, bit) != 0 ||
                    sceKernelWaitEventFlag(flag, ack, 0x21, nullptr, nullptr) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Both sides clear exactly the bit they waited for, so after all rounds nothing may be left
    // over.
    EXPECT_EQ(flag->pattern, 0u);
    EXPECT_EQ(sceKernelDeleteEventFlag(flag), 0);
}

TEST(EventFlagStatisticsTest, PrintsItsCounters) {
    testing::internal::CaptureStdout();
    print_event_flag_statistics();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 tests for a prefix. The numbers are not checked, because
    // they depend on which tests ran before in this process.
    EXPECT_EQ(out.rfind("Runtime: event flags created=", 0), 0u) << out;
    EXPECT_NE(out.find(", deleted="), std::string::npos);
    EXPECT_NE(out.find(", blocking waits="), std::string::npos);
    EXPECT_NE(out.find(", sets="), std::string::npos);
    EXPECT_NE(out.find(", timeouts="), std::string::npos);
}

} // namespace
