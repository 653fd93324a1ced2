// The NID name table: its NIDs match the platform's known values, every row maps back to its
// symbol, and the name hint folds libScePosix.

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"

namespace {

// Checks the table from two sides: fixed pairs of import name and symbol are looked up through
// nid_table_symbol_name, and the table's own rows are walked and looked up again by the name built
// from each. An import name is an 11-character NID, a '#' and a library, and the library takes
// part in the match. The last two tests cover the helpers around the lookup: import_name_hint,
// which gives a text for unknown names too, and fold_posix_import_name, which turns the suffix
// #libScePosix into #libkernel. The tests share no state and can run in any order.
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
        // A missing name ends the whole test here; a wrong symbol is only recorded and the loop
        // goes on.
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol, c.symbol);
    }
}

TEST(NidNameTable, EveryRowIsFoundByItsImportNameAndOnlyWithItsLibrary) {
    size_t count = 0;
    const NidTableRow* rows = nid_table_rows(&count);
    // Without this an empty table would pass, as the loop below would check nothing.
    ASSERT_GT(count, 0u);
    std::map<std::string, const char*> first_symbol;  // a repeated import name keeps its first row
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].symbol);
        const std::string name = nid_table_row_import_name(rows[i]);
        // The substr(0, 11) calls below rely on this position. A name without '#' gives npos and
        // fails here as well.
        ASSERT_EQ(name.find('#'), 11u);
        // emplace leaves an existing entry alone and returns it, so if two rows A and B share an
        // import name, both iterations expect A's symbol.
        const char* expected = first_symbol.emplace(name, rows[i].symbol).first->second;
        const char* symbol = nid_table_symbol_name(name);
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol, expected);
        // The same NID under a library the table does not have must miss, so a lookup by NID alone
        // fails here.
        EXPECT_EQ(nid_table_symbol_name(name.substr(0, 11) + "#libSceNoSuchLibrary"), nullptr);
        EXPECT_EQ(nid_table_symbol_name(name.substr(0, 11)), nullptr);
    }
}

// Names of real imports from each kind of library, with the NIDs the games import.
TEST(NidNameTable, ServesTheLibrariesNames) {
    struct Case {
        const char* import_name;
        const char* symbol;
    };
    const Case cases[] = {
        {"rTXw65xmLIA#libkernel", "sceKernelAllocateDirectMemory"},
        {"zwY0YV91TTI#libSceGnmDriver", "sceGnmSubmitCommandBuffers"},
        {"U46NwOiJpys#libSceVideoOut", "sceVideoOutSubmitFlip"},
        {"KMcEa+rHsIo#libSceAvPlayer", "sceAvPlayerAddSource"},
        {"D0OdFMjp46I#libkernel", "sceKernelCreateEqueue"},
        {"nh2IFMgKTv8#libScePosix", "posix_kqueue"},
        // Exports listed under a name other than the one their NID was made from.
        {"jpFjmgAC5AE#libkernel", "DeleteEventQueue"},
        {"U2JJtSqNKZI#libSceVideoOut", "VideoOutEventId"},
        {"8r4EJ3FiX4w#libSceWebBrowserDialogLimited", "Func_F2BE042771625F8C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.import_name);
        const char* symbol = nid_table_symbol_name(c.import_name);
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(symbol, c.symbol);
    }
    // An explicit NID replaces the computed one: the name's own hash names nothing.
    EXPECT_EQ(nid_table_symbol_name(nid_import_name("DeleteEventQueue", "libkernel")), nullptr);
    EXPECT_EQ(nid_table_symbol_name(nid_import_name("Func_F2BE042771625F8C", "libSceWebBrowserDialog")),
              nullptr);
}

// Func_<16 hex digits> names the NID's eight bytes: each such row's NID must encode exactly them.
TEST(NidNameTable, FuncNamesCarryTheirOwnNid) {
    // A character's position is its 6-bit value: 'A' is 0, '+' is 62 and '-' is 63.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    size_t count = 0;
    const NidTableRow* rows = nid_table_rows(&count);
    size_t checked = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string symbol = rows[i].symbol;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (symbol.rfind("Func_", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(symbol);
        // Sixteen hex digits fill 64 bits exactly; with more, stoull below could throw instead of
        // failing the comparison.
        ASSERT_EQ(symbol.size(), 5u + 16u);
        // Building a std::string from a null pointer is undefined, so a row without a NID of its
        // own has to stop here.
        ASSERT_NE(rows[i].nid, nullptr);
        // 11 characters of 6 bits hold the 64 bits and two zero bits.
        unsigned __int128 bits = 0;
        for (const char c : std::string(rows[i].nid)) {
            const size_t value = alphabet.find(c);
            ASSERT_NE(value, std::string::npos);
            // The first character ends up highest. Eleven of them make 66 bits, two more than
            // uint64_t holds, hence the 128-bit type.
            bits = (bits << 6) | value;
        }
        // The shift below drops these two bits, so a wrong last character could go unnoticed: a
        // final 'B' has value 1 and leaves 01 here.
        EXPECT_EQ(bits & 3, 0u);
        const uint64_t from_nid = static_cast<uint64_t>(bits >> 2);
        EXPECT_EQ(from_nid, std::stoull(symbol.substr(5), nullptr, 16));
        ++checked;
    }
    // Fails if the prefix filter skipped every row.
    EXPECT_GT(checked, 0u);
}

TEST(NidNameTable, ImportNameHint) {
    struct Case {
        std::string import_name;
        const char* hint;
    };
    // Spelled out in full because the comparison is on the text, so rewording the runtime's
    // message means changing it here too.
    const char* unknown = "name not resolved; see analysis.json import_name_hints";
    // The second row resolves only because its suffix is folded to #libkernel, where the table has
    // that NID. A longer library name or another library is not folded, and an empty name still
    // gets the text.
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
    // The '#' belongs to the suffix, and what stands before it may be empty. The suffix has 12
    // characters, so the last two rows set the limit: a name of 112 characters is folded, one of
    // 113 comes back unchanged.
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
        // The longest folded name here takes 100 + 10 characters and a terminator. The result is
        // compared while the buffer is still in scope.
        char buffer[128];
        EXPECT_EQ(fold_posix_import_name(c.name.c_str(), buffer), c.folded);
    }
}

} // namespace
