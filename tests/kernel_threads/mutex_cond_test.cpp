// Guest mutexes and condition variables: kinds, static initialisers, destruction, error
// translation, timed waits and a producer/consumer run.
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/sync_state.h"
#include "runtime/kernel/threads/thread_exports.h"
#include "tests/kernel_threads/thread_test_support.h"

namespace {

using namespace libkernel;

// A mutex variable made with the given type (0: no attributes).
uint64_t make_mutex(uint32_t type) {
    uint64_t mutex = 0;
    if (type == 0) {
        EXPECT_EQ(scePthreadMutexInit(&mutex, nullptr, "test"), 0);
        return mutex;
    }
    GuestMutexAttr* attr = nullptr;
    EXPECT_EQ(scePthreadMutexattrInit(&attr), 0);
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, type), 0);
    EXPECT_EQ(scePthreadMutexInit(&mutex, &attr, "test"), 0);
    // The attribute is destroyed before the mutex is used, so the tests also show that a mutex
    // keeps its type without it.
    EXPECT_EQ(scePthreadMutexattrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    return mutex;
}

struct RelockCase {
    const char* name;
    uint32_t type;
    int32_t second_lock;    // result of locking again on the same thread (not tried for normal)
    int32_t trylock_again;  // result of a try-lock by the holder
};

class MutexKindTest : public testing::TestWithParam<RelockCase> {};

TEST_P(MutexKindTest, SecondLockByHolder) {
    const RelockCase& c = GetParam();
    uint64_t mutex = make_mutex(c.type);
    // Words up to kMutexWordDestroyed are marks (0 and 1 for static initialisers, then destroyed);
    // only a larger word is the address of a GuestMutex, which the cast further down depends on.
    ASSERT_GT(mutex, kMutexWordDestroyed);
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    // The expected number of holds is counted from the expected results. The recursive kind
    // reaches 3 (lock, try-lock, lock), the other kinds stay at 1 because both repeats are
    // refused.
    int holds = 1;
    EXPECT_EQ(scePthreadMutexTrylock(&mutex), c.trylock_again);
    holds += c.trylock_again == 0;
    EXPECT_EQ(scePthreadMutexLock(&mutex), c.second_lock);
    holds += c.second_lock == 0;
    EXPECT_EQ(reinterpret_cast<GuestMutex*>(mutex)->holders, static_cast<uint32_t>(holds));
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), kKernelEBUSY);
    for (int i = 0; i < holds; ++i) {
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    }
    // With all holds given back, one more unlock has no holder to act for and is refused.
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), kKernelEPERM);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
    EXPECT_EQ(mutex, kMutexWordDestroyed);
}

// Type 0 makes the mutex without attributes and must act like the explicit type 1. Type 3 is
// absent because the test locks twice on one thread, which a normal mutex would not return from.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MutexKindTest,
    testing::Values(RelockCase{"default", 0, kKernelEDEADLK, kKernelEBUSY},
                    RelockCase{"error_checking", 1, kKernelEDEADLK, kKernelEBUSY},
                    RelockCase{"recursive", 2, 0, 0},
                    RelockCase{"adaptive", 4, kKernelEDEADLK, kKernelEBUSY}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MutexTest, RecursiveNeedsOneUnlockPerLock) {
    uint64_t mutex = make_mutex(2);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    }
    // Destroy is tried before every unlock, with 3, 2 and 1 holds left, so a mutex that became
    // free too early would show up.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(scePthreadMutexDestroy(&mutex), kKernelEBUSY) << i;
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    }
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(MutexTest, NormalMutexTryLockIsBusy) {
    uint64_t mutex = make_mutex(3);
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    EXPECT_EQ(scePthreadMutexTrylock(&mutex), kKernelEBUSY);
    // The pthread_ names return the bare error number, here 16; the scePthread names return the
    // same number on top of 0x80020000.
    EXPECT_EQ(libkernel::pthread_mutex_trylock(&mutex), 16);
    ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(MutexTest, StaticInitialiserBecomesErrorCheckingMutex) {
    for (uint64_t initial : {0ull, 1ull}) {
        SCOPED_TRACE(initial);
        uint64_t mutex = initial;
        // Unlocking or destroying a mutex that was never locked leaves the word as it was; the
        // object is made by the first lock.
        EXPECT_EQ(scePthreadMutexUnlock(&mutex), kKernelEPERM);
        EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
        EXPECT_EQ(mutex, initial);
        ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
        EXPECT_GT(mutex, kMutexWordDestroyed);
        // The object's address must also stay below 2^40.
        EXPECT_LT(mutex, 1ull << 40);
        EXPECT_EQ(scePthreadMutexLock(&mutex), kKernelEDEADLK);
        // 11 is the guest's number for a deadlock. Linux uses 35 for EDEADLK, so a host result
        // passed through unchanged would fail here.
        EXPECT_EQ(libkernel::pthread_mutex_lock(&mutex), 11);
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
        ASSERT_EQ(scePthreadMutexDestroy(&mutex), 0);
    }
}

TEST(MutexTest, DestroyedMutexIsRefusedUntilInitialisedAgain) {
    uint64_t mutex = make_mutex(0);
    ASSERT_EQ(scePthreadMutexDestroy(&mutex), 0);
    ASSERT_EQ(mutex, kMutexWordDestroyed);
    EXPECT_EQ(scePthreadMutexLock(&mutex), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_mutex_lock(&mutex), 22);
    EXPECT_EQ(scePthreadMutexTrylock(&mutex), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), kKernelEINVAL);
    uint64_t cond = 0;
    // The destroyed mutex makes the wait fail at once. The condition can be destroyed at the end
    // whether or not this call made an object for it.
    EXPECT_EQ(scePthreadCondWait(&cond, &mutex), kKernelEINVAL);
    // Init does not look at the old mark, so it is the way back from the destroyed state.
    ASSERT_EQ(libkernel::pthread_mutex_init(&mutex, nullptr), 0);
    EXPECT_EQ(scePthreadMutexLock(&mutex), 0);
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), 0);
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
}

TEST(MutexTest, NullAndBadArguments) {
    EXPECT_EQ(scePthreadMutexInit(nullptr, nullptr, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexLock(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexTrylock(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexUnlock(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexDestroy(nullptr), kKernelEINVAL);
    uint64_t mutex = 0;
    // A pointer to a null attribute variable is an error, unlike the null pointer that make_mutex
    // passes for the defaults.
    GuestMutexAttr* null_attr = nullptr;
    EXPECT_EQ(scePthreadMutexInit(&mutex, &null_attr, nullptr), kKernelEINVAL);
    // The object is built by hand because the set-type call would refuse 7; init has to check the
    // type on its own.
    GuestMutexAttr bad_type{7};
    GuestMutexAttr* bad = &bad_type;
    EXPECT_EQ(scePthreadMutexInit(&mutex, &bad, nullptr), kKernelEINVAL);
    // A refused init must leave the variable untouched.
    EXPECT_EQ(mutex, 0u);

    GuestMutexAttr* attr = nullptr;
    EXPECT_EQ(scePthreadMutexattrInit(nullptr), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_mutexattr_init(nullptr), 22);
    ASSERT_EQ(libkernel::pthread_mutexattr_init(&attr), 0);
    EXPECT_EQ(attr->mutex_type, 1u);
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, 5), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, 0), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_mutexattr_settype(&attr, 5), 22);
    // The refused types 5 and 0 must not have replaced the default type 1.
    EXPECT_EQ(attr->mutex_type, 1u);
    // Protocol 2 is accepted and 3 is past the limit; neither call may change the mutex type.
    EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, 2), 0);
    EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, 3), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexattrSetprotocol(nullptr, 0), kKernelEINVAL);
    EXPECT_EQ(attr->mutex_type, 1u);
    EXPECT_EQ(libkernel::pthread_mutexattr_destroy(&attr), 0);
    // After the first destroy the variable no longer names an attribute object, so this call and
    // the two setters below are refused.
    EXPECT_EQ(libkernel::pthread_mutexattr_destroy(&attr), 22);
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, 2), kKernelEINVAL);
    EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, 0), kKernelEINVAL);
}

TEST(MutexTest, UnlockByNonHolderOfErrorCheckingMutexKeepsHolders) {
    uint64_t mutex = make_mutex(1);
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    // The unlock runs on a thread that does not hold the mutex. It must fail and leave the count
    // at 1, so that the holder's own unlock still works.
    std::thread other([&] { EXPECT_EQ(scePthreadMutexUnlock(&mutex), kKernelEPERM); });
    other.join();
    EXPECT_EQ(reinterpret_cast<GuestMutex*>(mutex)->holders, 1u);
    ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(MutexTest, ConcurrentFirstLocksShareOneObject) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    uint64_t mutex = 0;
    uint64_t counter = 0;
    // The total also counts mutexes of earlier tests in this process, so only the difference is
    // compared.
    const uint64_t created_before = sync_counter_total(SyncCounter::MutexesCreated);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
                // The counter is a plain variable on purpose. If two first locks made separate
                // objects, two threads could be in here together and lose increments; with one
                // object the sum is 8 * 2000 = 16000.
                counter = counter + 1;
                ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(sync_counter_total(SyncCounter::MutexesCreated) - created_before, 1u);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

struct HostErrorCase {
    int host;
    int32_t kernel;
};

class HostErrorTest : public testing::TestWithParam<HostErrorCase> {};

TEST_P(HostErrorTest, MapsByName) {
    // Numbers cannot simply be carried over: host EDEADLK is 35 on Linux, but the guest code is
    // 0x8002000b, which ends in 11.
    EXPECT_EQ(map_host_pthread_error(GetParam().host), GetParam().kernel);
}

INSTANTIATE_TEST_SUITE_P(Names, HostErrorTest,
                         testing::Values(HostErrorCase{0, 0}, HostErrorCase{EPERM, kKernelEPERM},
                                         HostErrorCase{EAGAIN, kKernelEAGAIN},
                                         HostErrorCase{ENOMEM, kKernelENOMEM},
                                         HostErrorCase{EBUSY, kKernelEBUSY},
                                         HostErrorCase{EINVAL, kKernelEINVAL},
                                         HostErrorCase{EDEADLK, kKernelEDEADLK}));

TEST(HostErrorDeathTest, UnmappedErrorStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(map_host_pthread_error(ENOSPC), testing::ExitedWithCode(21),
                "STOP: unmapped host pthread error 28");
}

TEST(CondTest, TimedWaitTimesOutAfterItsTimeout) {
    struct Case {
        uint64_t initial_cond;
        uint32_t microseconds;
    };
    // 999999 us carries the nanoseconds of the deadline into its seconds.
    for (const Case c : {Case{0, 50000}, Case{1, 1}, Case{0, 999999}}) {
        SCOPED_TRACE(c.microseconds);
        uint64_t cond = c.initial_cond;
        uint64_t mutex = make_mutex(0);
        ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
        // The clock starts with the mutex already locked, so the measured time covers just the
        // wait.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scePthreadCondTimedwait(&cond, &mutex, c.microseconds), kKernelETIMEDOUT);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::microseconds(c.microseconds));
        // The two extra seconds allow for a loaded machine; the lower bound has no slack, because
        // a wait must not end early.
        EXPECT_LT(waited, std::chrono::microseconds(c.microseconds) + std::chrono::seconds(2));
        // The wait gave the mutex back and took it again.
        EXPECT_EQ(reinterpret_cast<GuestMutex*>(mutex)->holders, 1u);
        EXPECT_EQ(scePthreadMutexLock(&mutex), kKernelEDEADLK);
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
        EXPECT_GT(cond, 1u);
        EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
        // A destroyed condition goes back to 0, the static initialiser, and can be used again at
        // once. A destroyed mutex gets a mark that refuses use.
        EXPECT_EQ(cond, 0u);
        EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
    }
}

TEST(CondTest, StaticInitialisersAndBadArguments) {
    uint64_t cond = 0;
    // A signal without a waiter succeeds and still makes the object behind the static word.
    EXPECT_EQ(scePthreadCondSignal(&cond), 0);
    EXPECT_GT(cond, 1u);
    EXPECT_EQ(scePthreadCondBroadcast(&cond), 0);
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
    EXPECT_EQ(cond, 0u);
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);

    // This mutex is never locked, so it has no holder. Both kinds of wait must refuse it, as the
    // wait would have to release a lock that nobody has.
    uint64_t static_mutex = 0;
    EXPECT_EQ(scePthreadCondWait(&cond, &static_mutex), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_cond_wait(&cond, &static_mutex), 22);
    EXPECT_EQ(scePthreadCondWait(&cond, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondTimedwait(&cond, &static_mutex, 10), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondWait(nullptr, &static_mutex), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondSignal(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondBroadcast(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondInit(nullptr, nullptr, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondDestroy(nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);

    void* attr = nullptr;
    EXPECT_EQ(scePthreadCondattrInit(nullptr), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_condattr_init(nullptr), 22);
    ASSERT_EQ(scePthreadCondattrInit(&attr), 0);
    ASSERT_NE(attr, nullptr);
    // Init takes the address of the attribute variable, as the mutex calls do.
    EXPECT_EQ(libkernel::pthread_cond_init(&cond, &attr), 0);
    EXPECT_EQ(libkernel::pthread_cond_destroy(&cond), 0);
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    // The first destroy set the variable to null, so the second one is refused.
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCondattrDestroy(nullptr), kKernelEINVAL);
}

// Producers put items in a small ring under one mutex; consumers take them. Waiting only while
// the ring is empty or full, with no lost wake-up, every item arrives exactly once.
struct Ring {
    static constexpr int kCapacity = 4;
    static constexpr int kItemsPerProducer = 5000;
    uint64_t mutex = 0; // static initialiser
    uint64_t not_empty = 0;
    // Starting at 1 while not_empty starts at 0 puts both static initialisers of a condition to
    // use.
    uint64_t not_full = 1;
    int items[kCapacity] = {};
    int head = 0;
    int count = 0;
    int64_t consumed_sum = 0;
    int consumed = 0;
};

uint64_t produce(uint64_t argument) {
    // A thread entry gets a single integer, so the ring's address travels in it. The ring must
    // outlive the threads, which the joins in the test ensure.
    auto* ring = reinterpret_cast<Ring*>(argument);
    for (int i = 1; i <= Ring::kItemsPerProducer; ++i) {
        if (scePthreadMutexLock(&ring->mutex) != 0) {
            return 1;
        }
        // The condition is checked again after each wake-up: the other producer may have filled
        // the free slot before this thread got the mutex back, and a wait may also end without a
        // signal.
        while (ring->count == Ring::kCapacity) {
            if (scePthreadCondWait(&ring->not_full, &ring->mutex) != 0) {
                return 2;
            }
        }
        // The next free slot lies count places after head, wrapping around: with head 3 and count
        // 2 it is (3 + 2) % 4 = 1.
        ring->items[(ring->head + ring->count) % Ring::kCapacity] = i;
        ring->count += 1;
        // One new item can serve one consumer, so a single signal is enough. The separate
        // conditions keep a producer from receiving it in a consumer's place.
        scePthreadCondSignal(&ring->not_empty);
        scePthreadMutexUnlock(&ring->mutex);
    }
    return 0;
}

uint64_t consume(uint64_t argument) {
    auto* ring = reinterpret_cast<Ring*>(argument);
    // Each consumer takes as many items as one producer makes. With equal numbers of both, the
    // ring ends empty and no thread is left waiting.
    for (int i = 0; i < Ring::kItemsPerProducer; ++i) {
        if (scePthreadMutexLock(&ring->mutex) != 0) {
            return 1;
        }
        while (ring->count == 0) {
            if (scePthreadCondWait(&ring->not_empty, &ring->mutex) != 0) {
                return 2;
            }
        }
        ring->consumed_sum += ring->items[ring->head];
        ring->head = (ring->head + 1) % Ring::kCapacity;
        ring->count -= 1;
        ring->consumed += 1;
        scePthreadCondSignal(&ring->not_full);
        scePthreadMutexUnlock(&ring->mutex);
    }
    return 0;
}

TEST(CondTest, ProducersAndConsumersLoseNoWakeUp) {
    Ring ring;
    GuestThread* threads[4] = {};
    GuestThreadEntry entries[4] = {produce, consume, produce, consume};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(scePthreadCreate(&threads[i], nullptr, as_entry(entries[i]),
                                   reinterpret_cast<uint64_t>(&ring), "ring"),
                  0);
    }
    for (GuestThread* thread : threads) {
        // 99 is not a value that produce or consume returns, so a join that stores nothing is
        // noticed.
        uint64_t result = 99;
        ASSERT_EQ(scePthreadJoin(thread, &result), 0);
        EXPECT_EQ(result, 0u);
    }
    constexpr int64_t n = Ring::kItemsPerProducer;
    EXPECT_EQ(ring.consumed, 2 * n);
    // Each producer adds 5000 * 5001 / 2 = 12502500, so the sum must be 25005000. It catches an
    // item that was read twice in place of another, which the plain count would not.
    EXPECT_EQ(ring.consumed_sum, 2 * (n * (n + 1) / 2));
    EXPECT_EQ(ring.count, 0);
    EXPECT_EQ(scePthreadMutexDestroy(&ring.mutex), 0);
    EXPECT_EQ(scePthreadCondDestroy(&ring.not_empty), 0);
    EXPECT_EQ(scePthreadCondDestroy(&ring.not_full), 0);
}

uint64_t wait_then_report(uint64_t argument) {
    auto* words = reinterpret_cast<uint64_t*>(argument); // cond, mutex, flag
    scePthreadMutexLock(&words[1]);
    // The flag is set with the mutex held, and the mutex is not released before the wait does it.
    // Whoever sees the flag under the mutex therefore knows that this thread is already waiting.
    words[2] = 1;
    // The limit is 10 seconds, far longer than the broadcast should take.
    const int32_t result = scePthreadCondTimedwait(&words[0], &words[1], 10000000);
    scePthreadMutexUnlock(&words[1]);
    // Going through uint32_t keeps a negative error code from being sign-extended to 64 bits.
    return static_cast<uint32_t>(result);
}

TEST(CondTest, BroadcastWakesTimedWaiterBeforeItsTimeout) {
    uint64_t words[3] = {0, 0, 0};
    GuestThread* thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, as_entry(wait_then_report),
                               reinterpret_cast<uint64_t>(words), nullptr),
              0);
    // Once the waiter set the flag under the mutex and released it in the wait, the broadcast
    // cannot be lost.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        ASSERT_EQ(scePthreadMutexLock(&words[1]), 0);
        const bool waiting = words[2] == 1;
        if (waiting) {
            // The broadcast is sent under the same lock hold that saw the flag, and only once; a
            // round that finds the flag unset releases the mutex so the waiter can get in.
            ASSERT_EQ(scePthreadCondBroadcast(&words[0]), 0);
        }
        ASSERT_EQ(scePthreadMutexUnlock(&words[1]), 0);
        if (waiting) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        scePthreadYield();
    }
    uint64_t result = 1;
    ASSERT_EQ(scePthreadJoin(thread, &result), 0);
    // 0 means that the waiter was woken; a timeout would have come back as an error code. The time
    // limit below stays under the waiter's 10 seconds for the same reason.
    EXPECT_EQ(result, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

} // namespace
