// sysctl, process identity, signal bookkeeping, resource usage, sleeps and the requests that
// end the process.
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/thread_registry.h"

namespace {

using namespace libkernel;

constexpr int32_t kEINVAL = 22;
constexpr int32_t kENOMEM = 12;

// One sysctl call and its expected outcome. buffer_size is both the size of the buffer and the
// length passed in, and the size of `name` is passed as the component count.
struct SysctlCase {
    const char* what;
    std::vector<int32_t> name;
    uint64_t buffer_size; // 0: no buffer
    bool length_pointer;
    int32_t result;
    int32_t error;          // errno on -1
    uint64_t length_after;  // when a length pointer is given
    uint32_t value;         // stored when the call succeeds with a buffer
};

// GoogleTest finds this overload by argument type and prints the label for a failing case instead
// of the raw bytes of the struct.
void PrintTo(const SysctlCase& c, std::ostream* os) {
    *os << c.what;
}

// The page size and CPU count are 4-byte answers. A buffer of 8 therefore still reports length 4,
// while a buffer of 3 is refused with ENOMEM and its length stays 3. Without a buffer the
// page-size call succeeds and only reports the length needed.
const SysctlCase kSysctlCases[] = {
    {"pagesize into 4 bytes", {6, 7}, 4, true, 0, 0, 4, 16384},
    {"pagesize into 8 bytes", {6, 7}, 8, true, 0, 0, 4, 16384},
    {"pagesize into 3 bytes", {6, 7}, 3, true, -1, kENOMEM, 3, 0},
    {"pagesize length only", {6, 7}, 0, true, 0, 0, 4, 0},
    {"pagesize without length", {6, 7}, 4, false, -1, kEINVAL, 0, 0},
    {"ncpu", {6, 3}, 4, true, 0, 0, 4, 7},
    {"ncpu into 1 byte", {6, 3}, 1, true, -1, kENOMEM, 1, 0},
    {"one component", {6}, 4, true, -1, kEINVAL, 4, 0},
    {"arandom without buffer", {1, 37}, 0, true, -1, kEINVAL, 0, 0},
    {"arandom without length", {1, 37}, 16, false, -1, kEINVAL, 0, 0},
};

class SysctlTest : public testing::TestWithParam<SysctlCase> {};

TEST_P(SysctlTest, AnswersAndErrors) {
    const SysctlCase& c = GetParam();
    // The 8 extra bytes keep the 0xAB pattern past the size the call is told about. They expose an
    // overrun and make buffer[4] readable even when the stated size is 4.
    std::vector<uint8_t> buffer(c.buffer_size + 8, 0xAB);
    // On entry this is the room available; after a successful call it is the size of the answer.
    uint64_t length = c.buffer_size;
    *errno_location() = 0;
    const int32_t result =
        guest_sysctl(c.name.data(), static_cast<uint32_t>(c.name.size()),
                     c.buffer_size != 0 ? buffer.data() : nullptr, c.length_pointer ? &length : nullptr,
                     nullptr, 0);
    ASSERT_EQ(result, c.result);
    if (result == -1) {
        EXPECT_EQ(*errno_location(), c.error);
    }
    if (c.length_pointer && c.name.size() >= 2) {
        EXPECT_EQ(length, c.length_after);
    }
    if (result == 0 && c.buffer_size != 0) {
        uint32_t value = 0;
        std::memcpy(&value, buffer.data(), sizeof(value));
        EXPECT_EQ(value, c.value);
        // For a 4-byte buffer this is the first byte outside it. For an 8-byte buffer it lies
        // inside, and must still be left alone because the value has only 4 bytes.
        EXPECT_EQ(buffer[4], 0xAB) << "wrote past the value";
    }
    if (result == -1 && c.buffer_size != 0) {
        EXPECT_EQ(buffer[0], 0xAB) << "a refused call stores nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SysctlTest, testing::ValuesIn(kSysctlCases));

TEST(SysctlTest, RefusesNullNameShortNameAndNewValue) {
    const int32_t name[2] = {6, 7};
    uint32_t value = 0;
    uint64_t length = 4;
    *errno_location() = 0;
    // Each of the three calls spoils one argument and keeps the others valid, so the refusal can
    // be traced to that argument.
    EXPECT_EQ(guest_sysctl(nullptr, 2, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
    *errno_location() = 0;
    EXPECT_EQ(guest_sysctl(name, 1, &value, &length, nullptr, 0), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
    *errno_location() = 0;
    // Passing a new value asks for a change of the setting, which is refused; the old-value buffer
    // must stay 0 as well.
    EXPECT_EQ(guest_sysctl(name, 2, &value, &length, &value, 4), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
    EXPECT_EQ(value, 0u);
}

// The random bytes come from the system's generator, not from the C runtime's rand(): two
// answers differ, and neither is the rand() sequence a game seeded with srand would predict.
TEST(SysctlTest, ArandomFillsFromTheCryptographicSource) {
    const int32_t name[2] = {1, 37};
    std::vector<uint8_t> first(64, 0);
    std::vector<uint8_t> second(64, 0);
    uint64_t length = first.size();
    std::srand(1);
    std::vector<uint8_t> predicted(64);
    for (uint8_t& byte : predicted) {
        byte = static_cast<uint8_t>(std::rand());
    }
    // The same seed again puts rand() back at the start of the sequence stored in `predicted`, so
    // an answer built from rand() would match it exactly.
    std::srand(1);
    ASSERT_EQ(guest_sysctl(name, 2, first.data(), &length, nullptr, 0), 0);
    EXPECT_EQ(length, 64u) << "the length stays as given";
    ASSERT_EQ(guest_sysctl(name, 2, second.data(), &length, nullptr, 0), 0);
    // Two honest random answers of 64 bytes would be equal with a chance of 1 in 2^512, so this
    // check does not fail by accident.
    EXPECT_NE(first, second);
    EXPECT_NE(first, predicted);
    EXPECT_NE(first, std::vector<uint8_t>(64, 0));
    // Only the asked bytes are written.
    std::vector<uint8_t> short_buffer(16, 0xAB);
    // The length, not the size of the vector, sets how much is filled: with 8 asked of 16, the
    // upper half must keep its 0xAB pattern.
    length = 8;
    ASSERT_EQ(guest_sysctl(name, 2, short_buffer.data(), &length, nullptr, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(short_buffer.begin() + 8, short_buffer.end()),
              std::vector<uint8_t>(8, 0xAB));
}

TEST(SysctlDeathTest, UnsupportedNameStopsWithItsComponents) {
    // The threadsafe style runs the test program afresh for the child process instead of only
    // forking, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int32_t two[2] = {1, 2};
    EXPECT_EXIT(guest_sysctl(two, 2, nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 1 2\n");
    // Ten components are passed but the message shows the first eight, 9 down to 2. The newline
    // right after the 2 in the pattern makes sure that 1 and 0 are not printed.
    const int32_t ten[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_EXIT(guest_sysctl(ten, 10, nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 9 8 7 6 5 4 3 2\n");
}

TEST(ProcessRequestsTest, IdentityAndFixedAnswers) {
    EXPECT_EQ(guest_getpid(), 1000);
    EXPECT_EQ(guest_getpagesize(), 16384);
    EXPECT_EQ(sceKernelPrintBacktraceWithModuleInfo(), 0);
    EXPECT_EQ(answer_zero(), 0);
    // The segment-info call below fills 16 bytes; the other 8 are there to show an overrun.
    uint8_t info[24];
    // The three refusals have different codes: flag value 3 is rejected as such, a null record has
    // its own code, and flag value 2 with a usable record fails on the address 0x1000.
    EXPECT_EQ(static_cast<uint32_t>(sceKernelGetModuleInfoFromAddr(0x1000, 3, info)), 0x80020016u);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelGetModuleInfoFromAddr(0x1000, 0, nullptr)), 0x8002000Eu);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelGetModuleInfoFromAddr(0x1000, 2, info)), 0x80020003u);
    std::memset(info, 0xAB, sizeof(info));
    EXPECT_EQ(sceKernelInternalMemoryGetModuleSegmentInfo(info), 0);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(info[16], 0xAB);
    EXPECT_EQ(static_cast<uint32_t>(sceKernelInternalMemoryGetModuleSegmentInfo(nullptr)), 0x8002000Eu);
}

TEST(ProcessRequestsTest, HeapTraceInfoPointsAtZeroAndOneCells) {
    uint8_t info[32];
    std::memset(info, 0xAB, sizeof(info));
    ASSERT_EQ(sceLibcHeapGetTraceInfo(info), 0);
    // Starts at 1 so that the expected 0 must have been copied from the record.
    uint32_t word = 1;
    uint64_t zero_cell = 0;
    uint64_t one_cell = 0;
    // The record is a plain byte array, so its fields at offsets 12, 16 and 24 are copied out
    // rather than read through cast pointers, which would need suitable alignment.
    std::memcpy(&word, info + 12, 4);
    std::memcpy(&zero_cell, info + 16, 8);
    std::memcpy(&one_cell, info + 24, 8);
    EXPECT_EQ(word, 0u);
    // The record carries addresses, not values, so the cells they name must still be readable
    // after the call has returned.
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(zero_cell), 0u);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(one_cell), 1u);
    EXPECT_EQ(info[0], 0xAB);
}

TEST(SignalTest, HandlersAreRecordedAndOutOfRangeRefused) {
    // Valid signal numbers run from 1 to 127. These are the neighbours on both sides and a
    // negative number; 127 itself is accepted below.
    for (const int32_t bad : {0, 128, -1}) {
        *errno_location() = 0;
        EXPECT_EQ(guest_signal(bad, 0x1234), static_cast<uint64_t>(-1)) << bad;
        EXPECT_EQ(*errno_location(), kEINVAL);
    }
    // The call returns the handler recorded before it. The first answer is kept and put back two
    // calls later, so signal 2 ends as it began.
    const uint64_t before = guest_signal(2, 0x1111);
    EXPECT_EQ(guest_signal(2, 0x2222), 0x1111u);
    EXPECT_EQ(guest_signal(2, before), 0x2222u);
    EXPECT_EQ(guest_signal(127, 0x3333), 0u);
}

TEST(SignalTest, MaskChangesPerHowAndBadHowStillWritesTheOldMask) {
    const uint32_t clear[4] = {0, 0, 0, 0};
    // A `how` of 3 replaces the whole mask, which gives the steps below a known start of all
    // zeros.
    ASSERT_EQ(guest_sigprocmask(3, clear, nullptr), 0);
    const uint32_t a[4] = {0x5, 0, 0x80000000u, 1};
    const uint32_t b[4] = {0x4, 0, 0, 1};
    uint32_t old[4] = {9, 9, 9, 9};
    EXPECT_EQ(guest_sigprocmask(1, a, old), 0);
    EXPECT_EQ(std::vector<uint32_t>(old, old + 4), std::vector<uint32_t>(4, 0));
    // A `how` of 1 added the bits of `a`, and 2 now removes those of `b`: in the first word 0x5
    // without 0x4 leaves 0x1, in the last 1 without 1 leaves 0. Each call reports the mask from
    // before its own change, so this one still shows `a`.
    EXPECT_EQ(guest_sigprocmask(2, b, old), 0);
    EXPECT_EQ(std::vector<uint32_t>(old, old + 4), std::vector<uint32_t>(a, a + 4));
    // With no new set the call only reports the mask, and `how` is not checked; that is why 0
    // passes here and 4 passes below.
    EXPECT_EQ(guest_sigprocmask(0, nullptr, old), 0);
    EXPECT_EQ(std::vector<uint32_t>(old, old + 4), (std::vector<uint32_t>{0x1, 0, 0x80000000u, 0}));
    *errno_location() = 0;
    EXPECT_EQ(guest_sigprocmask(4, a, old), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
    EXPECT_EQ(std::vector<uint32_t>(old, old + 4), (std::vector<uint32_t>{0x1, 0, 0x80000000u, 0}));
    EXPECT_EQ(guest_sigprocmask(4, nullptr, nullptr), 0);
    uint32_t full[4] = {};
    ASSERT_EQ(guest_sigfillset(full), 0);
    EXPECT_EQ(std::vector<uint32_t>(full, full + 4), std::vector<uint32_t>(4, 0xFFFFFFFFu));
    EXPECT_EQ(guest_sigfillset(nullptr), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
}

TEST(SignalTest, EveryThreadStartsWithAClearMask) {
    const uint32_t all[4] = {~0u, ~0u, ~0u, ~0u};
    // Every bit is blocked in this thread first, so a new thread that inherited its creator's mask
    // would show ones instead of zeros.
    ASSERT_EQ(guest_sigprocmask(3, all, nullptr), 0);
    uint32_t seen[4] = {1, 1, 1, 1};
    std::thread([&] { guest_sigprocmask(1, nullptr, seen); }).join();
    EXPECT_EQ(std::vector<uint32_t>(seen, seen + 4), std::vector<uint32_t>(4, 0));
}

TEST(ResourceUsageTest, ProcessAndThreadUsageAndErrors) {
    // The loop burns CPU time so that the usage is above zero; volatile keeps the compiler from
    // removing it.
    volatile uint64_t sink = 0;
    for (int i = 0; i < 20'000'000; ++i) {
        sink = sink + static_cast<uint64_t>(i);
    }
    for (const int32_t who : {0, 1}) {
        // The record holds user time and system time as pairs of seconds and microseconds in
        // fields 0 to 3, followed by 14 counters that are reported as 0.
        int64_t usage[18];
        std::memset(usage, 0xAB, sizeof(usage));
        ASSERT_EQ(guest_getrusage(who, usage), 0);
        // User and system time are added up in microseconds because the split between them cannot
        // be predicted.
        EXPECT_GT(usage[0] * 1'000'000 + usage[1] + usage[2] * 1'000'000 + usage[3], 0);
        EXPECT_LT(usage[1], 1'000'000);
        for (int i = 4; i < 18; ++i) {
            EXPECT_EQ(usage[i], 0) << "field " << i;
        }
    }
    int64_t usage[18];
    EXPECT_EQ(guest_getrusage(2, usage), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
    EXPECT_EQ(guest_getrusage(0, nullptr), -1);
}

TEST(SleepTest, ZeroSleepsYieldAndAreCounted) {
    ThreadRegistry& registry = thread_registry();
    // The counters belong to the whole process and other tests may have raised them, so only the
    // differences are compared.
    const uint64_t zero_before = registry.zero_sleeps.load();
    const uint64_t yields_before = registry.guest_yields.load();
    EXPECT_EQ(sceKernelUsleep(0), 0);
    EXPECT_EQ(sceKernelSleep(0), 0);
    const GuestTimespec zero{0, 0};
    GuestTimespec remainder{5, 5};
    EXPECT_EQ(guest_nanosleep(&zero, &remainder), 0);
    EXPECT_EQ(remainder.seconds, 0);
    EXPECT_EQ(remainder.nanoseconds, 0);
    // The three are the usleep, the sleep and the nanosleep above.
    EXPECT_EQ(registry.zero_sleeps.load() - zero_before, 3u);
    EXPECT_EQ(guest_sched_yield(), 0);
    // The starting count was taken before the zero sleeps, so a difference of 1 also shows that
    // they are not counted as guest yields.
    EXPECT_EQ(registry.guest_yields.load() - yields_before, 1u);
}

TEST(SleepTest, ShortSleepsLastAtLeastTheirTime) {
    const uint64_t start = process_time_ns();
    EXPECT_EQ(sceKernelUsleep(2000), 0);
    // Only the lower bound is checked, 2000 microseconds being 2,000,000 ns, since a busy host may
    // wake the thread much later.
    EXPECT_GE(process_time_ns() - start, 2'000'000u);
    const GuestTimespec request{0, 1'500'000};
    const uint64_t second = process_time_ns();
    EXPECT_EQ(guest_nanosleep(&request, nullptr), 0);
    EXPECT_GE(process_time_ns() - second, 1'500'000u);
}

TEST(SleepTest, NanosleepRefusesBadRequests) {
    // Nanoseconds must lie between 0 and 999,999,999 and seconds must not be negative; each
    // request breaks one of these limits.
    const GuestTimespec bad[] = {{0, 1'000'000'000}, {0, -1}, {-1, 0}};
    for (const GuestTimespec& request : bad) {
        *errno_location() = 0;
        EXPECT_EQ(guest_nanosleep(&request, nullptr), -1);
        EXPECT_EQ(*errno_location(), kEINVAL);
    }
    *errno_location() = 0;
    EXPECT_EQ(guest_nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(*errno_location(), kEINVAL);
}

TEST(ProcessEndDeathTest, ExitAndDebugRequests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so only the exit code counts here.
    EXPECT_EXIT(guest_exit_at_once(37), testing::ExitedWithCode(37), "");
    EXPECT_EXIT(sceKernelDebugRaiseException(0xBEEF, 0x1234), testing::ExitedWithCode(23),
                "STOP: guest raised debug exception code=0xbeef argument=0x1234\n");
    // The pattern is a regular expression, so the plus signs of C++ need escaping to be matched
    // literally.
    EXPECT_EXIT(guest_sigreturn(), testing::ExitedWithCode(23),
                "STOP: guest C\\+\\+ exception unwinding \\(sigreturn/__Ux86_64_setcontext\\) is not "
                "supported\n");
}

} // namespace
