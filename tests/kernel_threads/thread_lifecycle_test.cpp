// Creating, joining, detaching and exiting guest threads, with the TCB and TLS each one sees.
#include <atomic>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/kernel/threads/thread_exports.h"
#include "runtime/kernel/threads/thread_registry.h"
#include "tests/kernel_threads/thread_test_support.h"

namespace {

using namespace libkernel;

// The tests start guest threads whose entry functions get one 64-bit argument, often the address
// of a struct in which the thread writes what it saw. The test joins first and reads after, so the
// results are complete; the thread records and their TCBs are still read after the join. The
// fixture sets the process-wide TLS template before its first thread, and a test that changes it
// must set it back. Cases that end the process run as death tests in a child.
uint64_t return_argument(uint64_t argument) {
    return argument;
}

// What a thread saw of its own TCB and TLS; filled by the thread itself.
struct TcbView {
    uint64_t gs_tcb = 0;
    uint64_t word0 = 0;
    uint64_t word2 = 0;
    uint64_t self = 0;
    uint64_t tls_block = 0;
    uint32_t tls_value = 0;
    uint32_t mxcsr = 0;
    uint16_t x87 = 0;
};

// A value unlikely to appear by chance, so finding it in a TLS block shows that the block was
// filled from the image.
constexpr uint32_t kTlsImageValue = 0xC0FFEE01;
// Only the first 4 bytes count as the file part in the templates set below. The words 2, 3 and 4
// are there to be noticed if too much were copied.
alignas(16) uint32_t g_tls_image[4] = {kTlsImageValue, 2, 3, 4};

// Runs on the guest thread itself, because gs and the floating point control registers can only be
// read from inside. Word 0 of the TCB should point to the TCB itself and word 2 to the thread
// record; the test compares them later.
uint64_t record_tcb_view(uint64_t argument) {
    auto* view = reinterpret_cast<TcbView*>(argument);
    view->gs_tcb = read_tcb_through_gs();
    const auto* tcb = reinterpret_cast<const uint64_t*>(view->gs_tcb);
    view->word0 = tcb[0];
    view->word2 = tcb[2];
    view->self = reinterpret_cast<uint64_t>(scePthreadSelf());
    // Variant II: the static TLS block sits right below the TCB.
    const uint64_t tls_size = 16;
    view->tls_block = view->gs_tcb - tls_size;
    auto* tls = reinterpret_cast<uint32_t*>(view->tls_block);
    view->tls_value = tls[0];
    tls[0] = static_cast<uint32_t>(view->self); // must not be seen by any other thread
    // MXCSR and the x87 control word are per thread, so they show the floating point state the
    // guest entry starts with.
    __asm__ volatile("stmxcsr %0" : "=m"(view->mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(view->x87));
    return 0;
}

class GuestThreadTest : public testing::Test {
protected:
    // Runs once before the first test of the fixture: 4 bytes come from the image, the block is 16
    // bytes long and aligned to 16.
    static void SetUpTestSuite() {
        set_eboot_tls_template(reinterpret_cast<uint64_t>(g_tls_image), 4, 16, 16);
    }

    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A
    // failed creation therefore hands back null and the caller carries on with it.
    static GuestThread* Create(GuestThreadEntry entry, uint64_t argument, const char* name = nullptr,
                               GuestThreadAttr** attr = nullptr) {
        GuestThread* thread = nullptr;
        EXPECT_EQ(scePthreadCreate(&thread, attr, as_entry(entry), argument, name), 0);
        EXPECT_NE(thread, nullptr);
        return thread;
    }
};

TEST_F(GuestThreadTest, EachThreadSeesItsOwnTcbAndTlsThroughGs) {
    TcbView views[2];
    GuestThread* threads[2] = {Create(record_tcb_view, reinterpret_cast<uint64_t>(&views[0])),
                               Create(record_tcb_view, reinterpret_cast<uint64_t>(&views[1]))};
    // Both threads are joined before any view is read; the joins also order the threads' writes
    // before the reads below.
    for (GuestThread* thread : threads) {
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(views[i].gs_tcb, threads[i]->tcb);
        EXPECT_EQ(views[i].word0, views[i].gs_tcb);
        EXPECT_EQ(views[i].word2, reinterpret_cast<uint64_t>(threads[i]));
        EXPECT_EQ(views[i].self, reinterpret_cast<uint64_t>(threads[i]));
        EXPECT_EQ(views[i].tls_block, threads[i]->tls_block);
        // Each thread overwrote its first TLS word with its own handle after reading it. Both
        // still saw the image value, so the blocks are separate copies.
        EXPECT_EQ(views[i].tls_value, kTlsImageValue);
        // The mask drops the low six bits, the sticky exception flags, which any earlier
        // calculation may have set. Only the control bits are compared.
        EXPECT_EQ(views[i].mxcsr & 0xFFC0u, 0x9FC0u);
        EXPECT_EQ(views[i].x87, 0x037F);
        EXPECT_LT(reinterpret_cast<uint64_t>(threads[i]), 1ull << 40);
    }
    EXPECT_NE(views[0].gs_tcb, views[1].gs_tcb);
    EXPECT_NE(threads[0]->thread_id, threads[1]->thread_id);
    // The writes went to the copies and must not have reached the image that later threads are
    // built from.
    EXPECT_EQ(g_tls_image[0], kTlsImageValue);
}

uint64_t report_tcb(uint64_t argument) {
    *reinterpret_cast<uint64_t*>(argument) = read_tcb_through_gs();
    return 0;
}

TEST_F(GuestThreadTest, StaticTlsBlockFollowsTemplateSizeAndAlignment) {
    struct Case {
        uint64_t memory_size;
        uint64_t alignment;
        uint64_t block_size; // the memory size rounded up to the alignment (0 means 16)
        uint64_t tcb_alignment;
    };
    // 20 bytes with alignment 0 round up to 32, 20 with 128 to 128, and 300 with 256 to 512. A
    // size of 0 gives an empty block, so tls_block equals tcb there.
    const Case cases[] = {{16, 16, 16, 16}, {20, 0, 32, 16}, {0, 16, 0, 16}, {20, 128, 128, 128},
                          {300, 256, 512, 256}};
    // Zero means not seen yet: the first case stores the address from word 1 and later cases must
    // find the same one.
    uint64_t shared_words = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.memory_size << "/" << c.alignment);
        // The template must be in place before the thread is created. The file part is dropped for
        // the case of size 0, since it cannot be longer than the block.
        set_eboot_tls_template(reinterpret_cast<uint64_t>(g_tls_image), c.memory_size < 4 ? 0 : 4,
                               c.memory_size, c.alignment);
        uint64_t seen = 0;
        GuestThread* thread = Create(report_tcb, reinterpret_cast<uint64_t>(&seen));
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
        EXPECT_EQ(seen, thread->tcb);
        EXPECT_EQ(thread->tcb - thread->tls_block, c.block_size);
        EXPECT_EQ(thread->tcb % c.tcb_alignment, 0u);
        // The block size is a multiple of the alignment, so the start of the block and the TCB
        // right above it are both aligned.
        EXPECT_EQ(thread->tls_block % c.tcb_alignment, 0u);
        const auto* tcb = reinterpret_cast<const uint64_t*>(thread->tcb);
        EXPECT_EQ(tcb[0], thread->tcb);
        EXPECT_EQ(tcb[2], reinterpret_cast<uint64_t>(thread));
        // Word 1: one zeroed block shared by every thread.
        if (shared_words == 0) {
            shared_words = tcb[1];
        }
        EXPECT_EQ(tcb[1], shared_words);
        EXPECT_EQ(reinterpret_cast<const uint64_t*>(tcb[1])[0], 0u);
        for (int word = 3; word < 32; ++word) {
            EXPECT_EQ(tcb[word], 0u) << word;
        }
        if (c.memory_size >= 4) {
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(thread->tls_block), kTlsImageValue);
            // Past the file part the block is zero.
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(thread->tls_block)[4], 0);
        }
    }
    // Puts the fixture's template back, as SetUpTestSuite will not run again for the tests that
    // follow.
    set_eboot_tls_template(reinterpret_cast<uint64_t>(g_tls_image), 4, 16, 16);
}

TEST_F(GuestThreadTest, HostThreadGetsHostOwnedRecordWithTcbInGs) {
    std::atomic<GuestThread*> record{nullptr};
    std::atomic<uint64_t> gs_tcb{0};
    std::thread host([&] {
        // The thread asks for its record before it reads gs, so the gs check covers a host thread
        // that already has a record.
        record = scePthreadSelf();
        gs_tcb = read_tcb_through_gs();
    });
    // After the join the host thread is gone, but its record is still read and even detached
    // below, so it has to outlive the thread.
    host.join();
    ASSERT_NE(record.load(), nullptr);
    EXPECT_EQ(record.load()->host_owned, 1u);
    EXPECT_STREQ(record.load()->name, "host");
    EXPECT_EQ(gs_tcb.load(), record.load()->tcb);
    // A host-owned record is never joinable; detaching only sets its flag.
    EXPECT_EQ(scePthreadJoin(record, nullptr), kKernelESRCH);
    EXPECT_EQ(scePthreadDetach(record), 0);
    EXPECT_EQ(record.load()->detached, 1u);
}

TEST_F(GuestThreadTest, JoinDeliversEntryResult) {
    GuestThread* thread = Create(return_argument, 0x1234567890ull);
    uint64_t value = 0;
    ASSERT_EQ(scePthreadJoin(thread, &value), 0);
    EXPECT_EQ(value, 0x1234567890ull);
    EXPECT_EQ(thread->exited, 1u);
    // Joining clears the host handle, while the rest of the record stays readable.
    EXPECT_EQ(thread->thread_handle, 0u);
}

// Calls itself down to depth 0 and exits there, with several frames still open. Keeping the
// function out of line and adding 1 after the call makes these real nested frames and not a jump.
[[gnu::noinline]] uint64_t exit_from_depth(int depth, uint64_t value) {
    if (depth < 0) {
        // Reached only if the exit call came back. It ends the recursion, so such a failure shows
        // as a wrong result and not as an endless descent.
        return 0;
    }
    if (depth == 0) {
        scePthreadExit(value);
    }
    return exit_from_depth(depth - 1, value) + 1;
}

// Had the exit returned, five levels would each add 1 to 0 and this would give 99 + 5 = 104. The
// joiner can therefore tell that apart from the expected 5.
uint64_t exit_nested(uint64_t value) {
    return 99 + exit_from_depth(4, value);
}

TEST_F(GuestThreadTest, ExitFromNestedCallsIsSeenByJoiner) {
    GuestThread* thread = Create(exit_nested, 5);
    uint64_t value = 0;
    ASSERT_EQ(scePthreadJoin(thread, &value), 0);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(libkernel::pthread_join(thread, &value), 22); // a second join
}

uint64_t wait_for_event(uint64_t argument) {
    reinterpret_cast<TestEvent*>(argument)->WaitFor();
    return 0;
}

// Hands the join status out as the thread's result. The negative or large 32-bit code survives the
// widening to 64 bits because the test casts it back to int32_t.
uint64_t join_self(uint64_t) {
    return static_cast<uint64_t>(scePthreadJoin(scePthreadSelf(), nullptr));
}

TEST_F(GuestThreadTest, JoinAndDetachErrors) {
    // Joining twice, joining a detached thread, detaching twice.
    GuestThread* joined = Create(return_argument, 1);
    // The first join consumes the thread; the record is still known afterwards, so the second join
    // gives EINVAL and not ESRCH.
    ASSERT_EQ(scePthreadJoin(joined, nullptr), 0);
    EXPECT_EQ(scePthreadJoin(joined, nullptr), kKernelEINVAL);

    // Static: the detached thread may still be leaving its wait when the test ends.
    static TestEvent release;
    GuestThread* detached = Create(wait_for_event, reinterpret_cast<uint64_t>(&release));
    // The thread is still held by release during these four calls, so the errors come from its
    // detached state and not from its having ended.
    EXPECT_EQ(scePthreadDetach(detached), 0);
    EXPECT_EQ(scePthreadDetach(detached), kKernelEINVAL);
    EXPECT_EQ(scePthreadJoin(detached, nullptr), kKernelEINVAL);
    EXPECT_EQ(libkernel::pthread_join(detached, nullptr), 22);
    release.Set();

    // A thread joining itself.
    GuestThread* self_joiner = Create(join_self, 0);
    uint64_t value = 0;
    ASSERT_EQ(scePthreadJoin(self_joiner, &value), 0);
    // The outer join succeeds; the deadlock code is the result of the inner join, delivered as the
    // thread's value.
    EXPECT_EQ(static_cast<int32_t>(value), kKernelEDEADLK);

    // The main test thread's record is host-owned; unknown handles are not threads.
    EXPECT_EQ(scePthreadJoin(scePthreadSelf(), nullptr), kKernelESRCH);
    // A record on the stack that was never registered. Its address is not null, yet the lookup has
    // to refuse it, with ESRCH in kernel form and 3 in POSIX form.
    GuestThread bogus{};
    EXPECT_EQ(scePthreadJoin(&bogus, nullptr), kKernelESRCH);
    EXPECT_EQ(libkernel::pthread_join(&bogus, nullptr), 3);
    EXPECT_EQ(scePthreadJoin(nullptr, nullptr), kKernelESRCH);
    EXPECT_EQ(scePthreadDetach(&bogus), kKernelESRCH);
}

TEST_F(GuestThreadTest, CreateDetachedFromAttributes) {
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    ASSERT_EQ(scePthreadAttrSetdetachstate(&attr, 1), 0);
    // Static: the detached thread may still be leaving its wait when the test ends.
    static TestEvent release;
    GuestThread* thread = Create(wait_for_event, reinterpret_cast<uint64_t>(&release), "det", &attr);
    // The attributes go away before the flag is read, so the detached state must already be in the
    // thread's own record.
    ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    EXPECT_EQ(thread->detached, 1u);
    EXPECT_EQ(scePthreadJoin(thread, nullptr), kKernelEINVAL);
    release.Set();
}

TEST_F(GuestThreadTest, CreateRefusesMissingArguments) {
    GuestThread* thread = nullptr;
    EXPECT_EQ(scePthreadCreate(nullptr, nullptr, as_entry(return_argument), 0, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadCreate(&thread, nullptr, 0, 0, nullptr), kKernelEINVAL);
    // A valid variable that holds no object, which is different from passing null for the
    // attributes and is refused.
    GuestThreadAttr* null_attr = nullptr;
    EXPECT_EQ(scePthreadCreate(&thread, &null_attr, as_entry(return_argument), 0, nullptr), kKernelEINVAL);
    // The magic is right but the object never came from init, so the magic alone must not be
    // enough to accept it.
    GuestThreadAttr fake{};
    fake.magic = kGuestThreadAttrMagic;
    GuestThreadAttr* unknown = &fake;
    EXPECT_EQ(libkernel::pthread_create(&thread, &unknown, as_entry(return_argument), 0), 22);
    // None of the refused calls may have written to the output variable.
    EXPECT_EQ(thread, nullptr);
}

TEST_F(GuestThreadTest, NamesAreCutAt31Characters) {
    const std::string long_name(40, 'n');
    GuestThread* named = Create(return_argument, 0, long_name.c_str());
    GuestThread* unnamed = Create(return_argument, 0);
    GuestThread* posix = nullptr;
    ASSERT_EQ(libkernel::pthread_create(&posix, nullptr, as_entry(return_argument), 0), 0);
    for (GuestThread* thread : {named, unnamed, posix}) {
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    }
    // 31 characters are kept out of 40. The record's name is compared as a C string, so it must
    // also be terminated.
    EXPECT_EQ(std::string(named->name), long_name.substr(0, 31));
    EXPECT_STREQ(unnamed->name, "guest");
    EXPECT_STREQ(posix->name, "guest");
}

struct PriorityView {
    int nice = 0;
};

// On Linux the nice value belongs to each thread, and getpriority accepts a thread id. The thread
// passes its own id, because the process id would give the main thread's value.
uint64_t report_nice(uint64_t argument) {
    auto* view = reinterpret_cast<PriorityView*>(argument);
    view->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return 0;
}

TEST_F(GuestThreadTest, WorkerThreadsRunBelowNormal) {
    // The main thread's nice value serves as the reference, so the test also works when the whole
    // process was started with another one.
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    struct Case {
        const char* name;
        int32_t priority;
        bool lowered;
    };
    // WorkerThreaX differs from the worker name only near its end and must keep normal priority,
    // so a partly matching name is not enough.
    const Case cases[] = {{"WorkerThread3", 100, true}, {"Audio", 700, false}, {"WorkerThreaX", 700, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestThreadAttr* attr = nullptr;
        ASSERT_EQ(scePthreadAttrInit(&attr), 0);
        ASSERT_EQ(scePthreadAttrSetschedparam(&attr, &c.priority), 0);
        PriorityView view;
        GuestThread* thread = Create(report_nice, reinterpret_cast<uint64_t>(&view), c.name, &attr);
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
        ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
        if (c.lowered) {
            // A larger nice value means a lower priority, so a lowered thread must lie above the
            // reference.
            EXPECT_GT(view.nice, base);
        } else {
            EXPECT_EQ(view.nice, base);
        }
    }
}

TEST_F(GuestThreadTest, HighPriorityThreadAsksForAboveNormal) {
    // Raising needs a privilege the test may lack; then the refusal is reported and the thread
    // runs on at normal priority.
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(scePthreadAttrInit(&attr), 0);
    // Guest priorities count downwards: 300 is more urgent than the default of 700.
    const int32_t priority = 300;
    ASSERT_EQ(scePthreadAttrSetschedparam(&attr, &priority), 0);
    PriorityView view;
    // Capturing starts before the creation and ends after the join, so a message is caught whether
    // the creator or the new thread prints it.
    testing::internal::CaptureStdout();
    GuestThread* thread = Create(report_nice, reinterpret_cast<uint64_t>(&view), "Audio", &attr);
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(scePthreadAttrDestroy(&attr), 0);
    // Either the priority was raised and nothing is printed, or it stayed the same and exactly one
    // line names the thread. MatchesRegex must match the whole output, so extra lines fail too.
    if (view.nice < base) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(view.nice, base);
        EXPECT_THAT(out, testing::MatchesRegex("Runtime: cannot change the priority of 'Audio' \\([0-9]+\\)\n"));
    }
}

// After the join the stored priority and affinity can still be read and changed through the
// record. Only scePthreadSetschedparam refuses an ended thread, with ESRCH.
TEST_F(GuestThreadTest, EndedThreadKeepsReadablePriority) {
    GuestThread* thread = Create(return_argument, 0);
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    int32_t priority = 0;
    EXPECT_EQ(scePthreadGetprio(thread, &priority), 0);
    EXPECT_EQ(priority, kDefaultGuestPriority);
    EXPECT_EQ(scePthreadSetprio(thread, 256), 0);
    EXPECT_EQ(scePthreadGetprio(thread, &priority), 0);
    EXPECT_EQ(priority, 256);
    const int32_t param = 300;
    EXPECT_EQ(scePthreadSetschedparam(thread, 2, &param), kKernelESRCH);
    uint64_t mask = 0;
    EXPECT_EQ(scePthreadSetaffinity(thread, 0x3), 0);
    EXPECT_EQ(scePthreadGetaffinity(thread, &mask), 0);
    EXPECT_EQ(mask, 0x3u);
}

TEST_F(GuestThreadTest, PerThreadAccessorsCheckHandlesAndPointers) {
    GuestThread* self = scePthreadSelf();
    GuestThread bogus{};
    int32_t priority = 0;
    uint64_t mask = 0;
    const int32_t param = 123;
    EXPECT_EQ(scePthreadGetprio(&bogus, &priority), kKernelESRCH);
    EXPECT_EQ(scePthreadGetprio(self, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadSetprio(&bogus, 1), kKernelESRCH);
    EXPECT_EQ(scePthreadGetaffinity(&bogus, &mask), kKernelESRCH);
    EXPECT_EQ(scePthreadGetaffinity(self, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadSetaffinity(&bogus, 1), kKernelESRCH);
    // This call reports a null handle as EINVAL and an unknown one as ESRCH, so the two must stay
    // separate checks.
    EXPECT_EQ(scePthreadSetschedparam(nullptr, 1, &param), kKernelEINVAL);
    EXPECT_EQ(scePthreadSetschedparam(self, 1, nullptr), kKernelEINVAL);
    EXPECT_EQ(scePthreadSetschedparam(&bogus, 1, &param), kKernelESRCH);
    // Changes the record of the thread running the tests, which keeps policy 3 and priority 123
    // afterwards.
    EXPECT_EQ(scePthreadSetschedparam(self, 3, &param), 0);
    EXPECT_EQ(self->attr.sched_policy, 3u);
    EXPECT_EQ(self->attr.priority, 123);
    EXPECT_EQ(scePthreadEqual(self, self), 1);
    EXPECT_EQ(scePthreadEqual(self, &bogus), 0);
    EXPECT_EQ(scePthreadGetthreadid(), static_cast<int32_t>(self->thread_id));
    EXPECT_EQ(scePthreadYield(), 0);
    *error_cell() = 77;
    // Both functions must lead to the same cell, so a value written through one is read through
    // the other.
    EXPECT_EQ(*errno_location(), 77);
}

TEST_F(GuestThreadTest, LookupMovesFoundThreadToFront) {
    // Turns on the reordering that the first half of the test depends on; the switch is
    // process-wide.
    thread_front_set_for_test(true);
    GuestThread* older = Create(return_argument, 0);
    GuestThread* newer = Create(return_argument, 0);
    ASSERT_EQ(scePthreadJoin(newer, nullptr), 0);
    ASSERT_EQ(scePthreadJoin(older, nullptr), 0);
    int32_t priority = 0;
    // Each priority query looks its thread up, and the found record becomes the head of the
    // registry list. Asking for newer and then older must therefore change the head twice.
    ASSERT_EQ(scePthreadGetprio(newer, &priority), 0);
    EXPECT_EQ(thread_registry().threads, newer);
    ASSERT_EQ(scePthreadGetprio(older, &priority), 0);
    EXPECT_EQ(thread_registry().threads, older);
    thread_front_set_for_test(false);
    // With the switch off the lookup still finds newer but leaves the list alone, so older stays
    // at the head.
    ASSERT_EQ(scePthreadGetprio(newer, &priority), 0);
    EXPECT_EQ(thread_registry().threads, older);
    // Leaves the switch on, as the next tests share the same registry.
    thread_front_set_for_test(true);
}

TEST(GuestThreadDeathTest, ExitOnHostOwnedThreadStops) {
    // In this style gtest starts the test binary again for the child instead of only forking,
    // which matters because other threads may exist by now.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scePthreadExit(1), testing::ExitedWithCode(21),
                "STOP: pthread_exit on host-owned/main thread");
}

TEST(GuestThreadDeathTest, StackTooLargeForTheHostStopsInsteadOfWrapping) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sizes whose host stack (size plus the reserve) passes 2^64: the host cannot give them, so
    // creation stops rather than run the thread on a wrapped, small stack.
    for (const uint64_t size : {~0ull, ~0ull - 0x1000}) {
        SCOPED_TRACE(size);
        // With a reserve of 0x40000, the largest size would wrap to a stack of only 0x3FFFF bytes.
        // If creation went through on that, the child would reach _Exit(0), and exit code 0 fails
        // the expected 21.
        EXPECT_EXIT(
            {
                GuestThreadAttr* attr = nullptr;
                scePthreadAttrInit(&attr);
                scePthreadAttrSetstacksize(&attr, size);
                GuestThread* thread = nullptr;
                scePthreadCreate(&thread, &attr, as_entry(return_argument), 0, nullptr);
                scePthreadJoin(thread, nullptr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(21), "STOP: host pthread_create failed: [0-9]+");
    }
}

} // namespace

namespace {

TEST(HostThreadRecordTest, NamesAndStackBoundsOfHostRecords) {
    std::string named;
    std::string unnamed;
    uint64_t low = 0;
    uint64_t size = 0;
    // A thread of its own is used so that the renaming and the made-up stack bounds do not touch
    // the record of the thread running the tests.
    std::thread host([&] {
        name_host_thread("Movie decoder thread with a long name");
        // Copied into a string at once, because the next renaming changes the name in the same
        // record.
        named = libkernel::scePthreadSelf()->name;
        // A null name sets the default "host" again and does not keep the earlier one.
        name_host_thread(nullptr);
        unnamed = libkernel::scePthreadSelf()->name;
        set_guest_stack_bounds(0x1000, 0x2000);
        low = libkernel::scePthreadSelf()->stack_low;
        size = libkernel::scePthreadSelf()->stack_size;
    });
    host.join();
    // The 37 characters are cut to 31, which gives "Movie decoder thread with a lon".
    EXPECT_EQ(named, std::string("Movie decoder thread with a long name").substr(0, 31));
    EXPECT_EQ(unnamed, "host");
    EXPECT_EQ(low, 0x1000u);
    EXPECT_EQ(size, 0x2000u);
}

TEST(HostThreadRecordDeathTest, MainThreadRecordIsNamedMain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registration happens in a child, so the test process keeps its own record. The verdict
    // travels as the exit code, since the parent judges the child by how it ends.
    EXPECT_EXIT(
        {
            register_main_thread();
            GuestThread* self = libkernel::scePthreadSelf();
            const bool ok = std::strcmp(self->name, "main") == 0 && self->host_owned == 1 &&
                            read_tcb_through_gs() == self->tcb;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
