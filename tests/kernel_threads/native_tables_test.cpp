// The constant export tables: every row is found through the NID of its symbol name, and the
// lookups answer full import names of their own library only.
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/kernel/sync/event_flag.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"
#include "runtime/kernel/threads/thread_exports.h"

namespace {

// Runs one pair of parameterised checks over several export tables, each paired with its lookup
// function, expected row count and library name. A table's getter yields its rows,
// nid_from_symbol_name turns a row's symbol into a NID, and the lookup must lead from
// "NID#library" back to that row's function pointer. Two plain tests use literal NID strings
// instead, so a name conversion that is wrong on both sides would not pass unnoticed there.
struct TableCase {
    const char* name;
    const LibraryTableRow* (*table)(size_t*);
    void* (*lookup)(const char*);
    // Exact count, so a row added to or removed from a table needs this number changed with it.
    uint64_t rows;
    const char* library;
};

class NativeTableTest : public testing::TestWithParam<TableCase> {};

TEST_P(NativeTableTest, EveryRowHasAFunction) {
    size_t count = 0;
    const LibraryTableRow* rows = GetParam().table(&count);
    // Stops here on a mismatch, since the per-row checks below would say little about a table of
    // the wrong size.
    ASSERT_EQ(count, GetParam().rows);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(rows[i].function, nullptr) << rows[i].symbol;
    }
}

TEST_P(NativeTableTest, LookupTakesOnlyFullNamesOfItsLibrary) {
    size_t count = 0;
    const LibraryTableRow* rows = GetParam().table(&count);
    const std::string library = GetParam().library;
    for (size_t i = 0; i < count; ++i) {
        const std::string nid = nid_from_symbol_name(rows[i].symbol);
        EXPECT_EQ(GetParam().lookup((nid + "#" + library).c_str()), rows[i].function) << rows[i].symbol;
        EXPECT_EQ(GetParam().lookup((nid + "#libc").c_str()), nullptr) << rows[i].symbol;
        // A longer library name must miss too: for "libkernel" this asks for "#libkernel2", which
        // a comparison of the prefix alone would accept.
        EXPECT_EQ(GetParam().lookup((nid + "#" + library + "2").c_str()), nullptr) << rows[i].symbol;
        EXPECT_EQ(GetParam().lookup(nid.c_str()), nullptr) << rows[i].symbol;
    }
    // Null and empty names must come back as a plain miss, without a crash.
    EXPECT_EQ(GetParam().lookup(nullptr), nullptr);
    EXPECT_EQ(GetParam().lookup(""), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, NativeTableTest,
                         testing::Values(TableCase{"threads", thread_native_table, lookup_thread_natives, 33, "libkernel"},
                                         TableCase{"mutex_cond", mutex_cond_native_table,
                                                   lookup_mutex_cond_natives, 30, "libkernel"},
                                         TableCase{"event_flags", event_flag_native_table,
                                                   lookup_event_flag_natives, 4, "libkernel"},
                                         TableCase{"rwlocks", rwlock_native_table,
                                                   lookup_rwlock_natives, 7, "libkernel"},
                                         TableCase{"semaphores", semaphore_native_table,
                                                   lookup_semaphore_natives, 5, "libkernel"},
                                         TableCase{"fibers", fiber_native_table,
                                                   lookup_fiber_natives, 6, "libSceFiber"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The game imports these NIDs.
TEST(NativeTableTest, RwlockAndSemaphoreNidsAreTheGames) {
    // One NID per row, 7 here and 5 below, in the order of the table's rows: index i pairs them,
    // so moving a row means moving its NID.
    const char* const rwlock_nids[] = {"6ULAa0fq4jA", "BB+kb08Tl9A", "Ox9i0c7L5w0", "mqdNorrB+gI",
                                       "XD3mDeybCnk", "bIHoZCTomsI", "+L98PIbGttk"};
    const char* const semaphore_nids[] = {"12wOHk8ywb0", "188x57JYp0g", "Zxa0VhQVTsk",
                                          "4czppHBiriw", "R1Jvn8bSCW8"};
    size_t count = 0;
    const LibraryTableRow* rows = rwlock_native_table(&count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(lookup_rwlock_natives((std::string(rwlock_nids[i]) + "#libkernel").c_str()),
                  rows[i].function);
    }
    rows = semaphore_native_table(&count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(lookup_semaphore_natives((std::string(semaphore_nids[i]) + "#libkernel").c_str()),
                  rows[i].function);
    }
}

// Two different NIDs must resolve to the same pointer, so both import names reach one
// implementation.
TEST(NativeTableTest, SelfNamesShareOneFunction) {
    EXPECT_EQ(lookup_thread_natives("aI+OeCz8xrQ#libkernel"),
              lookup_thread_natives("EotR8a3ASf4#libkernel"));
}

} // namespace
