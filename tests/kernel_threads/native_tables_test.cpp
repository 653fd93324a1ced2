// The constant export tables: every row is found through the NID of its symbol name, and the
// lookups answer full libkernel import names only.
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/threads/thread_exports.h"

namespace {

struct TableCase {
    const char* name;
    const LibraryTableRow* (*table)(size_t*);
    void* (*lookup)(const char*);
    uint64_t rows;
};

class NativeTableTest : public testing::TestWithParam<TableCase> {};

TEST_P(NativeTableTest, EveryRowHasAFunction) {
    size_t count = 0;
    const LibraryTableRow* rows = GetParam().table(&count);
    ASSERT_EQ(count, GetParam().rows);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(rows[i].function, nullptr) << rows[i].symbol;
    }
}

TEST_P(NativeTableTest, LookupTakesOnlyFullLibkernelNames) {
    size_t count = 0;
    const LibraryTableRow* rows = GetParam().table(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string nid = nid_from_symbol_name(rows[i].symbol);
        EXPECT_EQ(GetParam().lookup((nid + "#libkernel").c_str()), rows[i].function) << rows[i].symbol;
        EXPECT_EQ(GetParam().lookup((nid + "#libc").c_str()), nullptr) << rows[i].symbol;
        EXPECT_EQ(GetParam().lookup((nid + "#libkernel2").c_str()), nullptr) << rows[i].symbol;
        EXPECT_EQ(GetParam().lookup(nid.c_str()), nullptr) << rows[i].symbol;
    }
    EXPECT_EQ(GetParam().lookup(nullptr), nullptr);
    EXPECT_EQ(GetParam().lookup(""), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, NativeTableTest,
                         testing::Values(TableCase{"threads", thread_native_table, lookup_thread_natives, 33},
                                         TableCase{"mutex_cond", mutex_cond_native_table,
                                                   lookup_mutex_cond_natives, 30}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(NativeTableTest, SelfNamesShareOneFunction) {
    EXPECT_EQ(lookup_thread_natives("aI+OeCz8xrQ#libkernel"),
              lookup_thread_natives("EotR8a3ASf4#libkernel"));
}

} // namespace
