// Guest reader-writer locks: readers share and a writer excludes, a thread's own conflicting
// request is refused at once, the try forms, destruction while a locker is blocked, and the
// variable's states. The blocking cases run on host threads and also under ThreadSanitizer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/guest_rwlock.h"
#include "tests/kernel_threads/kernel_wait_support.h"

namespace {

using namespace libkernel;

// Drives the guest reader-writer lock through its 64-bit variable, from a single thread up to
// groups of competing readers and writers. Op and lock() let the table-driven tests name a held
// mode and a requested mode as data, while the blocking tests put a writer on another thread and
// wait for rwlock_pending to show it queued before they go on. Holds belong to the thread that
// took them, so a test releases on the same thread that locked, and destroys the lock after the
// last hold is gone.
enum class Op { Read, Write, TryRead, TryWrite };

// Passes the kernel result through unchanged. The switch has no default, so a compiler can warn
// about an Op that gets no case; the -1 after it is not reached for the four listed values.
int32_t lock(uint64_t* rwlock, Op op) {
    switch (op) {
    case Op::Read:
        return scePthreadRwlockRdlock(rwlock);
    case Op::Write:
        return scePthreadRwlockWrlock(rwlock);
    case Op::TryRead:
        return scePthreadRwlockTryrdlock(rwlock);
    case Op::TryWrite:
        return scePthreadRwlockTrywrlock(rwlock);
    }
    return -1;
}

// A result of 0 means the second request adds a hold. In the refused cases a blocking request
// expects kKernelEDEADLK and a try form kKernelEBUSY.
struct OwnRequestCase {
    const char* name;
    Op held;
    Op request;
    int32_t result;
};

class RwlockOwnRequestTest : public testing::TestWithParam<OwnRequestCase> {};

// Conflicting requests by the holder itself come back at once; a blocking host call would never
// return, so the test finishing is the proof that the host lock was not touched.
TEST_P(RwlockOwnRequestTest, HolderGetsItsAnswerAtOnce) {
    const OwnRequestCase& c = GetParam();
    uint64_t rwlock = 0;
    ASSERT_EQ(scePthreadRwlockInit(&rwlock, nullptr, "test"), 0);
    ASSERT_EQ(lock(&rwlock, c.held), 0);
    EXPECT_EQ(lock(&rwlock, c.request), c.result);
    // A granted request leaves two holds and a refused one leaves the first alone: read_then_read
    // needs two unlocks, read_then_write needs one.
    const int holds = c.result == 0 ? 2 : 1;
    // The refused destroy must leave the lock working, because the unlocks that follow still have
    // to succeed.
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), kKernelEBUSY);
    for (int i = 0; i < holds; ++i) {
        EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0) << i;
    }
    // One unlock too many shows the count was exact: a refused request that had left a hold behind
    // would make this return 0.
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEPERM);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
    EXPECT_EQ(rwlock, kRwlockWordDestroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RwlockOwnRequestTest,
    testing::Values(OwnRequestCase{"read_then_write", Op::Read, Op::Write, kKernelEDEADLK},
                    OwnRequestCase{"read_then_trywrite", Op::Read, Op::TryWrite, kKernelEBUSY},
                    OwnRequestCase{"write_then_read", Op::Write, Op::Read, kKernelEDEADLK},
                    OwnRequestCase{"write_then_tryread", Op::Write, Op::TryRead, kKernelEBUSY},
                    OwnRequestCase{"write_then_write", Op::Write, Op::Write, kKernelEDEADLK},
                    OwnRequestCase{"trywrite_then_trywrite", Op::TryWrite, Op::TryWrite, kKernelEBUSY},
                    OwnRequestCase{"read_then_read", Op::Read, Op::Read, 0},
                    OwnRequestCase{"tryread_then_tryread", Op::TryRead, Op::TryRead, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// The requests are try forms because the main thread keeps its hold while it sits in join(); a
// blocking request that conflicts would never return.
struct OtherThreadCase {
    const char* name;
    Op held;
    Op request;
    int32_t result;
};

class RwlockOtherThreadTest : public testing::TestWithParam<OtherThreadCase> {};

// What another thread's try forms get while the lock is held.
TEST_P(RwlockOtherThreadTest, TryFormsSeeTheHolder) {
    const OtherThreadCase& c = GetParam();
    uint64_t rwlock = 0; // the first lock makes the object
    ASSERT_EQ(lock(&rwlock, c.held), 0);
    // Zero and kRwlockWordDestroyed are the states without an object, so a larger value shows that
    // the first lock made one.
    ASSERT_GT(rwlock, kRwlockWordDestroyed);
    // Written by the other thread and read after join(), which orders the two accesses, so it
    // needs no atomic.
    int32_t result = -1;
    std::thread other([&] {
        result = lock(&rwlock, c.request);
        if (result == 0) {
            EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
        }
        // A holder of nothing may not unlock, whoever holds the lock.
        EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEPERM);
    });
    other.join();
    EXPECT_EQ(result, c.result);
    // Still succeeds after the other thread's refused unlock, so that attempt did not take away
    // this thread's hold.
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, RwlockOtherThreadTest,
    testing::Values(OtherThreadCase{"readers_share", Op::Read, Op::TryRead, 0},
                    OtherThreadCase{"reader_excludes_writer", Op::Read, Op::TryWrite, kKernelEBUSY},
                    OtherThreadCase{"writer_excludes_reader", Op::Write, Op::TryRead, kKernelEBUSY},
                    OtherThreadCase{"writer_excludes_writer", Op::Write, Op::TryWrite, kKernelEBUSY}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RwlockTest, DestroyWhileALockerIsBlockedIsBusy) {
    uint64_t rwlock = 0;
    ASSERT_EQ(scePthreadRwlockInit(&rwlock, nullptr, nullptr), 0);
    ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), 0);
    // The call hands back the unlock's result when the lock succeeds, so a final 0 covers both
    // steps.
    BlockedCall writer([&] {
        const int32_t result = scePthreadRwlockWrlock(&rwlock);
        if (result == 0) {
            return scePthreadRwlockUnlock(&rwlock);
        }
        return result;
    });
    // Waits until the writer is counted as pending. Without this the destroy could run before the
    // writer had reached the lock, and only the reader's hold would be tested.
    ASSERT_TRUE(wait_until([&] { return rwlock_pending(&rwlock) == 1; }));
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), kKernelEBUSY);
    EXPECT_FALSE(writer.done());
    // Gives up the last read hold, which lets the writer in. The writer must have finished before
    // the final destroy, or that would be refused as busy again.
    ASSERT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
}

// Once a writer waits, other threads' new read locks wait behind it, while the reader it waits
// for can still nest its own read locks.
TEST(RwlockTest, AWaitingWriterGoesBeforeNewReaders) {
    uint64_t rwlock = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), 0);
    BlockedCall writer([&] {
        const int32_t result = scePthreadRwlockWrlock(&rwlock);
        return result == 0 ? scePthreadRwlockUnlock(&rwlock) : result;
    });
    ASSERT_TRUE(wait_until([&] { return rwlock_pending(&rwlock) == 1; }));
    int32_t other_try = -1;
    // The lock is held by a reader only, and without a waiting writer this same request gets 0 in
    // the readers_share case, so the busy answer comes from the queued writer. A try form keeps
    // the join from hanging.
    std::thread([&] { other_try = scePthreadRwlockTryrdlock(&rwlock); }).join();
    EXPECT_EQ(other_try, kKernelEBUSY);
    // The holder's own reads pass the queue: this one makes two holds and the next makes three, so
    // three unlocks must follow before the writer can run.
    EXPECT_EQ(scePthreadRwlockTryrdlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockRdlock(&rwlock), 0); // would wait on the writer forever if queued
    EXPECT_FALSE(writer.done());
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_FALSE(writer.done()); // one hold is left
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(writer.result(), 0);
    // The writer locked and unlocked on its own thread, so this thread has nothing left to
    // release.
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEPERM);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
}

// Readers that always overlap must not hold writers off: every writer gets its turns while the
// readers keep going.
TEST(RwlockStressTest, WritersFinishUnderConstantReaders) {
    constexpr int kWriters = 8;
    constexpr int kReaders = 4;
    constexpr int kRounds = 20;
    uint64_t rwlock = 0;
    ASSERT_EQ(scePthreadRwlockInit(&rwlock, nullptr, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> writers_done{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        // Each reader holds the lock for about 50 microseconds and asks again at once, so with
        // four of them the read holds tend to overlap and the lock is seldom free by chance.
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (scePthreadRwlockRdlock(&rwlock) != 0) {
                    failures.fetch_add(1);
                    return;
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                while (std::chrono::steady_clock::now() < until) {
                }
                scePthreadRwlockUnlock(&rwlock);
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (scePthreadRwlockWrlock(&rwlock) != 0) {
                    failures.fetch_add(1);
                    // A failed round still counts as a round, so the writer ends and reports
                    // itself done; the failure shows up in its own counter.
                    continue;
                }
                scePthreadRwlockUnlock(&rwlock);
            }
            writers_done.fetch_add(1);
        });
    }
    // From here to the joins nothing may return early: destroying a joinable std::thread ends the
    // process, so the results are checked after the joins.
    wait_until([&] { return writers_done.load() == kWriters; }, std::chrono::seconds(3));
    // Taken before the readers are told to stop. Once they stop, writers that had been held off
    // would get through and the count would reach 8 anyway, hiding the starvation.
    const int done_in_time = writers_done.load();
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(done_in_time, kWriters) << "writers done within 3 s";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
}

TEST(RwlockTest, ReadHoldsCountAndVariableStates) {
    uint64_t rwlock = 0;
    // A zero variable has no object yet: unlock has nothing to work on, and destroy succeeds and
    // leaves the zero in place, so the next lock can still create the object.
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEINVAL);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
    EXPECT_EQ(rwlock, 0u);
    ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), 0);
    EXPECT_LT(rwlock, 1ull << 40);
    ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    // The object exists now, so an unlock without a hold gives kKernelEPERM, not the kKernelEINVAL
    // that the zero variable gave.
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEPERM);
    ASSERT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
    ASSERT_EQ(rwlock, kRwlockWordDestroyed);
    // Unlike zero, the destroyed value does not make a lock call create an object; every form
    // refuses it until init runs again.
    for (const Op op : {Op::Read, Op::Write, Op::TryRead, Op::TryWrite}) {
        EXPECT_EQ(lock(&rwlock, op), kKernelEINVAL);
    }
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), kKernelEINVAL);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), kKernelEINVAL);
    // Init writes a new object over the destroyed value.
    ASSERT_EQ(scePthreadRwlockInit(&rwlock, nullptr, nullptr), 0);
    EXPECT_EQ(scePthreadRwlockWrlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);

    // Neither zero nor the destroyed value, and never written by init. It is below 2^40 like a
    // real value, so passing that range check is not enough to be accepted.
    uint64_t stranger = 0x123456780;
    EXPECT_EQ(scePthreadRwlockRdlock(&stranger), kKernelEINVAL);
    EXPECT_EQ(scePthreadRwlockDestroy(&stranger), kKernelEINVAL);
    for (const Op op : {Op::Read, Op::Write, Op::TryRead, Op::TryWrite}) {
        EXPECT_EQ(lock(nullptr, op), kKernelEINVAL);
    }
    EXPECT_EQ(scePthreadRwlockUnlock(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadRwlockDestroy(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadRwlockInit(nullptr, nullptr, nullptr), kKernelEINVAL);
    // A null attribute pointer is accepted in the calls above, but a pointer to a null attribute
    // is refused.
    void* null_attr = nullptr;
    EXPECT_EQ(scePthreadRwlockInit(&rwlock, &null_attr, nullptr), kKernelEINVAL);
}

struct RwlockErrorCase {
    int host;
    int32_t kernel;
};

class RwlockHostErrorTest : public testing::TestWithParam<RwlockErrorCase> {};

// Error numbers differ between systems, for example 35 is EDEADLK on Linux and EAGAIN on FreeBSD,
// so the host value has to be translated by name and not by adding an offset.
TEST_P(RwlockHostErrorTest, MapsByName) {
    EXPECT_EQ(map_rwlock_host_error(GetParam().host), GetParam().kernel);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RwlockHostErrorTest,
    testing::Values(RwlockErrorCase{0, 0}, RwlockErrorCase{EPERM, kKernelEPERM},
                    RwlockErrorCase{EAGAIN, kKernelEAGAIN}, RwlockErrorCase{ENOMEM, kKernelENOMEM},
                    RwlockErrorCase{EBUSY, kKernelEBUSY}, RwlockErrorCase{EINVAL, kKernelEINVAL},
                    RwlockErrorCase{EDEADLK, kKernelEDEADLK},
                    RwlockErrorCase{ETIMEDOUT, kKernelETIMEDOUT}));

// Writers keep two words equal under the write lock; readers must never see them differ.
TEST(RwlockStressTest, ReadersNeverSeeAHalfWrite) {
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    constexpr int kRounds = 2000;
    // Left at zero on purpose for the threads to race on: whichever locks first creates the
    // object, and the others must end up using that same one.
    uint64_t rwlock = 0;
    // Plain words, not atomics, so the lock alone has to order the accesses and ThreadSanitizer
    // can report it if it does not.
    uint64_t words[2] = {0, 0};
    std::atomic<int> torn{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (scePthreadRwlockWrlock(&rwlock) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                // Between these two steps the words differ, say 5 and 4, and a reader let in at
                // that moment would count as torn.
                words[0] += 1;
                words[1] += 1;
                scePthreadRwlockUnlock(&rwlock);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (scePthreadRwlockRdlock(&rwlock) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                if (words[0] != words[1]) {
                    torn.fetch_add(1);
                }
                scePthreadRwlockUnlock(&rwlock);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // 2 writers times 2000 rounds gives 4000; two writers inside at once could lose an increment
    // and end lower.
    EXPECT_EQ(words[0], static_cast<uint64_t>(kWriters * kRounds));
    EXPECT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
}

TEST(RwlockStatisticsTest, PrintsItsCounters) {
    uint64_t rwlock = 0;
    // The counters carry over from earlier locks in the process, so the test compares differences
    // from these starting values.
    const uint64_t reads = rwlock_counter(RwlockCounter::Reads);
    const uint64_t writes = rwlock_counter(RwlockCounter::Writes);
    const uint64_t unlocks = rwlock_counter(RwlockCounter::Unlocks);
    ASSERT_EQ(scePthreadRwlockRdlock(&rwlock), 0);
    ASSERT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    ASSERT_EQ(scePthreadRwlockWrlock(&rwlock), 0);
    // The refused try must not count as a write: one read and one write were granted, which gives
    // differences of 1, 1 and 2 unlocks.
    EXPECT_EQ(scePthreadRwlockTrywrlock(&rwlock), kKernelEBUSY);
    ASSERT_EQ(scePthreadRwlockUnlock(&rwlock), 0);
    EXPECT_EQ(rwlock_counter(RwlockCounter::Reads) - reads, 1u);
    EXPECT_EQ(rwlock_counter(RwlockCounter::Writes) - writes, 1u);
    EXPECT_EQ(rwlock_counter(RwlockCounter::Unlocks) - unlocks, 2u);
    ASSERT_EQ(scePthreadRwlockDestroy(&rwlock), 0);
    testing::internal::CaptureStdout();
    print_rwlock_statistics();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match at the very start only, so this checks that
    // the output begins with the text.
    EXPECT_EQ(out.rfind("Runtime: rwlocks created=", 0), 0u) << out;
    EXPECT_NE(out.find(", reads="), std::string::npos);
    EXPECT_NE(out.find(", writes="), std::string::npos);
    EXPECT_NE(out.find(", unlocks="), std::string::npos);
}

} // namespace
