// Console clock ids on host clocks, the process time and the time-stamp counter.
#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "runtime/kernel/process/process_clock.h"
#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

using namespace libkernel;

// Holds the clock natives to the host's own clocks. A table pairs console ids with the kind of
// host clock each should follow, and the parameterized test reads an id through two entry points,
// then compares the seconds with a fresh host reading. The later tests cover order over repeated
// reads, movement of the CPU clocks under load, the units of the process time and counter, and the
// ordering of CPU times. The CPU tests share a busy loop, because those clocks advance only while
// work is done.
enum class Source { Refused, Wall, Coarse, Monotonic, Cpu };

struct ClockCase {
    int32_t id;
    Source source;
};

// Ids 1, 3 and 6 are gaps inside the range 0 to 19; 20, -1 and 0x7FFFFFFF probe both sides of that
// range.
const ClockCase kClockCases[] = {
    {0, Source::Wall},       {1, Source::Refused},    {2, Source::Cpu},        {3, Source::Refused},
    {4, Source::Monotonic},  {5, Source::Monotonic},  {6, Source::Refused},    {7, Source::Monotonic},
    {8, Source::Monotonic},  {9, Source::Wall},       {10, Source::Wall},      {11, Source::Monotonic},
    {12, Source::Monotonic}, {13, Source::Coarse},    {14, Source::Cpu},       {15, Source::Cpu},
    {16, Source::Monotonic}, {17, Source::Monotonic}, {18, Source::Monotonic}, {19, Source::Monotonic},
    {20, Source::Refused},   {-1, Source::Refused},   {0x7FFFFFFF, Source::Refused},
};

class ClockIdTest : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockIdTest, ReadsItsHostClockOrIsRefused) {
    const ClockCase& c = GetParam();
    // Starting at -1 makes an untouched record recognisable, where a zero could pass for a real
    // reading.
    GuestTimespec sce{-1, -1};
    GuestTimespec posix{-1, -1};
    *errno_location() = 0;
    const int32_t sce_result = sceKernelClockGettime(c.id, &sce);
    const int32_t posix_result = guest_clock_gettime(c.id, &posix);
    if (c.source == Source::Refused) {
        // One refusal takes two forms: the first call returns 0x80020016, whose low part 0x16 is
        // 22, while the second returns -1 and leaves that 22 in the errno slot.
        EXPECT_EQ(static_cast<uint32_t>(sce_result), 0x80020016u);
        EXPECT_EQ(posix_result, -1);
        EXPECT_EQ(*errno_location(), 22);
        EXPECT_EQ(sce.seconds, -1) << "a refused read writes nothing";
        return;
    }
    ASSERT_EQ(sce_result, 0);
    ASSERT_EQ(posix_result, 0);
    EXPECT_GE(sce.nanoseconds, 0);
    EXPECT_LT(sce.nanoseconds, 1'000'000'000);
    timespec host{};
    switch (c.source) {
    case Source::Wall:
        // The host is read after the guest, so the tolerance of 2 covers a second boundary crossed
        // in between.
        clock_gettime(CLOCK_REALTIME, &host);
        EXPECT_NEAR(static_cast<double>(sce.seconds), static_cast<double>(host.tv_sec), 2.0);
        break;
    case Source::Coarse:
        clock_gettime(CLOCK_REALTIME, &host);
        EXPECT_NEAR(static_cast<double>(sce.seconds), static_cast<double>(host.tv_sec), 2.0);
        // This clock reports whole seconds, so the nanoseconds must be exactly zero through both
        // entry points.
        EXPECT_EQ(sce.nanoseconds, 0);
        EXPECT_EQ(posix.nanoseconds, 0);
        break;
    case Source::Monotonic:
        clock_gettime(CLOCK_MONOTONIC, &host);
        EXPECT_NEAR(static_cast<double>(sce.seconds), static_cast<double>(host.tv_sec), 2.0);
        break;
    // Only Cpu arrives here, as Refused has already returned and the other sources have their own
    // cases.
    default:
        // CPU clocks of a process that has just started read far below the wall clock.
        clock_gettime(CLOCK_REALTIME, &host);
        EXPECT_LT(sce.seconds, host.tv_sec / 2);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryId, ClockIdTest, testing::ValuesIn(kClockCases));

TEST(ClockTest, NullRecordIsRefused) {
    // Id 4 is a valid id in the table, so the null record alone causes the refusal.
    EXPECT_EQ(static_cast<uint32_t>(sceKernelClockGettime(4, nullptr)), 0x80020016u);
    EXPECT_EQ(map_clock_id(4, nullptr), EINVAL);
}

int64_t as_ns(const GuestTimespec& t) {
    return t.seconds * 1'000'000'000 + t.nanoseconds;
}

TEST(ClockTest, MonotonicClocksNeverGoBack) {
    for (const int32_t id : {4, 5, 7, 8, 11, 12, 16, 19}) {
        GuestTimespec previous{};
        ASSERT_EQ(sceKernelClockGettime(id, &previous), 0);
        for (int i = 0; i < 20000; ++i) {
            GuestTimespec now{};
            ASSERT_EQ(sceKernelClockGettime(id, &now), 0);
            // Equal readings pass, since two quick reads may fall on the same tick.
            ASSERT_GE(as_ns(now), as_ns(previous)) << "clock " << id << " went back";
            previous = now;
        }
    }
    uint64_t time = sceKernelGetProcessTime();
    uint64_t tsc = sceKernelReadTsc();
    for (int i = 0; i < 20000; ++i) {
        const uint64_t next_time = sceKernelGetProcessTime();
        const uint64_t next_tsc = sceKernelReadTsc();
        ASSERT_GE(next_time, time);
        ASSERT_GE(next_tsc, tsc);
        time = next_time;
        tsc = next_tsc;
    }
}

// Burns CPU until the given clock has moved by at least `step` nanoseconds, or gives up.
bool cpu_clock_moves(int32_t id, int64_t step) {
    GuestTimespec start{};
    if (sceKernelClockGettime(id, &start) != 0) {
        return false;
    }
    // Being volatile keeps the compiler from dropping the loop, which would leave no CPU time to
    // measure.
    volatile uint64_t sink = 0;
    for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<uint64_t>(i) * 2654435761u;
        }
        GuestTimespec now{};
        sceKernelClockGettime(id, &now);
        if (as_ns(now) - as_ns(start) >= step) {
            return true;
        }
    }
    return false;
}

TEST(ClockTest, ProcessAndThreadCpuClocksMove) {
    for (const int32_t id : {2, 14, 15}) {
        EXPECT_TRUE(cpu_clock_moves(id, 2'000'000)) << "clock " << id;
    }
}

TEST(ClockTest, ProcessTimeAndTscCountFromTheStartStampInTheirUnits) {
    EXPECT_EQ(sceKernelGetTscFrequency(), 1'000'000'000u);
    const uint64_t tsc = sceKernelReadTsc();
    const uint64_t us = sceKernelGetProcessTime();
    const uint64_t tsc_after = sceKernelReadTsc();
    // At 1 GHz a tick is one nanosecond, so dividing by 1000 gives microseconds. The two counter
    // reads bracket the process time: 5,000,900 before and 5,001,200 after allow 5000 or 5001.
    EXPECT_LE(tsc / 1000, us);
    EXPECT_GE(tsc_after / 1000, us);
    // The stamp is taken when the program starts, so a test sees less than a few minutes.
    EXPECT_LT(us, 300'000'000u);
}

TEST(ClockTest, CpuTimesOfProcessAndThreadAreReported) {
    // Burning a millisecond first ensures there is CPU time to report; user and system are summed
    // because the work may be charged to either.
    ASSERT_TRUE(cpu_clock_moves(14, 1'000'000));
    uint64_t user = 0;
    uint64_t system = 0;
    ASSERT_EQ(process_cpu_times(0, &user, &system), 0);
    EXPECT_GT(user + system, 0u);
    ASSERT_EQ(process_cpu_times(1, &user, &system), 0);
    EXPECT_GT(user + system, 0u);
}

TEST(ClockTest, CpuTimeOrderPutsTheLargerFirst) {
    EXPECT_EQ(compare_thread_cpu_time(2.0, 1.0), -1);
    EXPECT_EQ(compare_thread_cpu_time(1.0, 2.0), 1);
    EXPECT_EQ(compare_thread_cpu_time(1.5, 1.5), 0);
}

} // namespace
