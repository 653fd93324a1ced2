/*
 * Tests SpinLock and the counting behind recursive locks. SpinLock is checked for refusal while
 * held and for real exclusion between threads. IncrementRecursiveLock and DecrementRecursiveLock
 * report whether a hold is the outermost one, which is when the real lock has to be taken or
 * released. The scope classes are then run on a mutex that counts its calls, and death tests check
 * that mismatched holds end the program with code 23.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/recursive_lock.h"
#include "common/spin_lock.h"

namespace {

TEST(SpinLock, TryLockFailsWhileHeld) {
    SpinLock lock;
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    // One unlock is enough, since the two failed attempts took no hold.
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(SpinLock, GuardsPlainDataAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20'000;
    SpinLock lock;
    uint64_t counter = 0; // plain on purpose: only the lock orders the writes
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Even rounds wait in lock() and odd ones spin on try_lock(), so both ways in must
                // exclude each other. One lost increment would leave the counter below 4 * 20,000
                // = 80,000.
                if (i % 2 == 0) {
                    std::lock_guard guard{lock};
                    ++counter;
                } else {
                    while (!lock.try_lock()) {
                    }
                    ++counter;
                    lock.unlock();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

TEST(RecursiveLock, OutermostHoldTakesTheRealLock) {
    // The functions get nothing but an address and a kind, so a plain int can serve as the lock.
    int lock = 0;
    const bool expected[] = {true, false, false, false, false, true};
    // A braced list is evaluated from left to right, so the calls run in this order. The count
    // goes 1, 2, 3, 2, 1, 0, and the first and last steps return true.
    const bool results[] = {
        IncrementRecursiveLock(&lock, kRecursiveLockShared),
        IncrementRecursiveLock(&lock, kRecursiveLockShared),
        IncrementRecursiveLock(&lock, kRecursiveLockShared),
        DecrementRecursiveLock(&lock, kRecursiveLockShared),
        DecrementRecursiveLock(&lock, kRecursiveLockShared),
        DecrementRecursiveLock(&lock, kRecursiveLockShared),
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(results[i], expected[i]) << "call " << i;
    }
    // The finished hold left no entry: another kind may take the lock now.
    EXPECT_TRUE(IncrementRecursiveLock(&lock, kRecursiveLockExclusive));
    EXPECT_TRUE(DecrementRecursiveLock(&lock, kRecursiveLockExclusive));
}

TEST(RecursiveLock, LocksAreCountedSeparately) {
    int first = 0;
    int second = 0;
    EXPECT_TRUE(IncrementRecursiveLock(&first, kRecursiveLockShared));
    EXPECT_TRUE(IncrementRecursiveLock(&second, kRecursiveLockExclusive));
    // Still an inner hold of `first`: taking `second` in between must not reset its count.
    EXPECT_FALSE(IncrementRecursiveLock(&first, kRecursiveLockShared));
    EXPECT_TRUE(DecrementRecursiveLock(&second, kRecursiveLockExclusive));
    EXPECT_FALSE(DecrementRecursiveLock(&first, kRecursiveLockShared));
    EXPECT_TRUE(DecrementRecursiveLock(&first, kRecursiveLockShared));
}

TEST(RecursiveLock, CountsArePerThread) {
    constexpr int kThreads = 4;
    int lock = 0;
    std::atomic<int> outermost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Adds 1 when the hold is outermost. All threads use the same address at once, so
                // a count shared between them would make some of these calls return false and
                // leave the sum below 4000.
                outermost += IncrementRecursiveLock(&lock, kRecursiveLockShared);
                EXPECT_FALSE(IncrementRecursiveLock(&lock, kRecursiveLockShared));
                EXPECT_FALSE(DecrementRecursiveLock(&lock, kRecursiveLockShared));
                EXPECT_TRUE(DecrementRecursiveLock(&lock, kRecursiveLockShared));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outermost.load(), kThreads * 1000);
}

// Counts how often the real lock is touched.
struct CountingMutex {
    // Holds of both kinds now open, back to 0 when all are released. The two counters below go up
    // with each acquisition and do not come down.
    int depth = 0;
    int exclusive = 0;
    int shared = 0;
    void lock() {
        ++exclusive;
        ++depth;
    }
    void unlock() {
        --depth;
    }
    void lock_shared() {
        ++shared;
        ++depth;
    }
    void unlock_shared() {
        --depth;
    }
};

TEST(RecursiveLock, ScopeHoldsTouchTheRealLockOnce) {
    CountingMutex mutex;
    {
        // The first block must end before the shared one starts, because changing the kind during
        // a hold stops the program.
        RecursiveExclusiveLock outer{mutex};
        RecursiveExclusiveLock inner{mutex};
        EXPECT_EQ(mutex.depth, 1);
    }
    {
        RecursiveSharedLock outer{mutex};
        {
            RecursiveSharedLock inner{mutex};
        }
        // The inner hold has ended here, and a depth of 1 shows that its release left the real
        // lock alone.
        EXPECT_EQ(mutex.depth, 1);
    }
    EXPECT_EQ(mutex.depth, 0);
    EXPECT_EQ(mutex.exclusive, 1);
    EXPECT_EQ(mutex.shared, 1);
}

// Each EXPECT_EXIT runs its lambda in a child process, so holds taken by one case are not there
// for the next, and release_unheld finds no hold.
TEST(RecursiveLockDeathTest, MismatchedHoldsStop) {
    int lock = 0;
    const auto kind_change = [&] {
        IncrementRecursiveLock(&lock, kRecursiveLockShared);
        IncrementRecursiveLock(&lock, kRecursiveLockExclusive);
    };
    const auto release_unheld = [&] { DecrementRecursiveLock(&lock, kRecursiveLockShared); };
    const auto release_other_kind = [&] {
        IncrementRecursiveLock(&lock, kRecursiveLockShared);
        DecrementRecursiveLock(&lock, kRecursiveLockExclusive);
    };
    EXPECT_EXIT(kind_change(), testing::ExitedWithCode(23),
                "<Critical> recursive_lock\\.cpp:[0-9]+ IncrementRecursiveLock: Assertion Failed!\n"
                "STOP: GPU library assertion failed");
    EXPECT_EXIT(release_unheld(), testing::ExitedWithCode(23),
                "DecrementRecursiveLock: Assertion Failed!");
    EXPECT_EXIT(release_other_kind(), testing::ExitedWithCode(23),
                "DecrementRecursiveLock: Assertion Failed!");
}

} // namespace
