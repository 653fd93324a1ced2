// The binder finds every process service and gettimeofday through the NID name table.
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/kernel/process/process_natives.h"

namespace {

struct Row {
    const char* symbol;
    const char* library;
    void* function;
};

// The included list is expanded with a local PROCESS_NATIVE, so every entry turns into one Row. A
// service added to the list is then checked by name without further work here, except for the
// expected count below.
const Row kRows[] = {
#define PROCESS_NATIVE(symbol, library, function) {symbol, library, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/process/process_natives.inc"
#undef PROCESS_NATIVE
};

TEST(ProcessLookupTest, EveryRowIsFoundByItsImportName) {
    // This number has to change together with the list; it catches a row that was dropped or added
    // unnoticed.
    EXPECT_EQ(std::size(kRows), 41u);
    std::set<std::string> names;
    for (const Row& row : kRows) {
        const std::string import_name = nid_import_name(row.symbol, row.library);
        EXPECT_EQ(lookup_process_natives(import_name.c_str()), row.function) << row.symbol;
        // The set keeps a repeated symbol only once, so any duplicate makes it smaller than the
        // table.
        names.insert(row.symbol);
    }
    EXPECT_EQ(names.size(), std::size(kRows)) << "a symbol is listed twice";
    EXPECT_EQ(lookup_process_natives("AAAAAAAAAAA#libkernel"), nullptr);
}

TEST(ProcessLookupTest, SharedFunctions) {
    EXPECT_EQ(lookup_process_natives(nid_import_name("sigprocmask", "libkernel").c_str()),
              lookup_process_natives(nid_import_name("_sigprocmask", "libkernel").c_str()));
    EXPECT_EQ(
        lookup_process_natives(nid_import_name("sceKernelDebugRaiseException", "libkernel").c_str()),
        lookup_process_natives(
            nid_import_name("sceKernelDebugRaiseExceptionOnReleaseMode", "libkernel").c_str()));
}

TEST(ProcessLookupTest, GettimeofdayAnswersOnlyItsFullImportName) {
    // The constant is compared with the computed name, so the stored text cannot drift from what
    // the name function produces.
    EXPECT_EQ(nid_import_name("gettimeofday", "libkernel"), kGettimeofdayImportName);
    EXPECT_EQ(lookup_gettimeofday(kGettimeofdayImportName),
              reinterpret_cast<void*>(&libkernel::guest_gettimeofday));
    // Another library or a missing library part must miss, since the whole name is compared.
    EXPECT_EQ(lookup_gettimeofday("n88vx3C5nW8#libc"), nullptr);
    EXPECT_EQ(lookup_gettimeofday("n88vx3C5nW8"), nullptr);
}

TEST(ProcessLookupTest, BinderResolvesThroughThePosixFolding) {
    // The capabilities are process-wide, so they go back to 0 at the end. The checks in between
    // are EXPECTs, which let the test reach that line even after a failure.
    set_runtime_capabilities(1);
    // Only the NID is computed here, so that the Posix library name can be attached; the binder
    // must still arrive at the libkernel function.
    const std::string posix = nid_from_symbol_name("clock_gettime") + "#libScePosix";
    EXPECT_EQ(resolve_native_import(posix.c_str(), false),
              reinterpret_cast<void*>(&libkernel::guest_clock_gettime));
    const std::string once = nid_import_name("scePthreadOnce", "libkernel");
    EXPECT_EQ(resolve_native_import(once.c_str(), false),
              reinterpret_cast<void*>(&libkernel::scePthreadOnce));
    set_runtime_capabilities(0);
}

} // namespace
