// The NID name table: its NIDs match the platform's known values, every row maps back to its
// symbol, and the name hint folds libScePosix.

#include <string>

#include <gtest/gtest.h>

#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"

namespace {

TEST(NidNameTable, KnownNidsMapToTheirSymbols) {
    struct Case {
        const char* import_name;
        const char* symbol;
    };
    const Case cases[] = {
        {"f7uOxY9mM1U#libkernel", "__stack_chk_guard"},
        {"rTXw65xmLIA#libkernel", "sceKernelAllocateDirectMemory"},
        {"6UgtwV+0zb4#libkernel", "scePthreadCreate"},
        {"zwY0YV91TTI#libSceGnmDriver", "sceGnmSubmitCommandBuffers"},
        {"uMei1W9uyNo#libc", "exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import_name);
        const char* symbol = nid_table_symbol_name(c.import_name);
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol, c.symbol);
    }
}

TEST(NidNameTable, EveryRowIsFoundByItsImportNameAndOnlyWithItsLibrary) {
    size_t count = 0;
    const NidTableRow* rows = nid_table_rows(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].symbol);
        const std::string name = nid_import_name(rows[i].symbol, rows[i].library);
        ASSERT_EQ(name.find('#'), 11u);
        const char* symbol = nid_table_symbol_name(name);
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol, rows[i].symbol);
        EXPECT_EQ(nid_table_symbol_name(name.substr(0, 11) + "#libSceNoSuchLibrary"), nullptr);
        EXPECT_EQ(nid_table_symbol_name(name.substr(0, 11)), nullptr);
    }
}

TEST(NidNameTable, ImportNameHint) {
    struct Case {
        std::string import_name;
        const char* hint;
    };
    const char* unknown = "name not resolved; see analysis.json import_name_hints";
    const Case cases[] = {
        {"uMei1W9uyNo#libc", "exit"},
        {"6UgtwV+0zb4#libScePosix", "scePthreadCreate"},
        {"6UgtwV+0zb4#libScePosixExtra", unknown},
        {"6UgtwV+0zb4#libkernel_ex", unknown},
        {"AAAAAAAAAAA#libkernel", unknown},
        {"", unknown},
        {std::string(101, 'x') + "#libScePosix", unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import_name);
        EXPECT_STREQ(import_name_hint(c.import_name.c_str()), c.hint);
    }
}

TEST(NidNameTable, PosixFoldingOnlyForTheWholeSuffixAndShortNames) {
    struct Case {
        std::string name;
        std::string folded;
    };
    const Case cases[] = {
        {"6UgtwV+0zb4#libScePosix", "6UgtwV+0zb4#libkernel"},
        {"#libScePosix", "#libkernel"},
        {"6UgtwV+0zb4#libScePosix2", "6UgtwV+0zb4#libScePosix2"},
        {"libScePosix", "libScePosix"},
        {std::string(100, 'x') + "#libScePosix", std::string(100, 'x') + "#libkernel"},
        {std::string(101, 'x') + "#libScePosix", std::string(101, 'x') + "#libScePosix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[128];
        EXPECT_EQ(fold_posix_import_name(c.name.c_str(), buffer), c.folded);
    }
}

} // namespace
