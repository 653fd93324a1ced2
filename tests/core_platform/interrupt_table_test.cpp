/*
 * Checks how an interrupt table runs its handlers when an id is signalled: permanent ones, told
 * apart by id and owner, and one-shot ones, used up one per signal. Most tests build a table of
 * their own, so registrations do not leak between them; only the singleton test touches the shared
 * instance. The ordering tests register handlers that write to a journal, signal, then take the
 * entries, so each expectation covers just the signals since the previous take. Refused operations
 * and trace output are checked in child processes, and the last two tests register and signal from
 * several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/interrupt_table.h"

namespace {

using Platform::InterruptId;
using Platform::InterruptTable;

// Records which handlers ran, in order, with the id each was given.
struct Journal {
    // Handlers append on whichever thread signals, so entries is touched only under this lock.
    std::mutex lock;
    std::vector<std::string> entries;

    // The handler holds a pointer to this journal, so the journal must be alive at every signal
    // that reaches it. The id is written as a number: "first" run for GfxFlip gives "first@8".
    Platform::InterruptHandler Handler(std::string name) {
        return [this, name](InterruptId id) {
            std::lock_guard guard{lock};
            entries.push_back(name + "@" + std::to_string(static_cast<uint32_t>(id)));
        };
    }
    // Empties the journal in the same locked step, so no entry is lost or returned twice.
    std::vector<std::string> Take() {
        std::lock_guard guard{lock};
        return std::exchange(entries, {});
    }
};

using Entries = std::vector<std::string>;

// Two handlers need two signals, oldest first. The third signal finds the queue empty and does
// nothing.
TEST(InterruptTable, OneShotHandlersRunOnePerSignalInOrder) {
    InterruptTable table;
    Journal journal;
    table.RegisterOnce(InterruptId::GfxFlip, journal.Handler("first"));
    table.RegisterOnce(InterruptId::GfxFlip, journal.Handler("second"));
    table.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(journal.Take(), (Entries{"first@8"}));
    table.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(journal.Take(), (Entries{"second@8"}));
    table.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(journal.Take(), Entries{});
}

TEST(InterruptTable, PermanentHandlersRunInRegistrationOrderBeforeTheOneShot) {
    InterruptTable table;
    Journal journal;
    // Owners at falling addresses, so that an order by key would differ from registration.
    int owners[4] = {};
    // Registered before all the others, yet expected last: permanent handlers go first whatever
    // the order of registration.
    table.RegisterOnce(InterruptId::GfxEop, journal.Handler("once"));
    table.Register(InterruptId::GfxEop, journal.Handler("c"), &owners[3]);
    table.Register(InterruptId::GfxEop, journal.Handler("a"), &owners[1]);
    table.Register(InterruptId::GfxEop, journal.Handler("b"), &owners[2]);
    // A null owner is accepted and takes its place in the order like any other.
    table.Register(InterruptId::GfxEop, journal.Handler("d"), nullptr);
    table.Signal(InterruptId::GfxEop);
    EXPECT_EQ(journal.Take(), (Entries{"c@64", "a@64", "b@64", "d@64", "once@64"}));
    // A removed owner leaves the others in place; a new one goes last.
    table.Unregister(InterruptId::GfxEop, &owners[1]);
    table.Register(InterruptId::GfxEop, journal.Handler("e"), &owners[1]);
    table.Signal(InterruptId::GfxEop);
    // "once" is missing because the first signal used it up.
    EXPECT_EQ(journal.Take(), (Entries{"c@64", "b@64", "d@64", "e@64"}));
}

// For an owner already present TryRegister returns false and leaves the old handler in place,
// where Register would stop the program. The same owner under another id is no duplicate, so the
// GpuIdle call succeeds.
TEST(InterruptTable, TryRegisterKeepsTheFirstHandlerOfAnOwner) {
    InterruptTable table;
    Journal journal;
    int owner = 0;
    EXPECT_TRUE(table.TryRegister(InterruptId::GfxEop, journal.Handler("first"), &owner));
    EXPECT_FALSE(table.TryRegister(InterruptId::GfxEop, journal.Handler("second"), &owner));
    EXPECT_TRUE(table.TryRegister(InterruptId::GpuIdle, journal.Handler("idle"), &owner));
    table.Signal(InterruptId::GfxEop);
    EXPECT_EQ(journal.Take(), (Entries{"first@64"}));
}

TEST(InterruptTable, UnregisterAndReregister) {
    InterruptTable table;
    Journal journal;
    int queue = 0;
    int stranger = 0;
    table.Register(InterruptId::GfxEop, journal.Handler("eop"), &queue);
    // The same owner may hold handlers of other ids.
    table.Register(InterruptId::GpuIdle, journal.Handler("idle"), &queue);
    table.Unregister(InterruptId::GfxEop, &queue);
    // Removing an unknown owner, or from an id with no handlers, is quietly ignored.
    table.Unregister(InterruptId::GfxEop, &stranger);
    table.Unregister(InterruptId::Compute3RelMem, &queue);
    table.Signal(InterruptId::GfxEop);
    EXPECT_EQ(journal.Take(), Entries{});
    // Unregistering the owner from GfxEop must not have touched its GpuIdle handler.
    table.Signal(InterruptId::GpuIdle);
    EXPECT_EQ(journal.Take(), (Entries{"idle@9"}));
    table.Register(InterruptId::GfxEop, journal.Handler("again"), &queue);
    table.Signal(InterruptId::GfxEop);
    EXPECT_EQ(journal.Take(), (Entries{"again@64"}));
}

TEST(InterruptTable, KeepsItsOwnCopyOfHandlers) {
    InterruptTable table;
    int runs = 0;
    Platform::InterruptHandler handler = [&runs](InterruptId) { ++runs; };
    table.RegisterOnce(InterruptId::Compute0RelMem, handler);
    table.Register(InterruptId::Compute0RelMem, handler, nullptr);
    // Clears the caller's handler before the signal; a table that only referred to it would have
    // nothing left to call. The two runs are one from each registration.
    handler = nullptr;
    table.Signal(InterruptId::Compute0RelMem);
    EXPECT_EQ(runs, 2);
}

TEST(InterruptTable, UnnamedAndEdgeIds) {
    InterruptTable table;
    // Ids with neither a name nor a handler may still be signalled.
    table.Signal(static_cast<InterruptId>(10));
    int runs = 0;
    // 63 lies in the unnamed gap just below GfxEop (64), the highest id the table accepts.
    table.RegisterOnce(static_cast<InterruptId>(63), [&](InterruptId id) {
        EXPECT_EQ(static_cast<uint32_t>(id), 63u);
        ++runs;
    });
    table.Signal(static_cast<InterruptId>(63));
    EXPECT_EQ(runs, 1);

    // Asking for a name has no range check: 65 gives an empty string, although registering or
    // signalling it stops the program.
    const std::pair<uint32_t, const char*> names[] = {
        {0, "Compute0RelMem"}, {6, "Compute6RelMem"}, {7, ""}, {8, "GfxFlip"},
        {9, "GpuIdle"},        {10, ""},              {64, "GfxEop"}, {65, ""},
    };
    for (const auto& [id, name] : names) {
        EXPECT_EQ(Platform::InterruptIdName(static_cast<InterruptId>(id)), name) << id;
    }
}

TEST(InterruptTable, ProcessWideInstance) {
    InterruptTable* seen[2] = {};
    // Either thread may be the first to ask for the instance. The join comes before the
    // comparison, so seen[0] is written by then.
    std::thread other([&] { seen[0] = &InterruptTable::Instance(); });
    seen[1] = &InterruptTable::Instance();
    other.join();
    EXPECT_EQ(seen[0], seen[1]);
}

// The lambdas are called inside EXPECT_EXIT, so each stop ends a child process and the test itself
// goes on.
TEST(InterruptTableDeathTest, RefusedOperationsStop) {
    int owner = 0;
    const auto twice = [&] {
        InterruptTable table;
        table.Register(InterruptId::GfxEop, [](InterruptId) {}, &owner);
        table.Register(InterruptId::GfxEop, [](InterruptId) {}, &owner);
    };
    // One past GfxEop (64), so the smallest id that is refused.
    const auto id = static_cast<InterruptId>(65);
    const auto register_65 = [&] { InterruptTable{}.Register(id, [](InterruptId) {}, &owner); };
    const auto unregister_65 = [&] { InterruptTable{}.Unregister(id, &owner); };
    const auto once_65 = [&] { InterruptTable{}.RegisterOnce(id, [](InterruptId) {}); };
    const auto signal_65 = [&] { InterruptTable{}.Signal(id); };
    EXPECT_EXIT(twice(), testing::ExitedWithCode(23),
                "Register: Assertion Failed!\nThe handler is already registered!");
    EXPECT_EXIT(register_65(), testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    EXPECT_EXIT(unregister_65(), testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    EXPECT_EXIT(once_65(), testing::ExitedWithCode(23), "Assertion Failed!\nInvalid IRQ number");
    // Signal reports a bad id with its own message, unlike the three registration calls above.
    EXPECT_EXIT(signal_65(), testing::ExitedWithCode(23), "Assertion Failed!\nUnexpected IRQ signaled");
}

TEST(InterruptTableDeathTest, SignalsAreTracedUnderCore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process reads the log filter
    const auto traced = [] {
        // Has to be set before anything is logged in the child, since the filter is read from the
        // environment.
        setenv("DUSKREND_GPU_LOG", "Core:trace", 1);
        InterruptTable table;
        table.Signal(InterruptId::GfxFlip);
        table.Signal(InterruptId::GpuIdle); // no handler: traced, then nothing
        table.Signal(static_cast<InterruptId>(10));
        // EXPECT_EXIT fails if the statement merely returns, so the child has to exit by itself.
        std::exit(0);
    };
    // The pattern accepts any source line number, so edits to the table do not break it. The last
    // line ends right after the colon because id 10 has no name.
    EXPECT_EXIT(traced(), testing::ExitedWithCode(0),
                "GPU \\[Core\\] <Trace> interrupt_table\\.cpp:[0-9]+ Signal: IRQ signaled: GfxFlip\n"
                "GPU \\[Core\\] <Trace> interrupt_table\\.cpp:[0-9]+ Signal: IRQ signaled: GpuIdle\n"
                "GPU \\[Core\\] <Trace> interrupt_table\\.cpp:[0-9]+ Signal: IRQ signaled: \n");
}

// Four threads add 500 one-shot handlers each while four others send 500 signals each, 2000 of
// both. A signal that comes too early is wasted, so some handlers may be left over.
TEST(InterruptTable, OneShotHandlersFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    constexpr int kTotal = kThreads * kPerThread;
    InterruptTable table;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                table.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { ++ran; });
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                table.Signal(InterruptId::GfxFlip);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Signals that found the queue empty ran nothing; each handler runs exactly once.
    for (int extra = 0; ran < kTotal && extra < kTotal; ++extra) {
        // Each signal runs one leftover handler, so at most 2000 are needed. The bound ends the
        // loop even if a handler was lost, and the check below then fails.
        table.Signal(InterruptId::GfxFlip);
    }
    EXPECT_EQ(ran.load(), kTotal);
    // With the queue drained, one more signal must not run a handler again.
    table.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(ran.load(), kTotal);
}

TEST(InterruptTable, PermanentHandlersChangeWhileSignalled) {
    constexpr int kOwners = 4;
    constexpr int kRounds = 300;
    InterruptTable table;
    int owners[kOwners] = {};
    std::atomic<int> runs[kOwners] = {};
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            table.Signal(InterruptId::GfxEop);
            table.Signal(InterruptId::GpuIdle);
        }
    });
    std::vector<std::thread> registrars;
    for (int o = 0; o < kOwners; ++o) {
        registrars.emplace_back([&, o] {
            for (int i = 0; i < kRounds; ++i) {
                // Registering twice for one owner and id would stop the program, so every round
                // has to unregister first. The handler copies o because the one left registered
                // runs after this thread has ended.
                table.Register(InterruptId::GfxEop, [&runs, o](InterruptId) { ++runs[o]; }, &owners[o]);
                table.Unregister(InterruptId::GfxEop, &owners[o]);
            }
            // Left registered: every later signal must reach it.
            table.Register(InterruptId::GfxEop, [&runs, o](InterruptId) { ++runs[o]; }, &owners[o]);
        });
    }
    for (std::thread& thread : registrars) {
        thread.join();
    }
    // Set only after the registrars are joined, so signals can arrive throughout the registering
    // and removing.
    done = true;
    signaller.join();
    int before[kOwners];
    for (int o = 0; o < kOwners; ++o) {
        // Read after the signaller is joined, so the counts no longer move.
        before[o] = runs[o];
    }
    table.Signal(InterruptId::GfxEop);
    for (int o = 0; o < kOwners; ++o) {
        // Exactly one more: no increase would mean a lost registration, two a removed handler that
        // still runs.
        EXPECT_EQ(runs[o], before[o] + 1) << o;
    }
}

} // namespace
