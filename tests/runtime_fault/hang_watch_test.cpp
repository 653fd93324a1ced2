// The hang watch's thread body run in this process with a scripted flip counter, the thread
// dump it writes, and the recovery and GPU paths of the fault handler.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/thread.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/fault/hang_watch.h"
#include "runtime/fault/thread_dump.h"
#include "runtime/kernel/context/saved_context.h"
#include "runtime/startup/runtime_state.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Counts how often a text occurs, moving on by one character after a match, so overlapping
// occurrences count too: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// One scripted run: each poll reads the next counter value; the end of the script ends it.
struct Script {
    // The scripted flip counter: one value per poll, so a repeated value stands for a poll without
    // a new frame.
    std::vector<uint64_t> counters;
    size_t next = 0;
    // Fulfilled on the poll after the last value; whatever that value made the hang watch write is
    // then already on standard error.
    std::promise<void> done;
};
// The hooks are plain functions without a context argument, so the running script reaches them
// through this pointer. It must be set before the hang watch starts and must stay valid until the
// script's promise is fulfilled.
Script* g_script = nullptr;

// Stands in for the wait between two polls. It tests the position but does not move it;
// ScriptCounter does that. False ends the watch's loop, and no further call may follow for the
// same script, since a promise set twice throws.
bool ScriptWait() {
    if (g_script->next >= g_script->counters.size()) {
        g_script->done.set_value();
        return false;
    }
    return true;
}

// Reads without a bounds check: ScriptWait must have returned true since the previous read.
uint64_t ScriptCounter() {
    return g_script->counters[g_script->next++];
}

const char* const kHangHeader = "Hang: no new frame for ";
const char* const kHangEnd = "Hang: end of thread stacks\n";

// Runs the thread body once per script and counts the reports. With threshold 3, the readings 1 1
// 1 1 1 1 repeat the first value for a third time at the fourth reading, which gives the one
// report; 1 1 1 2 2 3 3 3 repeats a value at most twice and gives none. A counter still at 0 means
// no frame has come yet, which is not a stall.
TEST(HangWatch, ReportsOncePerStall) {
    struct Case {
        const char* name;
        const char* threshold;
        std::vector<uint64_t> counters;
        size_t reports;
    };
    const Case cases[] = {
        {"NoFrameEver", "1", {0, 0, 0, 0}, 0},
        {"StallReportedOnce", "1", {1, 1, 1, 1}, 1},
        {"NewFrameReArms", "1", {1, 1, 1, 2, 2, 2}, 2},
        {"ShortStallsUnderThreshold", "3", {1, 1, 1, 2, 2, 3, 3, 3}, 0},
        {"ThresholdReached", "3", {1, 1, 1, 1, 1, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.counters = c.counters;
        // The pointer moves to this round's script before the thread starts; the old script is
        // gone with the previous round.
        g_script = &script;
        set_hang_watch_hooks_for_test({ScriptWait, ScriptCounter});
        setenv("DUSKREND_HANG_DUMP", c.threshold, 1);
        std::future<void> done = script.done.get_future();
        testing::internal::CaptureStderr();
        start_hang_watch();
        // The limit of 20 seconds keeps a watch that never reaches the end of its script from
        // blocking the test run.
        const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(finished);
        EXPECT_EQ(Count(err, kHangHeader), c.reports) << err;
        // Header and end line must occur equally often, so a report that breaks off in the middle
        // of its stacks fails here.
        EXPECT_EQ(Count(err, kHangEnd), c.reports) << err;
        if (c.reports > 0) {
            EXPECT_THAT(err, HasSubstr(std::string("Hang: no new frame for ") + c.threshold +
                                       " s; each thread's frames follow, innermost first "
                                       "(DUSKREND_HANG_DUMP=0 turns this off)\n"));
            // This thread waits in the host's code while the hang watch dumps it.
            EXPECT_THAT(err, ContainsRegex("Hang:   '[^']+' \\(tid [0-9]+, [0-9]+ ms CPU\\): "));
        }
    }
    unsetenv("DUSKREND_HANG_DUMP");
}

// Unset and empty both mean the default of 20 seconds. Otherwise the leading digits count, so "7s"
// gives 7, and a text without leading digits gives 0, the value that turns the watch off.
TEST(HangWatch, ThresholdFromTheEnvironment) {
    struct Case {
        const char* value;
        uint32_t threshold;
    };
    const Case cases[] = {{nullptr, 20}, {"", 20}, {"0", 0}, {"abc", 0}, {"5", 5}, {"7s", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        EXPECT_EQ(hang_watch_threshold(c.value), c.threshold);
    }
}

// A thread parked on a future, named or not, and whether it lets its registers be read.
struct Parked {
    // Set by the thread after its name and signal mask are in place, so whoever has received the
    // id can rely on both.
    std::promise<uint64_t> id;
    std::promise<void> release;
    std::thread thread;

    // The thread captures this object's address and fulfils its promise; the object cannot be
    // copied or moved, because its promises cannot be copied and its destructor rules out an
    // implicit move.
    Parked(const char* name, bool block_capture) {
        std::shared_future<void> go = release.get_future().share();
        thread = std::thread([this, name, block_capture, go] {
            if (name != nullptr) {
                Platform::SetCurrentThreadName(name);
            }
            if (block_capture) {
                // The mask belongs to the calling thread alone, so the blocking has to happen
                // inside the new thread and leaves the test's own thread untouched.
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            id.set_value(static_cast<uint64_t>(gettid()));
            go.wait();
        });
    }
    // The release comes before the join, because the thread waits for it and the join would
    // otherwise not return. As this is the destructor, the thread also ends when an assertion
    // leaves the test early.
    ~Parked() {
        release.set_value();
        thread.join();
    }
};

TEST(ThreadDump, ListsEveryOtherThreadWithNameAndFrames) {
    Parked named("dump:named-worker", false);
    Parked blocked(nullptr, true);
    // Getting the ids first makes sure that the name and the blocked signals are set before the
    // dump is taken.
    const uint64_t named_id = named.id.get_future().get();
    const uint64_t blocked_id = blocked.id.get_future().get();
    testing::internal::CaptureStderr();
    dump_thread_stacks();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ContainsRegex("Hang:   'dump:named-worker' \\(tid " + std::to_string(named_id) +
                                   ", [0-9]+ ms CPU\\): [^ ]+"));
    // No name: '?'; signals blocked: its registers cannot be read.
    EXPECT_THAT(err, HasSubstr("Hang:   '?' (tid " + std::to_string(blocked_id) + ", "));
    EXPECT_THAT(err, ContainsRegex("tid " + std::to_string(blocked_id) +
                                   ", [0-9]+ ms CPU\\): \\(no registers\\)\n"));
    // The calling thread is not listed.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("(tid " + std::to_string(gettid()) + ",")));
}

// Parked inside a function of this program that the dump must find among its frames.
__attribute__((noinline)) void park_in_known_function(std::shared_future<void> go) {
    // The empty assembly statement after the wait keeps the compiler from turning the call into a
    // jump, which would leave no frame of this function on the stack. Together with noinline it
    // makes the function visible to the dump.
    go.wait();
    __asm__ volatile("" ::: "memory");
}

// Takes the hexadecimal offset from a location text: "runtime_fault_tests+0x1a" gives 26, and a
// text without "+0x" gives 0.
uint64_t module_offset(const std::string& location) {
    const size_t plus = location.find("+0x");
    return plus == std::string::npos ? 0 : std::stoull(location.substr(plus + 3), nullptr, 16);
}

// Host frames come from the modules' unwind tables: each frame is a code address in a module
// (no stack words that merely sit above the last one), and the chain reaches the caller.
TEST(ThreadDump, HostFramesAreUnwoundThroughTheirCallers) {
    std::promise<void> release;
    std::promise<uint64_t> id;
    std::shared_future<void> go = release.get_future().share();
    std::thread parked([&] {
        Platform::SetCurrentThreadName("dump:unwound");
        id.set_value(static_cast<uint64_t>(gettid()));
        park_in_known_function(go);
    });
    const uint64_t tid = id.get_future().get();
    char function[kLocationTextSize];
    // The function's own location in the same module+offset form as the dump, so that frames can
    // be compared with it without knowing where the program is loaded.
    describe_code_address(reinterpret_cast<uint64_t>(&park_in_known_function), function,
                          sizeof(function));
    // The thread may not have reached its wait yet: dump until its line shows the function.
    std::string line;
    bool found = false;
    // The id is sent before the thread enters the function, so early dumps may miss it. A hundred
    // tries with a yield in between bound the wait.
    for (int attempt = 0; attempt < 100 && !found; ++attempt) {
        testing::internal::CaptureStderr();
        dump_thread_stacks();
        const std::string err = testing::internal::GetCapturedStderr();
        const size_t at = err.find("Hang:   'dump:unwound' (tid " + std::to_string(tid) + ",");
        ASSERT_NE(at, std::string::npos) << err;
        line = err.substr(at, err.find('\n', at) - at);
        const std::string frames = line.substr(line.find("): ") + 3);
        std::vector<std::string> locations;
        // Splits the chain at " < ". For "a+0x1 < b+0x2" the first part is 0 to 5 and the next
        // search starts at 8; the last part ends at the text's size, 13, and from becomes 16,
        // which ends the loop.
        for (size_t from = 0; from <= frames.size();) {
            const size_t end = std::min(frames.find(" < ", from), frames.size());
            locations.push_back(frames.substr(from, end - from));
            from = end + 3;
        }
        for (const std::string& location : locations) {
            EXPECT_THAT(location, ContainsRegex("^[^ ]+\\+0x[0-9a-f]+$")) << line;
            if (location.rfind("runtime_fault_tests+", 0) == 0) {
                const uint64_t offset = module_offset(location);
                // A frame inside the function holds a return address, so it lies beyond the
                // function's start. The upper limit of 0x200 bytes stands in for the function's
                // unknown size: with a start of 0x4000, offsets 0x4001 to 0x41ff count.
                found |= offset > module_offset(function) && offset - module_offset(function) < 0x200;
            }
        }
        if (!found) {
            std::this_thread::yield();
        }
    }
    release.set_value();
    parked.join();
    EXPECT_TRUE(found) << "no frame inside " << function << ": " << line;
}

TEST(ThreadDump, StackWalkFollowsFramePointers) {
    // A fake stack on this thread's own stack: three frames linked upwards; the last link goes
    // down, so the walk leaves the chain there.
    alignas(16) uint64_t stack[64] = {};
    // Address of a slot in the fake stack, used both for the links and for the registers.
    const auto at = [&](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };
    stack[8] = at(16);   // frame 1: saved fp, return address
    stack[9] = 0x1111;
    stack[16] = at(24);
    stack[17] = 0x2222;
    stack[24] = at(4);   // goes down: the walk ends after this frame's return address
    stack[25] = 0x3333;
    Platform::ThreadContext context;
    context.rip = 0x1000;
    // Index 4 is the stack pointer and index 5 the frame pointer, as in the x86-64 register
    // numbering. The walk yields rip first, then follows slot 8 to 16 to 24 and takes the return
    // address from the slot above each link.
    context.gpr[4] = at(0);
    context.gpr[5] = at(8);
    uint64_t frames[kMaxDumpFrames];
    const int count = walk_thread_stack(context, frames);
    // At least four, not exactly four: the test leaves open what the walk may add once it has left
    // the chain.
    ASSERT_GE(count, 4);
    EXPECT_EQ(frames[0], 0x1000u);
    EXPECT_EQ(frames[1], 0x1111u);
    EXPECT_EQ(frames[2], 0x2222u);
    EXPECT_EQ(frames[3], 0x3333u);
}

// CPU time is rounded to whole milliseconds, so 12.6 prints as 13. A frame address of 0 prints as
// (nil), while a frame count of 0 prints (no registers).
TEST(ThreadDump, LineFormat) {
    const uint64_t frames[] = {0, 0};
    char line[kDumpLineSize];
    format_thread_dump_line("worker", 42, 12.6, frames, 2, line, sizeof(line));
    EXPECT_STREQ(line, "Hang:   'worker' (tid 42, 13 ms CPU): (nil) < (nil)");
    format_thread_dump_line("?", 7, 0, frames, 0, line, sizeof(line));
    EXPECT_STREQ(line, "Hang:   '?' (tid 7, 0 ms CPU): (no registers)");
}

TEST(FaultHandler, ArmedRecoveryResumesTheSavedContextWithOne) {
    install_fault_handler();
    SavedContext block;
    // Both locals are volatile because execution comes back to save_context a second time; a value
    // kept in a register could be replaced by the saved one.
    volatile int resumed = 0;
    // Returns twice, in the manner of setjmp: first 0, which leads to the faulting write, then 1
    // when the fault handler resumes the saved context. The context must therefore be saved before
    // it is armed.
    volatile uint64_t value = save_context(&block);
    if (value == 0) {
        arm_fault_recovery(&block);
        // Address 16 lies in the unmapped first page. Reading it from a volatile keeps the
        // compiler from seeing a constant bad address and changing the write.
        volatile uintptr_t unmapped = 16;
        *reinterpret_cast<volatile int*>(unmapped) = 1;
        FAIL() << "the write did not fault";
    } else {
        resumed = 1;
    }
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(value, 1u);
}

// Order of the handler calls, noted by priority: Declines adds 1 and Takes adds 0, the priorities
// they have in the order test.
std::vector<int> g_calls;
bool Declines(const Platform::ExceptionRecord*, Platform::ThreadContext*, uint64_t) {
    g_calls.push_back(1);
    return false;
}
bool Takes(const Platform::ExceptionRecord*, Platform::ThreadContext*, uint64_t) {
    g_calls.push_back(0);
    return true;
}

// Handlers with a lower number are asked first, whatever the order of registration: Takes comes
// second but is registered with 0 and so goes ahead of Declines. A result of 0 means that no
// handler took the fault, as with an empty registry. The registry is shared by the whole process,
// hence the clearing at both ends.
TEST(GpuFaultRegistry, OffersInPriorityOrderUntilOneTakesIt) {
    duskrend_gpu_clear_fault_handlers_for_test();
    Platform::ExceptionRecord record;
    EXPECT_EQ(duskrend_gpu_handle_fault(&record, nullptr, 0x1000), 0);
    duskrend_gpu_register_fault_handler(Declines, 1);
    EXPECT_EQ(duskrend_gpu_handle_fault(&record, nullptr, 0x1000), 0);
    duskrend_gpu_register_fault_handler(Takes, 0);
    // Drops the call that Declines recorded above, so that the list holds the next offer alone.
    g_calls.clear();
    EXPECT_EQ(duskrend_gpu_handle_fault(&record, nullptr, 0x1000), 1);
    EXPECT_EQ(g_calls, std::vector<int>{0});  // the priority-1 handler never sees it
    duskrend_gpu_clear_fault_handlers_for_test();
}

// Eight handlers fit; a ninth stops the start-up instead of being left out.
TEST(GpuFaultRegistry, NinthHandlerStopsNamingTheLimit) {
    // The statement runs in a child process, so its exit and its full registry do not reach the
    // other tests. The pattern ends at the STOP line; a ninth registration that returned would
    // print one more line and exit with 0.
    EXPECT_EXIT(
        {
            duskrend_gpu_clear_fault_handlers_for_test();
            for (int i = 0; i < 8; ++i) {
                duskrend_gpu_register_fault_handler(Declines, i);
            }
            std::fprintf(stderr, "eight in\n");
            duskrend_gpu_register_fault_handler(Takes, 0);
            std::fprintf(stderr, "ninth left out\n");
            std::exit(0);
        },
        testing::ExitedWithCode(23),
        "eight in\nSTOP: the GPU fault-handler registry \\(duskrend_gpu_fault_handlers\\) holds at "
        "most 8 handlers\n$");
}

} // namespace

namespace {

// Stays 0 when the registered handler was not asked, which tells a declined fault from one that
// was not offered.
uint64_t g_offered_address = 0;
bool TakesAll(const Platform::ExceptionRecord*, Platform::ThreadContext*, uint64_t address) {
    g_offered_address = address;
    return true;
}

// The decisions that do not end the process: faults of another module are passed on, so are
// breakpoints that are no rewrite site and codes the handler does not know; once the GPU side
// runs, its handlers see access violations first.
TEST(FaultHandler, DecisionsThatDoNotReport) {
    duskrend_gpu_clear_fault_handlers_for_test();
    duskrend_gpu_register_fault_handler(TakesAll, 0);
    const auto in_libc = reinterpret_cast<uint64_t>(&::write);
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t parameter_count;
        bool gpu_started;
        Platform::ExceptionDisposition disposition;
        uint64_t offered;
    };
    using Platform::ExceptionDisposition;
    // The GPU case has to stay last: the started state is set during the loop and nothing in this
    // test takes it back, so a later access violation would be offered to the handler too.
    const Case cases[] = {
        {"IllegalInstructionInLibc", Platform::kExceptionIllegalInstruction, 0, false,
         ExceptionDisposition::ContinueSearch, 0},
        {"DivideInLibc", Platform::kExceptionIntegerDivideByZero, 0, false,
         ExceptionDisposition::ContinueSearch, 0},
        {"AccessInLibcBeforeGpu", Platform::kExceptionAccessViolation, 2, false,
         ExceptionDisposition::ContinueSearch, 0},
        {"BreakpointWithoutTable", Platform::kExceptionBreakpoint, 0, false,
         ExceptionDisposition::ContinueSearch, 0},
        {"UnknownCode", 0xC0000123, 0, false, ExceptionDisposition::ContinueSearch, 0},
        {"AccessTakenByGpu", Platform::kExceptionAccessViolation, 2, true,
         ExceptionDisposition::ContinueExecution, 0x5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gpu_started) {
            set_runtime_gpu_started();
        }
        Platform::ExceptionRecord record;
        record.code = c.code;
        record.parameter_count = c.parameter_count;
        // The first parameter is the kind of access and the second the address. They are filled in
        // for the other codes as well, where the parameter count of 0 says they carry no meaning.
        record.parameters[0] = Platform::kAccessWrite;
        record.parameters[1] = 0x5000;
        Platform::ThreadContext context;
        context.rip = in_libc;
        g_offered_address = 0;
        EXPECT_EQ(runtime_exception_handler(&record, &context), c.disposition);
        EXPECT_EQ(g_offered_address, c.offered);
        // The handler must not move the instruction pointer in these cases, whether it passes the
        // fault on or lets execution continue.
        EXPECT_EQ(context.rip, in_libc);
    }
    duskrend_gpu_clear_fault_handlers_for_test();
}

TEST(FaultHandler, LocationsOfCodeAddresses) {
    char text[kLocationTextSize];
    describe_code_address(0, text, sizeof(text));
    EXPECT_STREQ(text, "(nil)");
    // The pattern accepts a version after or before the suffix, as in libc.so.6 or libc-2.31.so.
    describe_code_address(reinterpret_cast<uint64_t>(&::write), text, sizeof(text));
    EXPECT_THAT(std::string(text), ContainsRegex("^libc[.a-z0-9-]*so[.0-9]*\\+0x[0-9a-f]+$"));
    describe_code_address(reinterpret_cast<uint64_t>(&dump_thread_stacks), text, sizeof(text));
    EXPECT_THAT(std::string(text), ContainsRegex("^runtime_fault_tests\\+0x[0-9a-f]+$"));
}

} // namespace
