// The symbol registry: first registration wins whatever the library, whole-text lookups without
// '#', and its place after the natives.

#include <string>

#include <gtest/gtest.h>

#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/hle/hle_symbol.h"

namespace {

// The two functions are never called by the tests and serve only as addresses to tell apart. Their
// return values differ so that a linker folding identical bodies cannot give both the same
// address, which would let the wrong function pass a comparison.
int first_native() { return 1; }
int second_native() { return 2; }

void* Fn(int (*f)()) {
    return reinterpret_cast<void*>(f);
}

class RegistryFixture : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so it is emptied before each test too: leftover
    // entries would shift the count of 3 and the index 1 checked below. The capabilities must be
    // nonzero for the resolver to find anything.
    void SetUp() override {
        hle_registry_reset_for_testing();
        set_runtime_capabilities(1);
    }
    void TearDown() override { hle_registry_reset_for_testing(); }
};

TEST_F(RegistryFixture, FirstRegistrationOfANidWinsForEveryLibrary) {
    LibraryRegistrar(nullptr, "ABCDEFGHIJK", "libScePosix", "libkernel", 1, Fn(first_native));
    LibraryRegistrar(nullptr, "ABCDEFGHIJK", "libkernel", "libkernel", 1, Fn(second_native));
    // Ten characters, a prefix of the eleven-character identifier above, so a lookup that compared
    // only prefixes would mix the two up.
    LibraryRegistrar(nullptr, "ABCDEFGHIJ", "libkernel", "libkernel", 1, Fn(second_native));
    // The repeated identifier is still stored as an entry of its own; it only loses in lookups.
    EXPECT_EQ(duskrend_gpu_hle_symbol_count(), 3u);

    struct Case {
        const char* import_name;
        void* expected;
    };
    const Case cases[] = {
        {"ABCDEFGHIJK#libkernel", Fn(first_native)},
        {"ABCDEFGHIJK#libScePosix", Fn(first_native)},
        {"ABCDEFGHIJK#libSceAnything", Fn(first_native)},
        {"ABCDEFGHIJK", Fn(first_native)},
        {"ABCDEFGHIJ#libkernel", Fn(second_native)},
        {"ABCDEFGHIJKL#libkernel", nullptr},
        {"ABCDEFGHIJ", Fn(second_native)},
        {"#libkernel", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import_name);
        EXPECT_EQ(hle_registry_lookup(c.import_name), c.expected);
    }
    // Index 1 is the duplicate that lookups by name cannot reach. Indices follow registration
    // order, and index 3, one past the last entry, gives null.
    const HleSymbol* second = hle_registry_symbol(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->nid, "ABCDEFGHIJK");
    EXPECT_EQ(second->library, "libkernel");
    EXPECT_EQ(second->module, "libkernel");
    EXPECT_EQ(second->function, Fn(second_native));
    EXPECT_EQ(hle_registry_symbol(3), nullptr);
}

TEST_F(RegistryFixture, ResolverConsultsTheRegistryLastAndNotWithoutCapabilities) {
    const std::string exit_name = nid_import_name("exit", "libc");
    // The first eleven characters are the identifier without '#' and the library, so this entry
    // competes with the native for the same import.
    LibraryRegistrar(nullptr, exit_name.substr(0, 11).c_str(), "libc", "libc", 1, Fn(first_native));
    LibraryRegistrar(nullptr, "ABCDEFGHIJK", "libSceVideoOut", "libSceVideoOut", 1, Fn(second_native));

    EXPECT_EQ(resolve_native_import(exit_name.c_str(), false), reinterpret_cast<void*>(&native_exit));
    EXPECT_EQ(resolve_native_import("ABCDEFGHIJK#libSceVideoOut", false), Fn(second_native));
    // The same name asked for as a data import gets nothing, because registry entries serve
    // function imports.
    EXPECT_EQ(resolve_native_import("ABCDEFGHIJK#libSceVideoOut", true), nullptr);
    set_runtime_capabilities(0);
    EXPECT_EQ(resolve_native_import("ABCDEFGHIJK#libSceVideoOut", false), nullptr);
}

} // namespace
