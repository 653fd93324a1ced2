// A library module's {symbol name, native} table searched by import name.

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "runtime/binder/library_table.h"
#include "runtime/binder/nid_name_table.h"

namespace {

int first() { return 1; }
int second() { return 2; }
int other() { return 3; }

void* Fn(int (*f)()) {
    return reinterpret_cast<void*>(f);
}

const LibraryTableRow kTable[] = {
    {"scePthreadCreate", Fn(first)},
    {"sceKernelAllocateDirectMemory", Fn(other)},
    {"scePthreadCreate", Fn(second)},
};

TEST(LibraryTable, ImportNameToSymbolToFirstRow) {
    struct Case {
        std::string import_name;
        void* expected;
    };
    const Case cases[] = {
        {nid_import_name("scePthreadCreate", "libkernel"), Fn(first)},
        {nid_import_name("sceKernelAllocateDirectMemory", "libkernel"), Fn(other)},
        // Known to the NID table but not served by this table.
        {nid_import_name("exit", "libc"), nullptr},
        // The NID table does not know the library, so the row is not reached.
        {nid_import_name("scePthreadCreate", "libSceOther"), nullptr},
        {"AAAAAAAAAAA#libkernel", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import_name);
        EXPECT_EQ(find_in_library_table(kTable, std::size(kTable), c.import_name.c_str()), c.expected);
    }
    EXPECT_EQ(find_in_library_table(nullptr, 0, nid_import_name("exit", "libc").c_str()), nullptr);
    // Only the rows within the count are searched, whatever was asked of the table before.
    const std::string allocate = nid_import_name("sceKernelAllocateDirectMemory", "libkernel");
    EXPECT_EQ(find_in_library_table(kTable, 1, allocate.c_str()), nullptr);
    EXPECT_EQ(find_in_library_table(kTable, 0, allocate.c_str()), nullptr);
}

} // namespace
