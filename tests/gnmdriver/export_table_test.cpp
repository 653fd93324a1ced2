// The GnmDriver export table as the symbol registry holds it: its records, libraries and NIDs,
// the NIDs listed twice, the names the exports without a symbol name log under, and the rows of
// the compute-queue family.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_compute_queues.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/gpu_log_capture.h"

namespace {

namespace G = Libraries::GnmDriver;

// Each test gets a registry filled by one RegisterExports call, together with the table it was
// filled from. The reset in TearDown keeps these symbols out of whichever test the same binary
// runs next.
class GnmExportTable : public testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the registration: the tests compare symbol i of the
        // registry with row i of the table and count the symbols, so any symbol left over would
        // break both.
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
        table = G::export_table(&count);
    }
    void TearDown() override {
        hle_registry_reset_for_testing();
    }

    const G::ExportRecord* table = nullptr;
    size_t count = 0;
};

TEST_F(GnmExportTable, RecordsFunctionsAndLibrariesAsRegistered) {
    // These are ASSERTs because the loop indexes the table and the registry with the same i, which
    // makes sense only when both hold the same number of entries.
    ASSERT_EQ(count, 254u);
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 254u);
    std::set<void*> functions;
    std::map<std::string, size_t> per_library;
    for (size_t i = 0; i < count; ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        ASSERT_NE(symbol, nullptr);
        // Comparing by index also pins the order: symbol i has to come from row i, so registration
        // must keep the table's order.
        EXPECT_EQ(symbol->nid, table[i].nid);
        EXPECT_EQ(symbol->library, table[i].library);
        EXPECT_EQ(symbol->module, "libSceGnmDriver");
        EXPECT_EQ(symbol->function, table[i].function);
        EXPECT_NE(symbol->function, nullptr) << symbol->nid;
        functions.insert(symbol->function);
        ++per_library[symbol->library];
    }
    // Three functions are each registered under two libraries, so 254 records leave 254 - 3 = 251
    // distinct addresses. Two rows wired to one function by mistake would lower this number.
    EXPECT_EQ(functions.size(), 251u);
    // The counts are of records, so a function listed in two libraries counts in both: 238 + 8 + 2
    // + 2 + 2 + 1 + 1 = 254. The map comparison also fails on a library missing from this list.
    const std::map<std::string, size_t> expected = {
        {"libSceGnmDriver", 238},
        {"libSceGnmDriverResourceRegistration", 8},
        {"libSceGnmDebugReset", 2},
        {"libSceGnmDriverCompat", 2},
        {"libSceGnmWaitFreeSubmit", 2},
        {"libSceGnmDebugModuleReset", 1},
        {"libSceGnmGetGpuCoreClockFrequency", 1},
    };
    EXPECT_EQ(per_library, expected);
}

TEST_F(GnmExportTable, NidsListedTwiceAreOneFunction) {
    const struct {
        const char* nid;
        const char* libraries[2];
    } doubled[] = {
        {"Fwvh++m9IQI", {"libSceGnmDriver", "libSceGnmGetGpuCoreClockFrequency"}},
        {"R3TYO7Tdv5o", {"libSceGnmDriver", "libSceGnmWaitFreeSubmit"}},
        {"ut57TBmRQN0", {"libSceGnmDriver", "libSceGnmWaitFreeSubmit"}},
    };
    std::map<std::string, size_t> records_per_nid;
    for (size_t i = 0; i < count; ++i) {
        ++records_per_nid[table[i].nid];
    }
    for (const auto& row : doubled) {
        SCOPED_TRACE(row.nid);
        EXPECT_EQ(records_per_nid[row.nid], 2u);
        std::set<void*> functions;
        std::set<std::string> libraries;
        for (size_t i = 0; i < count; ++i) {
            // One side is made a std::string so that the text is compared; two char pointers would
            // compare addresses.
            if (std::string(table[i].nid) == row.nid) {
                functions.insert(table[i].function);
                libraries.insert(table[i].library);
            }
        }
        EXPECT_EQ(functions.size(), 1u);
        EXPECT_EQ(libraries, (std::set<std::string>{row.libraries[0], row.libraries[1]}));
        EXPECT_EQ(hle_registry_lookup((std::string(row.nid) + "#" + row.libraries[1]).c_str()),
                  *functions.begin());
    }
    // Together with the three pairs above this rules out any other repeat: 251 NIDs, three of them
    // counted twice, account for all 254 records.
    EXPECT_EQ(records_per_nid.size(), 251u);
}

// A named row's NID is its name's; a row without a name logs under the "Func_" name that the
// name table holds for its NID in its library.
TEST_F(GnmExportTable, RowsAreTheNidsOfTheirNamesOrLogAsTheirNidBytes) {
    using UnnamedFn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
    TestSupport::GpuLogCapture capture("Lib.GnmDriver:trace");
    size_t unnamed = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string import = std::string(table[i].nid) + "#" + table[i].library;
        SCOPED_TRACE(import);
        const char* table_name = nid_table_symbol_name(import);
        // The name is turned into a std::string further down, which must not be given null, so the
        // test stops here.
        ASSERT_NE(table_name, nullptr);
        if (table[i].name != nullptr) {
            EXPECT_EQ(nid_from_symbol_name(table[i].name), table[i].nid);
            EXPECT_STREQ(table_name, table[i].name);
            continue;
        }
        ++unnamed;
        EXPECT_EQ(std::string(table_name).rfind("Func_", 0), 0u);
        // Drops what was logged so far, so that the next Take returns only the lines of the one
        // call between them.
        TestSupport::GpuLogCapture::Take();
        // Rows without a name have no declaration to call here, so the function is reached through
        // the table's pointer with four zero arguments.
        reinterpret_cast<UnnamedFn>(table[i].function)(0, 0, 0, 0);
        const auto lines = TestSupport::GpuLogCapture::Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, table_name);
    }
    // Guards against the branch above being skipped unnoticed; the other 254 - 41 = 213 rows are
    // checked by name.
    EXPECT_EQ(unnamed, 41u);
    EXPECT_STREQ(nid_table_symbol_name("Bj0GWi1jWcM#libSceGnmDriver"), "Func_063D065A2D6359C3");
}

// The compute-queue rows, the last family built, reach their own functions.
TEST_F(GnmExportTable, ComputeQueueRowsReachTheirFunctions) {
    const struct {
        const char* name;
        void* function;
    } rows[] = {
        {"sceGnmDingDong", reinterpret_cast<void*>(&G::sceGnmDingDong)},
        {"sceGnmDingDongForWorkload", reinterpret_cast<void*>(&G::sceGnmDingDongForWorkload)},
        {"sceGnmMapComputeQueue", reinterpret_cast<void*>(&G::sceGnmMapComputeQueue)},
        {"sceGnmMapComputeQueueWithPriority",
         reinterpret_cast<void*>(&G::sceGnmMapComputeQueueWithPriority)},
        {"sceGnmUnmapComputeQueue", reinterpret_cast<void*>(&G::sceGnmUnmapComputeQueue)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The key is computed from the name and not read from the table, so a row with a wrong NID
        // fails the lookup instead of agreeing with itself.
        const std::string import = nid_from_symbol_name(row.name) + "#libSceGnmDriver";
        EXPECT_EQ(hle_registry_lookup(import.c_str()), row.function);
    }
}

} // namespace
